// Spanish letter-to-sound rules (c before e and i, and z, read θ), syllables, stress, and the
// sentence pass that picks the stop or approximant form of b, d, g.
#include "read/engine/g2p/spanish.hpp"

#include <algorithm>
#include <optional>

#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

const char* const kSmall[30] = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve",
                                "diez", "once", "doce", "trece", "catorce", "quince", "dieciséis", "diecisiete",
                                "dieciocho", "diecinueve", "veinte", "veintiuno", "veintidós", "veintitrés",
                                "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
const char* const kTens[10] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
const char* const kHundreds[10] = {"",           "ciento",      "doscientos",  "trescientos", "cuatrocientos",
                                   "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};

void below_thousand(std::uint64_t n, std::vector<std::string>& out) {
  if (n == 100) {
    out.emplace_back("cien");
    return;
  }
  if (n >= 100) out.emplace_back(kHundreds[n / 100]);
  const std::uint64_t d = n % 100;
  if (d == 0) return;
  if (d < 30) {
    out.emplace_back(kSmall[d]);
  } else {
    out.emplace_back(kTens[d / 10]);
    if (d % 10) {
      out.emplace_back("y");
      out.emplace_back(kSmall[d % 10]);
    }
  }
}

void apocope(std::vector<std::string>& w) {
  if (w.empty()) return;
  std::string& last = w.back();
  if (last == "uno") last = "un";
  else if (last.size() > 3 && last.ends_with("uno")) last = last.substr(0, last.size() - 3) + "ún";
}

std::string join(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) {
    if (!s.empty()) s += ' ';
    s += x;
  }
  return s;
}

bool is_vowel_letter(char32_t c) {
  return std::u32string_view(U"aeiouáéíóúü").find(c) != std::u32string_view::npos;
}
bool front_vowel(char32_t c) { return c == U'e' || c == U'i' || c == U'é' || c == U'í'; }

enum class UKind { Vowel, Cons, Trill, OffY };
struct Unit {
  UKind kind;
  char32_t letter = 0;  // vowel letter a e i o u
  bool accent = false;
  bool hiatus = false;
  std::string sym;      // consonant symbol
};
Unit mk(UKind k, char32_t letter = 0, bool accent = false, bool hiatus = false) {
  return Unit{k, letter, accent, hiatus, {}};
}
enum class Role { Cons, Nucleus, OnGlide, OffGlide };

struct Syl {
  std::string onset, nucleus, coda;
  char32_t vowel = 0;
  bool accent = false;
};

bool is_onset_cluster(const std::string& a, const std::string& b) {
  if ((a == "B" || a == "G" || a == "f" || a == "k" || a == "p" || a == "t") && (b == "l" || b == "ɾ")) return true;
  return a == "D" && b == "ɾ";
}

const char* const kUnstressed[] = {"el", "la", "los", "las", "lo", "le", "les", "de", "del", "a", "al", "en",
                                   "con", "por", "y", "e", "o", "u", "que", "se", "me", "te", "nos", "os",
                                   "mi", "mis", "tu", "tus", "su", "sus", "si", "sin", "ni", "tan"};
const char* const kSecondary[] = {"para", "pero", "como", "hasta", "desde", "donde", "sobre", "entre", "cuando",
                                  "aunque", "porque", "según", "nuestro", "nuestra", "vuestro", "vuestra",
                                  "mientras", "nuestros", "nuestras", "vuestros", "vuestras"};
const char* const kJota[] = {"méxico", "mexicano", "mexicana", "mexicanos", "mexicanas", "oaxaca", "texas"};

template <std::size_t N>
bool in(const char* const (&list)[N], std::string_view w) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return w == x; });
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

char32_t base_vowel(char32_t c) {
  switch (c) {
    case U'á': return U'a';
    case U'é': return U'e';
    case U'í': return U'i';
    case U'ó': return U'o';
    case U'ú': case U'ü': return U'u';
    default: return c;
  }
}

}  // namespace

std::vector<std::string> spanish_number_words(std::uint64_t n) {
  std::vector<std::string> out;
  if (n == 0) return {"cero"};
  const std::uint64_t m = n / 1'000'000;
  if (m == 1) {
    out = {"un", "millón"};
  } else if (m >= 2) {
    std::vector<std::string> w;
    if (n < 1'000'000'000) below_thousand(m, w);
    else w = spanish_number_words(m);
    apocope(w);
    out.insert(out.end(), w.begin(), w.end());
    out.emplace_back("millones");
  }
  const std::uint64_t t = (n / 1000) % 1000;
  if (t > 0) {
    if (t != 1) {
      std::vector<std::string> w;
      below_thousand(t, w);
      apocope(w);
      out.insert(out.end(), w.begin(), w.end());
    }
    out.emplace_back("mil");
  }
  if (const std::uint64_t r = n % 1000; r > 0) below_thousand(r, out);
  return out;
}

std::string spanish_phonemize(std::string_view word_utf8) {
  if (word_utf8 == "ser") return "sˈer";
  const std::u32string w = uni::decode(word_utf8);
  if (w.size() > 5 && w.ends_with(U"mente") && w.size() - 5 > 3 && word_utf8 != "inclemente" && word_utf8 != "vehemente")
    return spanish_phonemize(uni::encode(w.substr(0, w.size() - 5))) + "mˈente";
  const bool jota = in(kJota, word_utf8);
  std::vector<Unit> u;
  const std::size_t n = w.size();
  auto at = [&](std::size_t i) -> char32_t { return i < n ? w[i] : 0; };
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = w[i], p = i ? w[i - 1] : 0, q = at(i + 1);
    auto cons = [&](std::string s) { u.push_back({UKind::Cons, 0, false, false, std::move(s)}); };
    switch (c) {
      case U'a': case U'e': case U'o': u.push_back(mk(UKind::Vowel, c)); break;
      case U'i': {
        const bool cl = i >= 2 && ((std::u32string_view(U"bcfgkp").find(w[i - 2]) != std::u32string_view::npos &&
                                    (w[i - 1] == U'l' || w[i - 1] == U'r')) ||
                                   ((w[i - 2] == U'd' || w[i - 2] == U't') && w[i - 1] == U'r'));
        u.push_back(mk(UKind::Vowel, U'i', false, cl && is_vowel_letter(q)));
        break;
      }
      case U'u': u.push_back(mk(UKind::Vowel, U'u', false, (p == U'r' || p == U'l') && is_vowel_letter(q))); break;
      case U'á': case U'é': case U'í': case U'ó': case U'ú': u.push_back(mk(UKind::Vowel, base_vowel(c), true, false)); break;
      case U'ü': u.push_back(mk(UKind::Vowel, U'u', false, true)); break;
      case U'b': case U'v': cons("B"); break;
      case U'c':
        if (front_vowel(q)) cons("θ");
        else if (q == U'h') { cons("ʧ"); ++i; }
        else cons("k");
        break;
      case U'd': cons("D"); break;
      case U'f': cons("f"); break;
      case U'k': cons("k"); break;
      case U'm': cons("m"); break;
      case U'n': cons("n"); break;
      case U'p': cons("p"); break;
      case U's': cons("s"); break;
      case U't': cons("t"); break;
      case U'g':
        if (front_vowel(q)) cons("x");
        else {
          cons("G");
          if (q == U'u' && front_vowel(at(i + 2))) ++i;
        }
        break;
      case U'h': break;
      case U'j': cons("x"); break;
      case U'l':
        if (q == U'l') { cons("ʎ"); ++i; }
        else cons("l");
        break;
      case U'ñ': cons("ɲ"); break;
      case U'q':
        cons("k");
        if (q == U'u' && front_vowel(at(i + 2))) ++i;
        break;
      case U'r':
        if (q == U'r') { u.push_back(mk(UKind::Trill)); ++i; }
        else if (i == 0 || p == U'l' || p == U'n' || p == U's') u.push_back(mk(UKind::Trill));
        else cons("ɾ");
        break;
      case U'w': cons("w"); break;
      case U'x':
        if (i == 0) cons("s");
        else if (jota) cons("x");
        else { cons("k"); cons("s"); }
        break;
      case U'y':
        if (is_vowel_letter(q)) cons("ʝ");
        else if (is_vowel_letter(p)) u.push_back(mk(UKind::OffY));
        else u.push_back(mk(UKind::Vowel, U'i'));
        break;
      case U'z': cons("θ"); break;
      default: break;
    }
  }
  // Glides.
  std::vector<Role> role(u.size());
  for (std::size_t j = 0; j < u.size(); ++j)
    role[j] = u[j].kind == UKind::Vowel ? Role::Nucleus : u[j].kind == UKind::OffY ? Role::OffGlide : Role::Cons;
  auto weak = [&](std::size_t j) {
    return u[j].kind == UKind::Vowel && (u[j].letter == U'u' || u[j].letter == U'i') && !u[j].accent && !u[j].hiatus;
  };
  auto vowel_unit = [&](std::size_t j) { return j < u.size() && u[j].kind == UKind::Vowel; };
  auto aeo = [&](std::size_t j) { return u[j].letter == U'a' || u[j].letter == U'e' || u[j].letter == U'o'; };
  for (std::size_t j = 0; j < u.size(); ++j) {
    if (!weak(j)) continue;
    if (j == 0) {
      if (vowel_unit(1)) role[0] = Role::OnGlide;
      continue;
    }
    if (vowel_unit(j + 1)) {
      if (role[j - 1] == Role::Nucleus && weak(j + 1)) {
        if (u[j - 1].kind == UKind::Vowel && aeo(j - 1)) role[j] = Role::OffGlide;
      } else {
        role[j] = Role::OnGlide;
      }
    } else if (role[j - 1] == Role::Nucleus && u[j - 1].kind == UKind::Vowel && aeo(j - 1)) {
      role[j] = Role::OffGlide;
    }
  }
  auto unit_sym = [&](std::size_t j) -> std::string {
    if (u[j].kind == UKind::Trill) return "r";
    if (role[j] == Role::OnGlide) return u[j].letter == U'i' ? "j" : "w";
    return u[j].sym;
  };
  std::vector<std::size_t> nuclei;
  for (std::size_t j = 0; j < u.size(); ++j)
    if (role[j] == Role::Nucleus) nuclei.push_back(j);
  std::vector<Syl> syl;
  if (nuclei.empty()) {
    Syl s;
    for (std::size_t j = 0; j < u.size(); ++j)
      if (role[j] == Role::Cons || role[j] == Role::OnGlide) s.onset += unit_sym(j);
    syl.push_back(s);
  } else {
    std::string carry;  // the onset handed to the next syllable
    for (std::size_t k = 0; k < nuclei.size(); ++k) {
      const std::size_t nu = nuclei[k];
      Syl s;
      if (k == 0)
        for (std::size_t j = 0; j < nu; ++j) s.onset += unit_sym(j);
      else
        s.onset = carry;
      s.vowel = u[nu].letter;
      s.accent = u[nu].accent;
      s.nucleus = uni::encode(u[nu].letter);
      std::size_t j = nu + 1;
      while (j < u.size() && role[j] == Role::OffGlide) {
        if (u[j].kind == UKind::Vowel && u[j].letter == U'u') s.nucleus += "ʊ";
        else s.nucleus += u[nu].letter == U'u' ? "j" : "ɪ";
        ++j;
      }
      if (k + 1 == nuclei.size()) {
        for (; j < u.size(); ++j) s.coda += unit_sym(j);
        syl.push_back(s);
        break;
      }
      // Units up to the next nucleus: consonants, then the on-glides just before it.
      const std::size_t next = nuclei[k + 1];
      std::size_t glide_start = next;
      while (glide_start > j && role[glide_start - 1] == Role::OnGlide) --glide_start;
      std::vector<std::string> cs;
      for (std::size_t x = j; x < glide_start; ++x) cs.push_back(unit_sym(x));
      std::size_t to_next = 0;
      if (cs.size() == 1) to_next = 1;
      else if (cs.size() == 2) to_next = is_onset_cluster(cs[0], cs[1]) ? 2 : 1;
      else if (cs.size() >= 3) to_next = is_onset_cluster(cs[cs.size() - 2], cs.back()) ? 2 : 1;
      carry.clear();
      for (std::size_t x = 0; x + to_next < cs.size(); ++x) s.coda += cs[x];
      for (std::size_t x = cs.size() - to_next; x < cs.size(); ++x) carry += cs[x];
      for (std::size_t x = glide_start; x < next; ++x) carry += unit_sym(x);
      syl.push_back(s);
    }
  }
  // Stress.
  const std::size_t S = syl.size();
  std::size_t primary = 0;
  bool found = false;
  for (std::size_t i = 0; i < S; ++i)
    if (syl[i].accent) {
      primary = i;
      found = true;
      break;
    }
  if (!found) {
    if (S == 1) primary = 0;
    else {
      const char32_t last = w.empty() ? 0 : w.back();
      primary = std::u32string_view(U"aeiouns").find(last) != std::u32string_view::npos ? S - 2 : S - 1;
    }
  }
  std::vector<std::size_t> slot_pos(S);
  std::size_t T = 0;
  for (std::size_t i = 0; i < S; ++i) {
    slot_pos[i] = T + 1;
    const auto nu = uni::decode(syl[i].nucleus);
    const bool two = syl[i].accent && nu.size() == 2 && (nu[0] == U'a' || nu[0] == U'e' || nu[0] == U'o');
    T += two ? 2 : 1;
  }
  std::vector<int> level(T + 2, 0);
  level[slot_pos[primary]] = 3;
  for (std::size_t p = 1; p + 1 <= T; ++p)
    if (p < T && level[p] == 0 && level[p - 1] == 0 && level[p + 1] == 0) level[p] = 2;
  const bool unstressed = in(kUnstressed, word_utf8);
  const bool secondary_word = in(kSecondary, word_utf8);
  std::string out;
  for (std::size_t i = 0; i < S; ++i) {
    Syl& s = syl[i];
    if (i == primary && (!unstressed || s.accent) && s.nucleus == "e") {
      const bool closed_n = i + 1 < S && s.coda.starts_with("n") &&
                            (syl[i + 1].onset.starts_with("G") || syl[i + 1].onset.starts_with("x"));
      const bool open_x = s.accent && s.coda.empty() && i + 1 < S && syl[i + 1].onset.starts_with("x");
      if (closed_n || open_x) s.nucleus = "ɛ";
    }
    const auto nu = uni::decode(s.nucleus);
    if (s.accent && nu.size() == 2 && (nu[0] == U'a' || nu[0] == U'e' || nu[0] == U'o')) {
      replace_all(s.nucleus, "ʊ", "u");
      replace_all(s.nucleus, "ɪ", "i");
    }
    if (!s.accent) {
      if (s.nucleus == "aɪ") s.nucleus = "I";
      else if (s.nucleus == "eɪ") s.nucleus = "A";
      else if (s.nucleus == "aʊ") s.nucleus = "W";
      else if (s.nucleus == "oʊ") s.nucleus = "O";
    }
    out += s.onset;
    if (!unstressed) {
      if (i == primary) out += secondary_word ? "ˌ" : "ˈ";
      else if (level[slot_pos[i]] == 2) out += "ˌ";
    }
    out += s.nucleus;
    out += s.coda;
  }
  replace_all(out, "nG", "ŋG");
  replace_all(out, "nx", "ŋx");
  replace_all(out, "nfɾ", "mfɾ");
  replace_all(out, "np", "mp");
  replace_all(out, "nB", "mB");
  return out;
}

namespace {

// Pass 1: numbers and the three signs.
std::string spell_numbers(const std::u32string& c) {
  std::string out;
  auto is_digit = [](char32_t x) { return x >= U'0' && x <= U'9'; };
  auto append_number = [&](const std::string& digits) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char d : digits) {
      if (v > (UINT64_MAX - static_cast<std::uint64_t>(d - '0')) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(d - '0');
    }
    if (!out.empty() && out.back() != ' ') out += ' ';
    if (overflow) {
      // Too large for the reader: digit by digit, never a wrong number.
      std::vector<std::string> w;
      for (char d : digits) w.emplace_back(kSmall[d - '0']);
      out += join(w);
    } else {
      out += join(spanish_number_words(v));
    }
  };
  for (std::size_t i = 0; i < c.size();) {
    const char32_t ch = c[i];
    if (!is_digit(ch)) {
      if (ch == U'$') out += " dólares";
      else if (ch == U'€') out += " euros";
      else if (ch == U'%') out += " por ciento";
      else uni::append(out, ch);
      ++i;
      continue;
    }
    std::string digits;
    std::string decimals;
    char sep = 0;
    while (i < c.size() && is_digit(c[i])) digits.push_back(static_cast<char>(c[i++]));
    while (i < c.size()) {
      if (c[i] == U'.' && i + 1 < c.size() && is_digit(c[i + 1])) {
        std::size_t k = i + 1;
        while (k < c.size() && is_digit(c[k])) ++k;
        if (k - (i + 1) == 3) {
          for (std::size_t x = i + 1; x < k; ++x) digits.push_back(static_cast<char>(c[x]));
          i = k;
          continue;
        }
        for (std::size_t x = i + 1; x < k; ++x) decimals.push_back(static_cast<char>(c[x]));
        sep = '.';
        i = k;
        break;
      }
      if (c[i] == U',' && i + 1 < c.size() && is_digit(c[i + 1])) {
        std::size_t k = i + 1;
        while (k < c.size() && is_digit(c[k])) decimals.push_back(static_cast<char>(c[k++]));
        sep = ',';
        i = k;
        break;
      }
      break;
    }
    append_number(digits);
    if (sep) {
      out += sep == ',' ? " coma " : " punto ";
      if (decimals[0] == '0') {
        std::vector<std::string> w;
        for (char d : decimals) w.emplace_back(kSmall[d - '0']);
        out += join(w);
      } else {
        std::string save;
        save.swap(out);
        append_number(decimals);
        save += out;
        out.swap(save);
      }
    }
  }
  return out;
}

struct Tok {
  std::string text;
  bool word = false;
  bool space = false;
};

bool is_punct_mark(char32_t c) {
  return std::u32string_view(U"!(),.:;?\"¡«»¿\u2014\u201C\u201D\u2026").find(c) != std::u32string_view::npos;
}

}  // namespace

std::string spanish_front_end(std::string_view sentence) {
  const std::u32string text = uni::decode(spell_numbers(uni::decode(sentence)));
  std::vector<Tok> toks;
  std::u32string word;
  auto end_word = [&] {
    if (!word.empty()) toks.push_back({uni::encode(word), true, false});
    word.clear();
  };
  for (char32_t c : text) {
    const bool letter = (c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) ||
                        (c >= 0xAA && uni::is_alphabetic(c));
    if (letter) {
      word += uni::lower(std::u32string(1, c));
      continue;
    }
    end_word();
    if (is_punct_mark(c)) toks.push_back({uni::encode(c), false, false});
    else if (c == U' ' || (c >= 9 && c <= 13) || c == U'-' || uni::is_white_space(c)) toks.push_back({" ", false, true});
  }
  end_word();

  std::string out;
  bool phrase_start = true, prev_nasal = false;
  std::optional<std::size_t> pending;
  const std::string eth = "ð";
  auto resolve_pending = [&] {
    if (pending) out.replace(*pending, eth.size(), "d");
    pending.reset();
  };
  auto rtrim_spaces = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  };
  for (const auto& t : toks) {
    if (t.word) {
      const std::string P = spanish_phonemize(t.text);
      std::string S = P;
      replace_all(S, "ˈ", "");
      replace_all(S, "ˌ", "");
      if (pending) {
        const auto s32 = uni::decode(S);
        const bool vowel_next = !s32.empty() && std::u32string_view(U"iaeouɛAIWO").find(s32[0]) != std::u32string_view::npos;
        if (!vowel_next) resolve_pending();
        else pending.reset();
      }
      std::size_t end = out.size();
      while (end > 0 && out[end - 1] == ' ') --end;
      if (end > 0 && out[end - 1] == 'n') {
        std::optional<std::string> nasal;
        if (S.starts_with("B") || S.starts_with("p") || S.starts_with("fɾ")) nasal = "m";
        else if (t.text.starts_with("k") || t.text.starts_with("g")) nasal = "ŋ";
        if (nasal) {
          out.resize(end - 1);
          out += *nasal;
          out += ' ';
        }
      }
      const auto p32 = uni::decode(P);
      for (std::size_t i = 0; i < p32.size(); ++i) {
        char32_t c = p32[i];
        if (c == U'B') c = (phrase_start || prev_nasal) ? U'b' : U'β';
        else if (c == U'D') c = (phrase_start || prev_nasal || (i + 1 < p32.size() && p32[i + 1] == U'w')) ? U'd' : U'ð';
        else if (c == U'G') c = (phrase_start || prev_nasal) ? U'ɡ' : U'ɣ';
        uni::append(out, c);
        if (c != U'ˈ' && c != U'ˌ') {
          phrase_start = false;
          prev_nasal = c == U'm' || c == U'n' || c == U'ŋ' || c == U'ɲ';
        }
      }
      if (out.ends_with(eth)) pending = out.size() - eth.size();
      else pending.reset();
      out += ' ';
    } else if (t.space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      rtrim_spaces();
      const bool opening = t.text == "(" || t.text == "¿" || t.text == "¡" || t.text == "«" || t.text == "\u201C";
      if (opening) {
        if (!out.empty()) out += ' ';
        out += t.text;
      } else {
        out += t.text;
        out += ' ';
      }
      resolve_pending();
      prev_nasal = false;
      phrase_start = true;
    }
  }
  resolve_pending();
  out = uni::trim(out);
  while (out.find("  ") != std::string::npos) replace_all(out, "  ", " ");
  return out;
}

}  // namespace bf::read
