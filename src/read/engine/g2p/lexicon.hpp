// The English word lists (American and British), embedded as raw DEFLATE streams, and the
// in-memory lexicon built from one of them, with the rules that find a word's pronunciation
// for a part-of-speech tag, a stress level and the context of the following word.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "read/engine/g2p/stress.hpp"

namespace bf::read {

struct TaggedPronunciation {
  std::string tag;
  std::optional<std::string> phonemes;
};
using LexiconEntry = std::variant<std::string, std::vector<TaggedPronunciation>>;

class EnglishLexicon {
 public:
  // Parses word-list text ("word<TAB>value" lines) into a lexicon with its case variants.
  static std::shared_ptr<const EnglishLexicon> parse(std::string_view text, bool british);

  bool british() const { return british_; }
  bool contains(std::string_view word) const { return words_.count(std::string(word)) > 0; }
  const LexiconEntry* entry(std::string_view word) const;
  bool is_tagged(std::string_view word) const;
  std::optional<std::string> plain_pronunciation(std::string_view word) const;
  std::size_t size() const { return words_.size(); }

  bool knows(std::string_view word) const;
  std::optional<std::string> lookup(std::string_view word, std::string_view tag, std::optional<double> stress,
                                    const WordContext* ctx) const;
  std::optional<std::string> spell_letters(std::string_view word) const;
  std::optional<std::string> resolve_word(std::string_view word, std::string_view tag, std::optional<double> stress,
                                          const WordContext& ctx) const;
  std::optional<std::string> s_form(std::string_view word, std::string_view tag, std::optional<double> stress,
                                    const WordContext* ctx) const;
  std::optional<std::string> ed_form(std::string_view word, std::string_view tag, std::optional<double> stress,
                                     const WordContext* ctx) const;
  std::optional<std::string> ing_form(std::string_view word, std::string_view tag, std::optional<double> stress,
                                      const WordContext* ctx) const;
  // Numbers and currency amounts (the number reader).
  std::optional<std::string> read_number(std::string_view word, std::optional<char32_t> currency,
                                         bool word_start) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const LexiconEntry>> words_;
  bool british_ = false;
};

std::string coarse_tag(std::string_view tag);
std::optional<std::string> append_s(const std::optional<std::string>& ps, bool british);
std::optional<std::string> append_ed(const std::optional<std::string>& ps, bool british);
std::optional<std::string> append_ing(const std::optional<std::string>& ps, bool british);

// The dialect's embedded list, inflated and parsed once per call (the caller keeps it). A
// list that does not inflate or is not UTF-8 is an error, never a process stop.
std::expected<std::shared_ptr<const EnglishLexicon>, std::string> load_english_lexicon(bool british);
// Inflates a raw DEFLATE stream and parses it; the loader's two errors.
std::expected<std::shared_ptr<const EnglishLexicon>, std::string> lexicon_from_deflate(std::string_view compressed,
                                                                                         bool british);

}  // namespace bf::read
