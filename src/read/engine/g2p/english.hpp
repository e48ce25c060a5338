// The English front end: one sentence to the phoneme string of the natural voices. Tokens and
// tags, sub-tokens gathered into groups, punctuation and currency, words resolved from the last
// to the first (each lookup knows how the next word begins), the longest run of pieces the word
// list knows, the fallback network for the rest, stress balancing in compounds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bf::read {

class EnglishLexicon;
class BartG2p;

class EnglishG2p {
 public:
  EnglishG2p(std::shared_ptr<const EnglishLexicon> lexicon, std::shared_ptr<const BartG2p> fallback)
      : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}
  // Never fails; the empty string when nothing can be read.
  std::string phonemize(std::string_view text) const;
  const EnglishLexicon& lexicon() const { return *lexicon_; }
  const BartG2p* fallback() const { return fallback_.get(); }

 private:
  std::shared_ptr<const EnglishLexicon> lexicon_;
  std::shared_ptr<const BartG2p> fallback_;
};

// Reads a run of English text gathered by a caller (the Hindi front end) into `out`.
void flush_english_run(const EnglishG2p& g2p, std::string& pending, std::string& out);

}  // namespace bf::read
