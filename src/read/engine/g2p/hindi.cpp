// The Hindi front end: Devanagari letter by letter into tokens, cluster rules, syllable weights
// and stress, inherent-vowel deletion, syllables and the written form. Digits become Hindi
// number words; Latin runs go to the English front end.
#include "read/engine/g2p/hindi.hpp"

#include <algorithm>
#include <optional>

#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

const char* const kNumbers[100] = {
    "शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ",
    "दस", "ग्यारह", "बारह", "तेरह", "चौदह", "पंद्रह", "सोलह", "सत्रह", "अठारह", "उन्नीस",
    "बीस", "इक्कीस", "बाईस", "तेईस", "चौबीस", "पच्चीस", "छब्बीस", "सत्ताईस", "अट्ठाईस", "उनतीस",
    "तीस", "इकतीस", "बत्तीस", "तैंतीस", "चौंतीस", "पैंतीस", "छत्तीस", "सैंतीस", "अड़तीस", "उनतालीस",
    "चालीस", "इकतालीस", "बयालीस", "तैंतालीस", "चौवालीस", "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस", "उनचास",
    "पचास", "इक्यावन", "बावन", "तिरपन", "चौवन", "पचपन", "छप्पन", "सत्तावन", "अट्ठावन", "उनसठ",
    "साठ", "इकसठ", "बासठ", "तिरसठ", "चौंसठ", "पैंसठ", "छियासठ", "सड़सठ", "अड़सठ", "उनहत्तर",
    "सत्तर", "इकहत्तर", "बहत्तर", "तिहत्तर", "चौहत्तर", "पचहत्तर", "छिहत्तर", "सतहत्तर", "अठहत्तर", "उन्यासी",
    "अस्सी", "इक्यासी", "बयासी", "तिरासी", "चौरासी", "पचासी", "छियासी", "सत्तासी", "अट्ठासी", "नवासी",
    "नब्बे", "इक्यानवे", "बानवे", "तिरानवे", "चौरानवे", "पचानवे", "छियानवे", "सत्तानवे", "अट्ठानवे", "निन्यानवे"};

const char* const kListA[] = {"है", "था", "थे", "थी", "के", "की", "का", "को", "से", "और",
                              "हो", "तो", "ये", "वे", "हैं", "में", "मैं", "हूँ", "क्या"};
const char* const kListB[] = {"यह",   "वह",   "हम",    "तुम",    "तक",     "रहा",     "रही",      "रहे",
                              "मेरा", "मेरी", "मेरे",  "तेरा",   "तेरी",   "तेरे",    "आप",       "मुझे",
                              "उसका", "उसकी", "उसके",  "इसका",   "उनका",   "उनकी",    "उनके",     "हमारा",
                              "हमारी", "हमारे", "तुम्हारा", "तुम्हारी", "तुम्हारे", "आपका", "आपके", "आपकी"};

template <std::size_t N>
bool in_list(const char* const (&l)[N], std::string_view w) {
  return std::any_of(std::begin(l), std::end(l), [&](const char* x) { return w == x; });
}

struct HTok {
  bool vowel = false;
  std::string ph;
  bool inherent = false;
  bool long_ = false;
  int nasal = 0;
  bool operator==(const HTok&) const = default;
};

struct VowelInfo {
  const char* ph;
  bool long_;
};

std::optional<VowelInfo> independent_vowel(char32_t c) {
  switch (c) {
    case 0x0905: return VowelInfo{"ə", false};
    case 0x0906: return VowelInfo{"aː", true};
    case 0x0907: return VowelInfo{"ɪ", false};
    case 0x0908: return VowelInfo{"iː", true};
    case 0x0909: return VowelInfo{"ʊ", false};
    case 0x090A: return VowelInfo{"uː", true};
    case 0x090B: return VowelInfo{"ɾɪ", false};
    case 0x090D: return VowelInfo{"ɛ", false};
    case 0x090F: return VowelInfo{"eː", true};
    case 0x0910: return VowelInfo{"ɛː", true};
    case 0x0911: return VowelInfo{"ɔ", false};
    case 0x0913: return VowelInfo{"oː", true};
    case 0x0914: return VowelInfo{"ɔː", true};
    default: return std::nullopt;
  }
}

std::optional<VowelInfo> vowel_sign(char32_t c) {
  switch (c) {
    case 0x093E: return VowelInfo{"aː", true};
    case 0x093F: return VowelInfo{"ɪ", false};
    case 0x0940: return VowelInfo{"iː", true};
    case 0x0941: return VowelInfo{"ʊ", false};
    case 0x0942: return VowelInfo{"uː", true};
    case 0x0943: return VowelInfo{"ɾɪ", false};
    case 0x0945: return VowelInfo{"ɛ", false};
    case 0x0947: return VowelInfo{"eː", true};
    case 0x0948: return VowelInfo{"ɛː", true};
    case 0x0949: return VowelInfo{"ɔ", false};
    case 0x094B: return VowelInfo{"oː", true};
    case 0x094C: return VowelInfo{"ɔː", true};
    default: return std::nullopt;
  }
}

const char* consonant(char32_t c) {
  static const char* const base[] = {"k", "kʰ", "ɡ", "ɡʰ", "ŋ", "c", "cʰ", "ɟ", "ɟʰ", "ɲ", "ʈ", "ʈʰ", "ɖ",
                                     "ɖʰ", "ɳ", "t", "tʰ", "d", "dʰ", "n", nullptr, "p", "pʰ", "b", "bʰ", "m",
                                     "j", "ɾ", nullptr, "l", nullptr, nullptr, "ʋ", "ʃ", "ʂ", "s", "h"};
  if (c >= 0x0915 && c <= 0x0939) return base[c - 0x0915];
  static const char* const nukta[] = {"q", "x", "ɣ", "z", "r.", "r.h", "f", "j"};
  if (c >= 0x0958 && c <= 0x095F) return nukta[c - 0x0958];
  return nullptr;
}

std::string with_nukta(const std::string& p) {
  if (p == "k") return "q";
  if (p == "kʰ") return "x";
  if (p == "ɡ") return "ɣ";
  if (p == "ɟ") return "z";
  if (p == "ɖ") return "r.";
  if (p == "ɖʰ") return "r.h";
  if (p == "pʰ") return "f";
  return p;
}

bool is_hindi_nasal(const std::string& p) { return p == "m" || p == "n" || p == "ɳ" || p == "ŋ" || p == "ɲ"; }
bool soft(const HTok& t) { return !t.vowel && (t.ph == "h" || t.ph == "j" || t.ph == "ʃ"); }
bool ends_long(const std::string& p) { return p.ends_with("ː"); }
std::string schwa_to_wedge(std::string s) {
  for (std::size_t p = 0; (p = s.find("ə", p)) != std::string::npos;) s.replace(p, std::string("ə").size(), "ʌ");
  return s;
}

bool devanagari_letter(char32_t c) { return c >= 0x0900 && c <= 0x097F && c != 0x0964 && c != 0x0965; }

}  // namespace

std::vector<std::string> hindi_number_words(std::uint64_t n) {
  if (n < 100) return {kNumbers[n]};
  std::vector<std::string> out;
  const std::pair<std::uint64_t, const char*> groups[] = {{10'000'000, "करोड़"}, {100'000, "लाख"}, {1000, "हज़ार"}, {100, "सौ"}};
  for (auto [g, word] : groups) {
    if (n >= g) {
      const std::uint64_t q = n / g;
      if (q <= 99) out.emplace_back(kNumbers[q]);
      else {
        auto w = hindi_number_words(q);
        out.insert(out.end(), w.begin(), w.end());
      }
      out.emplace_back(word);
      n %= g;
    }
  }
  if (n > 0) out.emplace_back(kNumbers[n]);
  return out;
}

std::string hindi_phonemize(std::string_view word_utf8) {
  const std::u32string w = uni::decode(word_utf8);
  std::vector<HTok> t;
  const std::size_t n = w.size();
  auto nasal_at = [&](std::size_t i) { return i < n ? (w[i] == 0x0901 ? 2 : w[i] == 0x0902 ? 1 : 0) : 0; };
  for (std::size_t i = 0; i < n;) {
    const char32_t c = w[i];
    auto iv = independent_vowel(c);
    if (!iv) iv = vowel_sign(c);
    if (iv) {
      HTok v{true, iv->ph, c == 0x0905, iv->long_, nasal_at(i + 1)};
      i += v.nasal ? 2 : 1;
      t.push_back(v);
      continue;
    }
    if (c == 0x0903) {  // visarga
      t.push_back({false, "h"});
      ++i;
      continue;
    }
    const char* cp = consonant(c);
    if (!cp) {
      ++i;
      continue;
    }
    std::string ph = cp;
    ++i;
    if (i < n && w[i] == 0x093C) {
      ph = with_nukta(ph);
      ++i;
    }
    t.push_back({false, ph});
    if (i >= n) {
      t.push_back({true, "ə", true, false, 0});
    } else if (w[i] == 0x0901 || w[i] == 0x0902) {
      t.push_back({true, "ə", true, false, nasal_at(i)});
      ++i;
    } else if (w[i] == 0x094D) {
      ++i;
    } else if (auto vs = vowel_sign(w[i])) {
      HTok v{true, vs->ph, false, vs->long_, nasal_at(i + 1)};
      i += v.nasal ? 2 : 1;
      t.push_back(v);
    } else if (w[i] == 0x0944 || w[i] == 0x0946 || w[i] == 0x094A) {
      t.push_back({true, "ə", true, false, 0});
      ++i;
    } else {
      t.push_back({true, "ə", true, false, 0});
    }
  }
  // Consonant pairs.
  for (std::size_t i = 0; i + 1 < t.size();) {
    HTok& a = t[i];
    HTok& b = t[i + 1];
    if (a.vowel || b.vowel) {
      ++i;
      continue;
    }
    if (a.ph == b.ph && (a.ph == "k" || a.ph == "c" || a.ph == "t" || a.ph == "d" || a.ph == "p" || a.ph == "ɡ")) {
      a.ph += "ː";
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i + 1));
      continue;
    }
    if ((a.ph == "t" && b.ph == "tʰ") || (a.ph == "d" && b.ph == "dʰ")) {
      a.ph = b.ph + "ː";
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i + 1));
      continue;
    }
    if (a.ph == "c" && b.ph == "cʰ") a.ph = "cʰ";
    else if (a.ph == "ʈ" && b.ph == "ʈʰ") a.ph = "ʈʰ";
    else if ((a.ph == "k" || a.ph == "p" || a.ph == "t" || a.ph == "c") && b.ph == "j") a.ph += "ː";
    else if (a.ph == "ʈ" && b.ph == "j") a.ph = "ʈʈ";
    else if (a.ph == "ɾ" && (b.ph == "ʋ" || b.ph == "f" || b.ph == "j" || b.ph == "l" || b.ph == "m" || b.ph == "n")) a.ph = "r";
    ++i;
  }
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].vowel || t[i + 1].vowel) continue;
    if (t[i].ph == "ɟ" && t[i + 1].ph == "ɲ") {
      t[i].ph = "ɡ";
      t[i + 1].ph = "j";
    } else if (t[i].ph == "k" && t[i + 1].ph == "ʂ") {
      t[i + 1].ph = "ʃ";
    }
  }
  const std::vector<HTok> copy = t;
  // Weights.
  std::vector<std::size_t> vidx;
  for (std::size_t i = 0; i < copy.size(); ++i)
    if (copy[i].vowel) vidx.push_back(i);
  const std::size_t m = vidx.size();
  if (m == 0) return {};
  std::vector<int> W(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t i = vidx[k];
    const HTok& V = copy[i];
    const bool last = i + 1 == copy.size();
    const bool next_cons = !last && !copy[i + 1].vowel;
    const bool prev_vowel_or_first = i == 0 || copy[i - 1].vowel;
    const bool closure = V.nasal > 0 && !V.ph.starts_with("e") &&
                         (V.inherent || (V.nasal == 2 && next_cons && !soft(copy[i + 1])) ||
                          (V.nasal == 1 && last && prev_vowel_or_first));
    int coda;
    if (closure) coda = (last || next_cons) ? 1 : 0;
    else
      coda = next_cons && (i + 2 == copy.size() || (i + 2 < copy.size() && !copy[i + 2].vowel) || ends_long(copy[i + 1].ph)) ? 1 : 0;
    int vw = (V.long_ || V.ph.find("ː") != std::string::npos) ? 1 : (V.nasal > 0 && !V.inherent) ? 1 : 0;
    W[k] = vw + coda;
  }
  // Stress.
  std::size_t primary = 1;
  if (m > 1) {
    std::size_t kbest = 0;
    int best = -1;
    for (std::size_t k = 0; k + 1 < m; ++k)
      if (W[k] >= best) {
        best = W[k];
        kbest = k;
      }
    if (W[m - 1] == 2 && best < 2) primary = m;
    else if (best > 0) primary = kbest + 1;
    else primary = 1;
  }
  std::vector<int> level(m + 2, 0);
  level[primary] = 3;
  for (std::size_t p = 1; p <= m; ++p)
    if (level[p] == 0 && level[p - 1] == 0 && level[p + 1] == 0) level[p] = 2;
  std::vector<std::string> copy_mark(copy.size());
  for (std::size_t k = 0; k < m; ++k) copy_mark[vidx[k]] = level[k + 1] == 3 ? "ˈ" : level[k + 1] == 2 ? "ˌ" : "";
  // Inherent-vowel deletion.
  if (m > 1 && t.back().vowel && t.back().inherent && t.back().nasal == 0) {
    bool keep = false;
    if (t.size() >= 3 && !t[t.size() - 3].vowel && !t[t.size() - 2].vowel) {
      const std::string& c1 = t[t.size() - 3].ph;
      const std::string& c2 = t[t.size() - 2].ph;
      const bool c2_set = c2 == "j" || c2 == "m" || c2 == "n" || c2 == "ɾ" || c2 == "ʋ";
      keep = c2_set && !(c1 == "r" || c1 == "ɾ" || (is_hindi_nasal(c1) && is_hindi_nasal(c2)));
    }
    if (!keep) t.pop_back();
  }
  for (std::size_t i = t.size() ? t.size() - 1 : 0; i >= 2; --i) {
    if (i >= t.size()) continue;
    const HTok& v = t[i];
    if (!(v.vowel && v.inherent && v.nasal == 0)) continue;
    if (!(i + 2 < t.size())) continue;
    if (t[i - 1].vowel || t[i - 1].ph == "h") continue;
    if (!t[i - 2].vowel) continue;
    if (t[i + 1].vowel || ends_long(t[i + 1].ph)) continue;
    if (!t[i + 2].vowel || t[i + 2].inherent) continue;
    const HTok& pv = t[i - 2];
    if (pv.nasal > 0 && !(!pv.inherent && (pv.nasal == 1 || pv.ph.starts_with("e") || t[i - 1].ph == "j" || t[i - 1].ph == "ʃ")))
      continue;
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Alignment: each surviving token against the copy, greedy left to right.
  std::vector<std::string> mark(t.size());
  for (std::size_t i = 0, j = 0; i < t.size(); ++i) {
    while (j < copy.size() && !(copy[j] == t[i])) ++j;
    if (j < copy.size()) {
      mark[i] = copy_mark[j];
      ++j;
    }
  }
  // Syllables.
  struct Syl {
    std::string onset, nucleus, coda, mark;
    bool inherent = false;
  };
  std::vector<Syl> syl;
  std::vector<std::string> pending;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const HTok& tk = t[i];
    if (!tk.vowel) {
      pending.push_back(tk.ph);
      continue;
    }
    Syl s;
    s.inherent = tk.inherent;
    s.mark = mark[i];
    if (syl.empty() || pending.size() <= 1) {
      for (auto& p : pending) s.onset += p;
    } else {
      std::size_t take = 1;
      const std::string& last = pending.back();
      const std::string& before = pending[pending.size() - 2];
      if (last == "j" || (last == "h" && (before == "ɾ" || before == "l" || before == "m" || before == "n"))) take = 2;
      for (std::size_t k = 0; k + take < pending.size(); ++k) syl.back().coda += pending[k];
      for (std::size_t k = pending.size() - take; k < pending.size(); ++k) s.onset += pending[k];
    }
    pending.clear();
    // Nucleus and nasal.
    const bool last_tok = i + 1 == t.size();
    const bool first_or_after_vowel = i == 0 || t[i - 1].vowel;
    const bool next_hard_cons = !last_tok && !t[i + 1].vowel && !(t[i + 1].ph == "h" || t[i + 1].ph == "j" || t[i + 1].ph == "ʃ");
    if (tk.nasal == 0) {
      s.nucleus = tk.ph;
    } else if (tk.inherent && tk.nasal == 2) {
      s.nucleus = "ə";
      s.coda = "n";
    } else if (tk.inherent && tk.nasal == 1) {
      s.nucleus = "ə";
      std::string nasal = "n";
      for (std::size_t k = i + 1; k < t.size(); ++k)
        if (!t[k].vowel) {
          const std::u32string f = uni::decode(t[k].ph);
          const char32_t c = f.empty() ? 0 : f[0];
          if (c == U'b' || c == U'f' || c == U'm' || c == U'p') nasal = "m";
          else if (c == U'k' || c == U'q' || c == U'x' || c == U'ɡ' || c == U'ɣ') nasal = "ŋ";
          else if (c == U'ɖ' || c == U'ʈ') nasal = "ɳ";
          break;
        }
      s.coda = nasal;
    } else if (tk.ph.starts_with("e")) {
      s.nucleus = "ẽː";
    } else {
      const bool plain_n = (tk.nasal == 1 && last_tok && first_or_after_vowel) ||
                           (tk.nasal == 2 && next_hard_cons && first_or_after_vowel);
      if (plain_n) {
        s.nucleus = tk.ph == "uː" ? "u" : tk.ph;
        s.coda = "n";
      } else {
        std::string v = tk.ph;
        if (v.ends_with("ː")) v.resize(v.size() - std::string("ː").size());
        if (v == "ɪ") v = "i";
        else if (v == "ʊ") v = "u";
        s.nucleus = v + "\u0303";
        if (tk.nasal == 2 && next_hard_cons && !first_or_after_vowel) s.coda = "n";
      }
    }
    syl.push_back(s);
  }
  if (syl.empty()) return {};
  for (auto& p : pending) syl.back().coda += p;
  // Word-final adjustments.
  Syl& lastS = syl.back();
  if (lastS.coda == "j") {
    if (lastS.inherent && lastS.nucleus == "ə") lastS.nucleus = "ɛ";
    else if (lastS.nucleus == "iː") lastS.nucleus = "i";
  } else if (lastS.coda.empty() && lastS.nucleus == "iː") {
    lastS.nucleus = "i";
  }
  const bool list_a = in_list(kListA, word_utf8), list_b = in_list(kListB, word_utf8);
  std::string out;
  for (std::size_t k = 0; k < syl.size(); ++k) {
    Syl& s = syl[k];
    std::string mk = list_a ? "" : s.mark;
    if (list_b && mk == "ˈ") mk = "ˌ";
    if (!list_a && mk.empty() && k + 1 == syl.size() && syl.size() >= 2 && s.nucleus == "ɛ" && s.coda == "j") mk = "ˌ";
    std::string nucleus = s.nucleus;
    if ((mk == "ˈ" && s.inherent) || (k == 0 && s.onset.empty() && s.inherent)) nucleus = schwa_to_wedge(nucleus);
    if (mk.empty() && nucleus == "iː") nucleus = "i";
    out += s.onset;
    std::string rest = nucleus;
    if (rest.starts_with("ɾ")) {
      out += "ɾ";
      rest = rest.substr(std::string("ɾ").size());
    }
    out += mk;
    out += rest;
    out += s.coda;
  }
  return out;
}

namespace {

void flush_hindi_word(std::u32string& pending, std::string& out, bool glued) {
  if (pending.empty()) return;
  const std::string r = hindi_phonemize(uni::encode(pending));
  pending.clear();
  if (r.empty()) return;
  if (!glued && !out.empty() && out.back() != ' ') out += ' ';
  out += r;
}

}  // namespace

std::string hindi_front_end(std::string_view sentence, const EnglishG2p* english) {
  // Numbers and percent.
  const std::u32string in = uni::decode(sentence);
  std::u32string p1;
  auto digit_value = [](char32_t c) -> int {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= 0x0966 && c <= 0x096F) return static_cast<int>(c - 0x0966);
    return -1;
  };
  for (std::size_t i = 0; i < in.size();) {
    if (digit_value(in[i]) < 0) {
      if (in[i] == U'%') p1 += U" प्रतिशत";
      else p1.push_back(in[i]);
      ++i;
      continue;
    }
    std::uint64_t v = 0;
    bool overflow = false;
    std::vector<int> digits;
    while (i < in.size()) {
      const int d = digit_value(in[i]);
      if (d >= 0) {
        digits.push_back(d);
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) overflow = true;
        else v = v * 10 + static_cast<std::uint64_t>(d);
        ++i;
      } else if (in[i] == U',' && i + 1 < in.size() && digit_value(in[i + 1]) >= 0) {
        ++i;
      } else {
        break;
      }
    }
    if (!p1.empty() && p1.back() != U' ') p1.push_back(U' ');
    std::vector<std::string> words;
    if (overflow)  // too large for the number words: digit by digit, never a wrong number
      for (int d : digits) words.emplace_back(kNumbers[d]);
    else
      words = hindi_number_words(v);
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (k) p1.push_back(U' ');
      p1 += uni::decode(words[k]);
    }
  }
  // Words.
  std::string out, latin;
  std::u32string word;
  bool glue = false;
  auto flush_latin = [&] {
    if (english) flush_english_run(*english, latin, out);
    latin.clear();
  };
  for (std::size_t i = 0; i < p1.size(); ++i) {
    const char32_t c = p1[i];
    if (devanagari_letter(c)) {
      flush_latin();
      word.push_back(c);
    } else if (c == U'-' && !word.empty() && i + 1 < p1.size() && devanagari_letter(p1[i + 1])) {
      flush_hindi_word(word, out, glue);
      glue = true;
    } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
      flush_hindi_word(word, out, glue);
      latin.push_back(static_cast<char>(c));
      glue = false;
    } else if (c == U'\'' && !latin.empty()) {
      latin.push_back('\'');
    } else if (uni::is_white_space(c)) {
      flush_hindi_word(word, out, glue);
      if (!latin.empty()) latin.push_back(' ');
      glue = false;
    } else {
      flush_hindi_word(word, out, glue);
      flush_latin();
      if (std::u32string_view(U"!(),.:;?\"\u2014\u201C\u201D\u2026").find(c) != std::u32string_view::npos) uni::append(out, c);
      glue = false;
    }
  }
  flush_hindi_word(word, out, glue);
  flush_latin();
  // Punctuation spacing.
  std::u32string s = uni::trim(uni::decode(out));
  for (char32_t mark : std::u32string_view(U",?!;:")) {
    const std::u32string from{U' ', mark};
    for (std::size_t p = 0; (p = s.find(from, p)) != std::u32string::npos;) s.replace(p, 2, 1, mark);
  }
  std::u32string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    r.push_back(s[i]);
    if (std::u32string_view(U"!,:;?").find(s[i]) != std::u32string_view::npos && i + 1 < s.size() &&
        !uni::is_white_space(s[i + 1]))
      r.push_back(U' ');
  }
  return uni::encode(r);
}

}  // namespace bf::read
