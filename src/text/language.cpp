#include "text/language.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <unicode/uscript.h>

#include "text/unicode.hpp"

namespace bf::text {

namespace {

constexpr Iso639 kIso639[] = {
#include "text/iso639_table.inc"
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Writing systems the identifier tells apart. Han, Hiragana and Katakana are one group
// because Japanese writes all three; kana decides between Japanese and Mandarin.
enum class Group {
  other, latin, cyrillic, greek, armenian, georgian, hebrew, arabic, devanagari, bengali,
  gurmukhi, gujarati, oriya, tamil, telugu, kannada, malayalam, sinhala, thai, lao, tibetan,
  myanmar, khmer, ethiopic, hangul, cjk
};

Group group_of(UScriptCode s) {
  switch (s) {
    case USCRIPT_LATIN: return Group::latin;
    case USCRIPT_CYRILLIC: return Group::cyrillic;
    case USCRIPT_GREEK: return Group::greek;
    case USCRIPT_ARMENIAN: return Group::armenian;
    case USCRIPT_GEORGIAN: return Group::georgian;
    case USCRIPT_HEBREW: return Group::hebrew;
    case USCRIPT_ARABIC: return Group::arabic;
    case USCRIPT_DEVANAGARI: return Group::devanagari;
    case USCRIPT_BENGALI: return Group::bengali;
    case USCRIPT_GURMUKHI: return Group::gurmukhi;
    case USCRIPT_GUJARATI: return Group::gujarati;
    case USCRIPT_ORIYA: return Group::oriya;
    case USCRIPT_TAMIL: return Group::tamil;
    case USCRIPT_TELUGU: return Group::telugu;
    case USCRIPT_KANNADA: return Group::kannada;
    case USCRIPT_MALAYALAM: return Group::malayalam;
    case USCRIPT_SINHALA: return Group::sinhala;
    case USCRIPT_THAI: return Group::thai;
    case USCRIPT_LAO: return Group::lao;
    case USCRIPT_TIBETAN: return Group::tibetan;
    case USCRIPT_MYANMAR: return Group::myanmar;
    case USCRIPT_KHMER: return Group::khmer;
    case USCRIPT_ETHIOPIC: return Group::ethiopic;
    case USCRIPT_HANGUL: return Group::hangul;
    case USCRIPT_HAN: case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA: return Group::cjk;
    default: return Group::other;
  }
}

struct Supported {
  std::string_view code3;
  Group group;
};

// The identifier's languages (ISO 639-3) with the script each is written in.
constexpr Supported kSupported[] = {
    {"afr", Group::latin}, {"aze", Group::latin}, {"bos", Group::latin}, {"cat", Group::latin},
    {"ces", Group::latin}, {"cym", Group::latin}, {"dan", Group::latin}, {"deu", Group::latin},
    {"eng", Group::latin}, {"epo", Group::latin}, {"est", Group::latin}, {"eus", Group::latin},
    {"fin", Group::latin}, {"fra", Group::latin}, {"gle", Group::latin}, {"glg", Group::latin},
    {"hau", Group::latin}, {"hrv", Group::latin}, {"hun", Group::latin}, {"ind", Group::latin},
    {"isl", Group::latin}, {"ita", Group::latin}, {"lat", Group::latin}, {"lav", Group::latin},
    {"lin", Group::latin}, {"lit", Group::latin}, {"ltz", Group::latin}, {"mlt", Group::latin},
    {"mri", Group::latin}, {"msa", Group::latin}, {"nld", Group::latin}, {"nno", Group::latin},
    {"nob", Group::latin}, {"nor", Group::latin}, {"pol", Group::latin}, {"por", Group::latin},
    {"ron", Group::latin}, {"slk", Group::latin}, {"slv", Group::latin}, {"som", Group::latin},
    {"spa", Group::latin}, {"sqi", Group::latin}, {"swa", Group::latin}, {"swe", Group::latin},
    {"tgl", Group::latin}, {"tuk", Group::latin}, {"tur", Group::latin}, {"uzb", Group::latin},
    {"vie", Group::latin}, {"xho", Group::latin}, {"yor", Group::latin}, {"zul", Group::latin},
    {"bak", Group::cyrillic}, {"bel", Group::cyrillic}, {"bul", Group::cyrillic},
    {"kaz", Group::cyrillic}, {"kir", Group::cyrillic}, {"mkd", Group::cyrillic},
    {"mon", Group::cyrillic}, {"rus", Group::cyrillic}, {"srp", Group::cyrillic},
    {"tat", Group::cyrillic}, {"tgk", Group::cyrillic}, {"ukr", Group::cyrillic},
    {"ell", Group::greek}, {"hye", Group::armenian}, {"kat", Group::georgian},
    {"heb", Group::hebrew}, {"yid", Group::hebrew},
    {"ara", Group::arabic}, {"fas", Group::arabic}, {"pus", Group::arabic},
    {"snd", Group::arabic}, {"uig", Group::arabic}, {"urd", Group::arabic},
    {"hin", Group::devanagari}, {"mar", Group::devanagari}, {"nep", Group::devanagari},
    {"san", Group::devanagari},
    {"asm", Group::bengali}, {"ben", Group::bengali}, {"pan", Group::gurmukhi},
    {"guj", Group::gujarati}, {"ori", Group::oriya}, {"tam", Group::tamil},
    {"tel", Group::telugu}, {"kan", Group::kannada}, {"mal", Group::malayalam},
    {"sin", Group::sinhala}, {"tha", Group::thai}, {"lao", Group::lao}, {"bod", Group::tibetan},
    {"mya", Group::myanmar}, {"khm", Group::khmer}, {"amh", Group::ethiopic},
    {"tir", Group::ethiopic}, {"kor", Group::hangul},
    {"cmn", Group::cjk}, {"jpn", Group::cjk},
};

const Supported* find_supported(std::string_view code3) {
  for (const auto& s : kSupported)
    if (s.code3 == code3) return &s;
  return nullptr;
}

// Share of the counted letters the dominant script must hold for a reliable answer.
constexpr double kDominantShare = 0.8;

}  // namespace

const Iso639* find_iso639_1(std::string_view code1) {
  for (const auto& r : kIso639)
    if (r.code1 == code1) return &r;
  return nullptr;
}
const Iso639* find_iso639_3(std::string_view code3) {
  for (const auto& r : kIso639)
    if (r.code3 == code3) return &r;
  return nullptr;
}

std::vector<std::string> detection_languages(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string_view t = uni::trim(tag);
    t = t.substr(0, t.find_first_of("-_"));
    if (t.empty()) continue;
    const std::string code = ascii_lower(t);
    std::string code3;
    if (code == "zh") {
      code3 = "cmn";
    } else if (code.size() == 2) {
      if (const auto* r = find_iso639_1(code)) code3 = r->code3;
    } else if (code.size() == 3) {
      code3 = code;  // every language of the identifier is a valid ISO 639-3 code
    }
    if (!code3.empty() && find_supported(code3)) out.push_back(code3);
  }
  return out;
}

std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& model_languages) {
  std::vector<std::string> allowed;
  if (model_languages.empty()) {
    for (const auto& s : kSupported) allowed.emplace_back(s.code3);
  } else {
    allowed = detection_languages(model_languages);
    if (allowed.empty()) return std::nullopt;
  }

  std::map<Group, std::size_t> counts;
  std::size_t total = 0, kana = 0;
  for (char32_t c : uni::to_u32(text)) {
    if (!uni::is_alphabetic(c)) continue;
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
    if (U_FAILURE(err) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    ++counts[group_of(script)];
    ++total;
    if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) ++kana;
  }
  if (total == 0) return std::nullopt;
  auto top = std::max_element(counts.begin(), counts.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top->first == Group::other ||
      static_cast<double>(top->second) < kDominantShare * static_cast<double>(total))
    return std::nullopt;

  std::vector<std::string_view> candidates;
  for (const auto& code : allowed) {
    const Supported* s = find_supported(code);
    if (!s || s->group != top->first) continue;
    if (s->group == Group::cjk && (s->code3 == "jpn") != (kana > 0)) continue;
    if (std::find(candidates.begin(), candidates.end(), s->code3) == candidates.end())
      candidates.push_back(s->code3);
  }
  if (candidates.size() != 1) return std::nullopt;
  if (candidates.front() == "cmn") return std::string("zh");
  if (const auto* r = find_iso639_3(candidates.front())) return std::string(r->code1);
  return std::nullopt;
}

}  // namespace bf::text
