// The English tokenizer and tagger: one sentence cut into words, numbers and punctuation, the
// punctuation tagged at once, the words tagged by hand-written rules (Penn Treebank tags).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf::read {

class EnglishLexicon;

struct TaggedToken {
  std::string text;
  std::string tag;
  bool whitespace = false;
  bool operator==(const TaggedToken&) const = default;
};

std::vector<TaggedToken> tokenize(std::string_view sentence);
bool is_url_or_email(std::string_view word);

// Fills every empty tag, left to right.
void tag_tokens(std::vector<TaggedToken>& tokens, const EnglishLexicon& lexicon);
// The 46 words of the preposition list.
bool is_preposition(std::string_view lower_word);

}  // namespace bf::read
