// Interim: the English and Hindi front ends land next; until then English and Hindi natural
// voices refuse to load with a clear error.
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/hindi.hpp"
#include "read/engine/g2p/lexicon.hpp"

namespace bf::read {
std::expected<std::shared_ptr<const EnglishLexicon>, std::string> load_english_lexicon(bool) {
  return std::unexpected(std::string("the English word list is not in this build yet"));
}
std::shared_ptr<const BartG2p> load_bart_fallback(bool) { return nullptr; }
std::string EnglishG2p::phonemize(std::string_view) const { return {}; }
std::string hindi_front_end(std::string_view, const EnglishG2p*) { return {}; }
}  // namespace bf::read
