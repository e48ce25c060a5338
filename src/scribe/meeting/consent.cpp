#include "scribe/meeting/consent.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <re2/re2.h>

#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = text::uni;

namespace {

using Words = std::vector<std::string>;
using List = std::initializer_list<std::string_view>;

bool in(std::string_view w, List list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

AnnounceMatch at(std::size_t index, std::size_t n) {
  return {true, n == 0 ? 0.0 : std::min(1.0, static_cast<double>(index) / static_cast<double>(n))};
}

// Any of the `count` words before index `k` (not reaching before 0) satisfies `pred`.
template <class P>
bool any_before(const Words& w, std::size_t k, std::size_t count, P pred) {
  for (std::size_t i = k >= count ? k - count : 0; i < k; ++i)
    if (pred(w[i])) return true;
  return false;
}
template <class P>
bool any_after(const Words& w, std::size_t k, std::size_t count, P pred) {
  for (std::size_t i = k + 1; i <= k + count && i < w.size(); ++i)
    if (pred(w[i])) return true;
  return false;
}

std::string fold_accents(std::string_view word) {
  std::string out;
  for (char32_t c : uni::to_u32(word)) {
    switch (c) {
      case U'à': case U'á': case U'â': case U'ä': c = U'a'; break;
      case U'ç': c = U'c'; break;
      case U'è': case U'é': case U'ê': case U'ë': c = U'e'; break;
      case U'ì': case U'í': case U'î': case U'ï': c = U'i'; break;
      case U'ò': case U'ó': case U'ô': case U'ö': c = U'o'; break;
      case U'ù': case U'ú': case U'û': case U'ü': c = U'u'; break;
      default: break;
    }
    uni::append_utf8(out, c);
  }
  return out;
}

Words folded_words(std::string_view text) {
  Words w = normalize_for_announce(text, false);
  for (auto& x : w) x = fold_accents(x);
  return w;
}

// ---- Hebrew ----

bool he_prefix(char32_t c) {
  return c == U'ו' || c == U'ש' || c == U'ה' || c == U'ב' || c == U'כ' || c == U'ל' || c == U'מ';
}

bool in_he(std::string_view word, List list) {
  if (in(word, list)) return true;
  std::u32string w = uni::to_u32(word);
  if (w.size() >= 4 && he_prefix(w[0])) {
    if (in(uni::to_utf8(w.substr(1)), list)) return true;
    if (w.size() >= 5 && he_prefix(w[1]) && in(uni::to_utf8(w.substr(2)), list)) return true;
  }
  return false;
}

bool starts_with(std::string_view w, std::string_view p) { return w.substr(0, p.size()) == p; }

}  // namespace

std::vector<std::string> normalize_for_announce(std::string_view text, bool keep_apostrophes) {
  std::string flat;
  for (char32_t c : uni::to_u32(text)) {
    if (c == U'\u2018' || c == U'\u2019' || c == U'\u05F3' || c == U'`' || c == U'\u00B4') c = U'\'';
    if (c == U'\u05BE') {
      flat += ' ';
      continue;
    }
    if ((c >= 0x0591 && c <= 0x05C7) || (c >= 0x064B && c <= 0x065F) || c == 0x0640 || c == 0x0670) continue;
    if (uni::is_alphanumeric(c)) {
      for (char32_t l : uni::lower_char(c)) uni::append_utf8(flat, l);
    } else if (c == U'\'' && keep_apostrophes) {
      flat += '\'';
    } else {
      flat += ' ';
    }
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < flat.size()) {
    while (i < flat.size() && flat[i] == ' ') ++i;
    if (i >= flat.size()) break;
    std::size_t j = i;
    while (j < flat.size() && flat[j] != ' ') ++j;
    std::string_view piece(flat.data() + i, j - i);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    words.emplace_back(piece);
    i = j;
  }
  return words;
}

AnnounceMatch announce_en(std::string_view text) {
  Words w = normalize_for_announce(text, true);
  static const std::vector<std::vector<std::string_view>> idioms = {
      {"for", "the", "record"}, {"off", "the", "record"}, {"on", "the", "record"}, {"on", "record"},
      {"track", "record"},      {"record", "high"},       {"record", "highs"},    {"record", "low"},
      {"record", "lows"},       {"record", "breaking"},   {"record", "setting"},  {"world", "record"},
      {"record", "number"},     {"record", "sales"},      {"record", "profits"},  {"record", "time"},
      {"record", "levels"},     {"record", "player"},     {"record", "label"},    {"record", "store"}};
  const Words original = w;
  for (const auto& idiom : idioms)
    for (std::size_t s = 0; s + idiom.size() <= original.size(); ++s) {
      bool all = true;
      for (std::size_t j = 0; j < idiom.size() && all; ++j) all = original[s + j] == idiom[j];
      if (all)
        for (std::size_t j = 0; j < idiom.size(); ++j)
          w[s + j] = std::string("_");  // moved in: gcc 12 warns falsely (-Wrestrict) on "_"
    }
  const List prev = {"i", "im", "we", "to", "am", "be", "i'm", "are", "now", "i'll", "will", "just", "also",
                     "even", "we're", "we'll", "gonna", "actually", "currently", "recording"};
  const List first = {"i", "im", "we", "my", "me", "us", "i'm", "i'd", "our", "let", "i'll", "i've",
                      "we'd", "we're", "we'll", "we've", "gonna"};
  const List object = {"it", "us", "you", "all", "this", "call", "chat", "here", "meeting", "session",
                       "interview", "discussion", "everything", "conversation"};
  const List passive_subject = {"it", "we", "you", "all", "call", "this", "chat", "meeting", "session",
                                "interview", "discussion", "everything", "conversation"};
  const std::size_t n = w.size();
  for (std::size_t k = 1; k < n; ++k) {
    if (in(w[k], {"record", "taping", "recording"}) && in(w[k - 1], prev) &&
        any_after(w, k, 4, [&](const std::string& x) { return in(x, object); })) {
      for (std::size_t i = k; i-- > (k >= 6 ? k - 6 : 0);)
        if (in(w[i], first)) return at(i, n);
    }
    if (w[k] == "recorded") {
      if (w[k - 1] == "being") return at(k >= 3 ? k - 3 : 0, n);
      if (in(w[k - 1], {"is", "be", "'s", "are", "was"}) &&
          any_before(w, k - 1, 4, [&](const std::string& x) { return in(x, passive_subject); }))
        return at(k >= 3 ? k - 3 : 0, n);
    }
  }
  return {};
}

AnnounceMatch announce_he(std::string_view text) {
  Words w = normalize_for_announce(text, false);
  const List R = {"מוקלט", "מוקלטת", "מוקלטים", "מוקלטות"};
  const List T = {"שיחה", "השיחה", "פגישה", "הפגישה", "ישיבה", "הישיבה", "זה",   "זאת",  "זו",   "הזה",
                  "הזאת", "הזו",   "אותך", "אותנו", "אתכם", "אותכם", "הכל", "כרגע", "שיחת", "פגישת"};
  const List P1 = {"אני", "אנחנו", "אנו", "אנוכי"};
  const List V = {"מקליט", "מקליטה", "מקליטים", "מקליטות", "אקליט", "נקליט"};
  const List P2 = {"הוא", "היא", "הם", "הן", "אתה", "את", "אתם", "אתן"};
  auto inT = [&](const std::string& x) { return in_he(x, T); };
  auto inP1 = [&](const std::string& x) { return in_he(x, P1); };
  auto inP2 = [&](const std::string& x) { return in_he(x, P2); };
  const std::size_t n = w.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (in_he(w[k], R)) return at(k >= 3 ? k - 3 : 0, n);
    if (w[k] == "בהקלטה" && (any_before(w, k, 3, inT) || any_before(w, k, 3, inP1))) return at(k >= 3 ? k - 3 : 0, n);
    if (in_he(w[k], V)) {
      bool lacking;
      if (starts_with(w[k], "א") || (starts_with(w[k], "נ") && w[k] != "נקליט"))
        lacking = false;
      else
        lacking = !any_before(w, k, 3, inP1);
      bool other = any_before(w, k, 3, inP2);
      if (any_after(w, k, 5, inT) && !(lacking && other)) return at(k >= 1 ? k - 1 : 0, n);
    }
  }
  return {};
}

AnnounceMatch announce_es(std::string_view text) {
  Words w = folded_words(text);
  const List O = {"nos",   "esta",   "este",    "esto",       "todo",         "ella",        "sesion",
                  "charla", "llamada", "reunion", "entrevista", "conversacion", "videollamada"};
  auto inO = [&](const std::string& x) { return in(x, O); };
  const std::size_t n = w.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k >= 1 && w[k] == "grabar" && in(w[k - 1], {"a", "que", "debo", "quiero", "queremos", "necesito"}) &&
        any_before(w, k, 4, [](const std::string& x) {
          return in(x, {"voy", "debo", "vamos", "tengo", "quiero", "tenemos", "queremos", "necesito"});
        }) &&
        any_after(w, k, 5, inO))
      return at(k >= 2 ? k - 2 : 0, n);
    if (k >= 1 && w[k] == "grabando" && in(w[k - 1], {"estamos", "estoy"}) && any_after(w, k, 5, inO))
      return at(k - 1, n);
    if (k >= 2 && w[k] == "grabando" && w[k - 1] == "esta" && w[k - 2] == "se") return at(k - 2, n);
    if (k >= 1 && in(w[k], {"grabada", "grabado", "grabadas", "grabados"}) &&
        ((w[k - 1] == "esta" && any_before(w, k - 1, 4, inO)) || w[k - 1] == "siendo"))
      return at(k >= 2 ? k - 2 : 0, n);
  }
  return {};
}

AnnounceMatch announce_fr(std::string_view text) {
  Words w = folded_words(text);
  const List O = {"ca",      "cet",     "ceci",      "nous",       "tout",         "cette",        "appel",
                  "reunion", "session", "entretien", "discussion", "conversation", "communication"};
  const List S = {"j", "je", "on", "nous", "vais", "allons"};
  auto inO = [&](const std::string& x) { return in(x, O); };
  auto inS = [&](const std::string& x) { return in(x, S); };
  const std::size_t n = w.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (in(w[k], {"enregistre", "enregistrer", "enregistrons", "enregistrement"}) && any_before(w, k, 4, inS) &&
        any_after(w, k, 5, inO))
      return at(k >= 2 ? k - 2 : 0, n);
    if (k >= 1 && in(w[k], {"enregistre", "enregistree", "enregistres", "enregistrees"}) &&
        in(w[k - 1], {"est", "sera", "etre", "soit", "sont"}) && any_before(w, k - 1, 5, inO))
      return at(k >= 3 ? k - 3 : 0, n);
    if (k >= 1 && k + 2 < n && w[k] == "cours" && w[k - 1] == "en" && w[k + 1] == "d" && w[k + 2] == "enregistrement")
      return at(k >= 3 ? k - 3 : 0, n);
  }
  return {};
}

AnnounceMatch announce_zh(std::string_view text) {
  std::string kept;
  std::size_t chars = 0;
  for (char32_t c : uni::to_u32(text))
    if (uni::is_alphanumeric(c)) {
      uni::append_utf8(kept, c);
      ++chars;
    }
  if (kept.empty()) return {};
  const std::string verb = "(录音|錄音|录制|錄製)";
  const std::string a = "(我们|我們|我)(现在|現在|正在|在|要|会|會|将|將|开始|開始|想|得|需要).{0,4}" + verb;
  const std::string b =
      "(通话|通話|电话|電話|会议|會議|对话|對話|谈话|談話|这次|這次|本次|这个|這個|此).{0,8}"
      "(正在|被|已经|已經|会被|會被|将被|將被|有).{0,4}" + verb;
  std::optional<std::size_t> earliest;
  for (const std::string& pattern : {a, b}) {
    RE2 re(pattern);
    if (!re.ok()) continue;
    re2::StringPiece match;
    if (re.Match(kept, 0, kept.size(), RE2::UNANCHORED, &match, 1)) {
      std::size_t off = static_cast<std::size_t>(match.data() - kept.data());
      if (!earliest || off < *earliest) earliest = off;
    }
  }
  if (!earliest) return {};
  std::size_t before = uni::to_u32(std::string_view(kept).substr(0, *earliest)).size();
  return {true, std::min(1.0, static_cast<double>(before) / static_cast<double>(chars))};
}

AnnounceMatch announce_ar(std::string_view text) {
  Words w = normalize_for_announce(text, false);
  for (auto& word : w) {
    std::string out;
    for (char32_t c : uni::to_u32(word)) {
      if (c == U'آ' || c == U'أ' || c == U'إ') c = U'ا';
      else if (c == U'ة') c = U'ه';
      else if (c == U'ى') c = U'ي';
      uni::append_utf8(out, c);
    }
    word = out;
  }
  const List N = {"هذه", "هذا", "الجلسه", "اللقاء", "الحديث", "الاتصال", "المكالمه", "الاجتماع", "المحادثه", "المقابله"};
  auto inN = [&](const std::string& x) { return in(x, N); };
  const std::size_t n = w.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (in(w[k], {"اسجل", "نسجل", "بسجل", "بنسجل", "سنسجل", "ساسجل", "ركورد", "ريكورد"}) && any_after(w, k, 4, inN))
      return at(k, n);
    if (in(w[k], {"يتم", "نقوم", "اقوم", "يجري", "جاري"}) &&
        any_after(w, k, 2,
                  [](const std::string& x) {
                    return starts_with(x, "تسجيل") || starts_with(x, "بتسجيل") || starts_with(x, "بالتسجيل");
                  }) &&
        any_after(w, k, 4, inN))
      return at(k, n);
    if (inN(w[k]) &&
        any_after(w, k, 3, [](const std::string& x) { return in(x, {"مسجل", "مسجله", "تسجيل", "تسجيله", "تسجيلها"}); }))
      return at(k, n);
  }
  return {};
}

std::optional<Announcement> find_announcement(std::vector<AnnounceSegment> mic, std::string_view language) {
  std::erase_if(mic, [](const AnnounceSegment& s) { return !(s.t0 < 180.0); });
  std::stable_sort(mic.begin(), mic.end(), [](const AnnounceSegment& a, const AnnounceSegment& b) {
    return std::strong_order(a.t0, b.t0) < 0;
  });
  std::string_view key = language.substr(0, language.find_first_of("_-"));
  using Matcher = AnnounceMatch (*)(std::string_view);
  std::vector<Matcher> matchers = {announce_en};
  if (key == "he") matchers.push_back(announce_he);
  else if (key == "es") matchers.push_back(announce_es);
  else if (key == "fr") matchers.push_back(announce_fr);
  else if (key == "zh" || key == "yue") matchers.push_back(announce_zh);
  else if (key == "ar") matchers.push_back(announce_ar);
  else if (key == "auto" || key.empty())
    matchers.insert(matchers.end(), {announce_he, announce_es, announce_fr, announce_zh, announce_ar});
  for (const auto& s : mic) {
    std::optional<double> pos;
    for (Matcher m : matchers) {
      AnnounceMatch r = m(s.text);
      if (r.matched && (!pos || r.position < *pos)) pos = r.position;
    }
    if (!pos) continue;
    double cue = s.t0 + *pos * std::max(s.t1 - s.t0, 0.0);
    if (cue <= 180.0) return Announcement{cue, std::string(uni::trim(s.text))};
  }
  return std::nullopt;
}

}  // namespace bf::scribe
