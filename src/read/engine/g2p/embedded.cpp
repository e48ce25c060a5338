// The data the program carries for English: the two word lists (converted at build time from
// the CMU pronouncing dictionary) and the fallback networks, of which this build has none.
#include "base/log.hpp"
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/lexicon.hpp"

namespace bf::read {

extern const std::string_view kEnglishListUS;
extern const std::string_view kEnglishListGB;

std::expected<std::shared_ptr<const EnglishLexicon>, std::string> load_english_lexicon(bool british) {
  return lexicon_from_deflate(british ? kEnglishListGB : kEnglishListUS, british);
}

std::shared_ptr<const BartG2p> load_bart_fallback(bool british) {
  // No trained network of the archive layout can be obtained here: English reads words the
  // word list and its rules cannot read as nothing.
  (void)british;
  bf::log::warn("brook_fen_read::g2p", "English fallback network did not load: {}",
                "no network archive is built into this program");
  return nullptr;
}

}  // namespace bf::read
