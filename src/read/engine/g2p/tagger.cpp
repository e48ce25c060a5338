// Part-of-speech tags by hand-written rules: closed-class words, proper names, and the verb or
// noun decision for words whose word-list entry depends on the part of speech.
#include <algorithm>
#include <initializer_list>
#include <set>

#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/tokenizer.hpp"
#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

using Set = std::set<std::string, std::less<>>;

const Set kNumberWords{"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
                       "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
                       "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred",
                       "thousand", "million", "billion", "trillion", "dozen"};
const Set kPrepositions{"in", "on", "at", "by", "for", "with", "about", "of", "from", "into", "onto", "over", "under",
                        "after", "before", "between", "through", "during", "without", "within", "against", "among",
                        "around", "behind", "beyond", "near", "since", "until", "upon", "via", "vs", "vs.", "versus",
                        "across", "along", "toward", "towards", "per", "than", "because", "if", "while", "although",
                        "though", "unless", "whether"};
const Set kDeterminers{"a", "an", "the", "this", "that", "these", "those", "every", "each", "some", "any", "no", "all",
                       "another", "either", "neither", "both", "which", "what", "whatever"};
const Set kPossessives{"my", "your", "his", "her", "its", "our", "their", "whose"};
const Set kPronouns{"i", "you", "he", "she", "it", "we", "they", "me", "him", "us", "them", "myself", "yourself",
                    "himself", "herself", "itself", "ourselves", "themselves", "who", "whom"};
const Set kCoordinators{"and", "or", "but", "nor", "so", "yet", "&"};
const Set kModals{"will", "would", "shall", "should", "can", "could", "may", "might", "must", "'ll", "cannot", "can't",
                  "won't", "wouldn't", "shouldn't", "couldn't", "mustn't", "do", "does", "did", "don't", "doesn't",
                  "didn't", "let's", "please", "to", "not", "never"};
const Set kBeHaveGet{"have", "has", "had", "'ve", "'d", "having", "was", "were", "been", "be", "being", "is", "are",
                     "'s", "am", "'m", "'re", "get", "gets", "got", "gotten", "isn't", "wasn't", "weren't", "aren't",
                     "hasn't", "haven't", "hadn't", "i've", "you've", "we've", "they've", "i'd", "you'd", "he'd",
                     "she'd", "we'd", "they'd"};
const Set kSkippedAdverbs{"now", "not", "n't", "yet", "all", "just", "also", "then", "even", "only", "ever", "once",
                          "both", "still", "never", "often", "since", "always", "really", "already", "usually",
                          "recently", "sometimes"};
const Set kPastVerbs{"became", "made", "took", "gave", "got", "went", "came", "said", "found", "knew", "thought", "told",
                     "felt", "left", "kept", "began", "ran", "saw", "brought", "built", "bought", "caught", "taught",
                     "won", "wrote", "drove", "grew", "held", "meant", "paid", "sent", "set", "stood", "understood",
                     "spent", "lost", "led", "heard", "was", "were", "had", "did", "could", "would", "should", "might",
                     "will", "can", "must"};
const std::pair<const char*, const char*> kAuxiliaryTags[] = {
    {"is", "VBZ"},     {"are", "VBP"},    {"was", "VBD"},     {"were", "VBD"},    {"be", "VB"},       {"been", "VBN"},
    {"being", "VBG"},  {"has", "VBZ"},    {"have", "VBP"},    {"had", "VBD"},     {"does", "VBZ"},    {"did", "VBD"},
    {"isn't", "VBZ"},  {"aren't", "VBP"}, {"wasn't", "VBD"},  {"weren't", "VBD"}, {"hasn't", "VBZ"},  {"haven't", "VBP"},
    {"hadn't", "VBD"}, {"doesn't", "VBZ"}, {"didn't", "VBD"}, {"don't", "VBP"}};

const char* auxiliary_tag(std::string_view l) {
  for (auto [w, t] : kAuxiliaryTags)
    if (l == w) return t;
  return nullptr;
}

bool in(const Set& s, std::string_view w) { return s.find(w) != s.end(); }
bool determiner_like(std::string_view w) { return in(kDeterminers, w) || in(kPossessives, w); }
bool phrase_starter(std::string_view w) {
  return determiner_like(w) || w == "me" || w == "us" || w == "it" || w == "him" || w == "you" || w == "them";
}
bool subject_word(std::string_view w) {
  for (const char* s : {"i", "we", "he", "it", "you", "she", "who", "they", "people"})
    if (w == s) return true;
  return false;
}
bool function_word(std::string_view w) {
  return in(kPronouns, w) || in(kDeterminers, w) || in(kPossessives, w) || in(kPrepositions, w) ||
         in(kCoordinators, w) || in(kModals, w) || in(kBeHaveGet, w) || in(kSkippedAdverbs, w) || auxiliary_tag(w) ||
         w == "yes" || w == "very";
}

bool starts_upper(std::string_view s) {
  const auto u = uni::decode(s);
  if (u.empty()) return false;
  const char32_t c = u[0];
  return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && uni::is_uppercase(c));
}
bool has_letter(std::string_view s) {
  for (char32_t c : uni::decode(s))
    if ((c < 0x80 && ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'))) || (c >= 0xAA && uni::is_alphabetic(c)))
      return true;
  return false;
}
std::size_t letter_count(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : uni::decode(s))
    if ((c < 0x80 && ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'))) || (c >= 0xAA && uni::is_alphabetic(c))) ++n;
  return n;
}
bool is_alnum_char(char32_t c) {
  return (c < 0x80 && ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))) ||
         (c >= 0xAA && uni::is_alphabetic(c)) || (c >= 0xB2 && uni::is_numeric(c));
}

std::optional<std::string> tagged_stem_of_s_form(const EnglishLexicon& lex, const std::string& l) {
  if (lex.contains(l) || l.size() < 4 || !l.ends_with("s")) return std::nullopt;
  std::vector<std::string> c{l.substr(0, l.size() - 1)};
  if (l.ends_with("es")) c.push_back(l.substr(0, l.size() - 2));
  if (l.ends_with("ies")) c.push_back(l.substr(0, l.size() - 3) + "y");
  for (const auto& s : c)
    if (lex.is_tagged(s)) return s;
  return std::nullopt;
}

std::string next_word_text(const std::vector<TaggedToken>& t, std::size_t k) {
  for (std::size_t i = k + 1; i < t.size(); ++i)
    for (char32_t c : uni::decode(t[i].text))
      if (std::u32string_view(U"\"'([«“‘").find(c) == std::u32string_view::npos) return t[i].text;
  return {};
}

std::string tag_word(const std::vector<TaggedToken>& t, std::size_t k, const EnglishLexicon& lex, bool all_caps_text) {
  const std::string& W = t[k].text;
  const std::string L = uni::lower(W);
  const TaggedToken* prev = k ? &t[k - 1] : nullptr;
  std::string prev_word;
  for (std::size_t i = k; i-- > 0;) {
    const std::string pl = uni::lower(t[i].text);
    if (!in(kSkippedAdverbs, pl)) {
      prev_word = pl;
      break;
    }
  }
  const std::string next = k + 1 < t.size() ? t[k + 1].text : std::string();
  const std::string next_l = uni::lower(next);
  const std::string next2 = k + 2 < t.size() ? uni::lower(t[k + 2].text) : std::string();
  const std::string NW_raw = next_word_text(t, k);
  const std::string NW = uni::lower(NW_raw);
  const bool sentence_start = !prev || prev->tag == "``" || prev->tag == "." || prev->tag == ":";
  const bool clause_start = !prev || prev->tag == "-LRB-" || prev->tag == "``" || prev->tag == "CC" ||
                            prev->tag == "," || prev->tag == "." || prev->tag == ":" || uni::lower(prev->text) == "and";
  const bool cap_neighbour = (prev && starts_upper(prev->text)) || starts_upper(next);
  const bool phrase_follows = starts_upper(NW_raw) || phrase_starter(NW);
  const bool acronym = !all_caps_text && letter_count(W) >= 2 && W == uni::upper(W) && W != uni::lower(W);
  const bool tagged = lex.is_tagged(L);

  const auto w32 = uni::decode(W);
  auto isd = [](char32_t c) { return c >= U'0' && c <= U'9'; };
  if (!w32.empty() && (isd(w32[0]) || ((w32[0] == U'+' || w32[0] == U'-' || w32[0] == U'.') && w32.size() > 1 && isd(w32[1]))))
    return "CD";
  if (is_url_or_email(W)) return "ADD";
  if (W == "I") return "PRP";
  if (L == "a" || L == "an") {
    if (W == "A") {
      const auto nw = uni::decode(NW_raw);
      if (nw.empty() || !is_alnum_char(nw[0])) return "NN";
    }
    return "DT";
  }
  if (L == "am") return prev && !prev->text.empty() && prev->text[0] >= '0' && prev->text[0] <= '9' ? "NN" : "VBP";
  if (L == "to") return "TO";
  if (L == "used") {
    if (next_l == "to" && in(kBeHaveGet, prev_word))
      return (in(kPronouns, next2) || determiner_like(next2) || next2.ends_with("ing")) ? "JJ" : "VBN";
    if (next_l == "to") return "VBD";
    if (in(kBeHaveGet, prev_word)) return "VBN";
    return "VBD";
  }
  if (in(kNumberWords, L)) return "CD";
  if (acronym) {
    if (!function_word(L)) return "NNP";
    if (cap_neighbour || (prev && uni::lower(prev->text) == "the")) return "NNP";
    if (L == "us" || L == "it") return "NNP";
  }
  if (const char* aux = auxiliary_tag(L)) return aux;
  if (L == "that's") return "DT";
  if (L == "that") {
    if (clause_start) return "DT";
    const bool subject_like = in(kPronouns, NW) || determiner_like(NW) || NW == "there";
    const bool verb_like = auxiliary_tag(NW) || in(kModals, NW) || in(kBeHaveGet, NW) || in(kSkippedAdverbs, NW) ||
                           in(kPastVerbs, NW) || (NW.size() >= 4 && NW.ends_with("s") && !NW.ends_with("ss"));
    if (verb_like) return subject_like ? "IN" : "WDT";
    if (subject_like) return "IN";
    if (NW.ends_with("ed")) return "WDT";
    return "DT";
  }
  if (in(kDeterminers, L)) return "DT";
  if (in(kPossessives, L)) return "PRP$";
  if (in(kPronouns, L)) return "PRP";
  if (in(kPrepositions, L)) return "IN";
  if (in(kCoordinators, L)) return "CC";
  if (tagged) {
    if (in(kModals, prev_word)) return "VB";
    if (in(kBeHaveGet, prev_word)) return "VBN";
    if (subject_word(prev_word)) return "VBP";
    if (determiner_like(prev_word)) return "NN";
    if (L.ends_with("s") && (prev_word == "that" || prev_word == "which" || prev_word == "this" ||
                             prev_word == "everyone" || prev_word == "nobody" || (prev && prev->tag == "NNP") ||
                             phrase_follows))
      return "VBZ";
    if (phrase_follows && sentence_start) return "VB";
    if (phrase_follows) return "VBP";
    return "NN";
  }
  if (tagged_stem_of_s_form(lex, L)) {
    for (const char* w : {"he", "it", "she", "who", "that", "this", "which", "nobody", "everyone"})
      if (prev_word == w) return "VBZ";
    if ((prev && prev->tag == "NNP") || phrase_follows) return "VBZ";
    return "NNS";
  }
  if (starts_upper(W)) {
    if (W == uni::upper(W)) return "NN";
    if (!sentence_start) return "NNP";
    return lex.contains(L) ? "NN" : "NNP";
  }
  return "NN";
}

}  // namespace

bool is_preposition(std::string_view lower_word) { return in(kPrepositions, lower_word); }

void tag_tokens(std::vector<TaggedToken>& tokens, const EnglishLexicon& lex) {
  std::size_t letter_bearing = 0, capital_words = 0;
  for (const auto& t : tokens) {
    if (!has_letter(t.text)) continue;
    ++letter_bearing;
    if (t.text == uni::upper(t.text) && letter_count(t.text) >= 2) ++capital_words;
  }
  const bool all_caps_text = letter_bearing > 2 && capital_words * 10 >= letter_bearing * 6;
  for (std::size_t k = 0; k < tokens.size(); ++k)
    if (tokens[k].tag.empty()) tokens[k].tag = tag_word(tokens, k, lex, all_caps_text);
}

}  // namespace bf::read
