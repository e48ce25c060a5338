// Language tags and the text language identifier. The identifier is script based: it finds
// the writing system that dominates a text's letters (ICU's script property) and answers
// only when that script leaves exactly one of the allowed languages, which is what makes
// a detection reliable without a statistical model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf::text {

// One row of the ISO 639 table: every ISO 639-1 code with its ISO 639-3 code and English
// reference name.
struct Iso639 {
  std::string_view code1;
  std::string_view code3;
  std::string_view name;
};
const Iso639* find_iso639_1(std::string_view code1);
const Iso639* find_iso639_3(std::string_view code3);

// The ISO 639-3 codes of the identifier's languages that the candidate tags name, in tag
// order: each tag is trimmed and cut at the first "-" or "_"; "zh" is Mandarin ("cmn");
// other two-letter codes go through ISO 639-1, three-letter codes are ISO 639-3; tags that
// name no language of the identifier are skipped.
std::vector<std::string> detection_languages(const std::vector<std::string>& tags);

// The language of `text` among the model's languages (an empty list allows every language
// of the identifier; a list of which none maps allows none), as its ISO 639-1 code
// (Mandarin as "zh"), or nothing when the detection is not reliable.
std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& model_languages);

}  // namespace bf::text
