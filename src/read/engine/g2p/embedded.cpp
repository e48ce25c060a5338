// The data the program carries for English: the two word lists (converted at build time from
// the CMU pronouncing dictionary) and the fallback networks trained on them (tools/g2p_train).
#include "base/log.hpp"
#include "read/engine/g2p/bart.hpp"
#include "read/engine/g2p/lexicon.hpp"

namespace bf::read {

extern const std::string_view kEnglishListUS;
extern const std::string_view kEnglishListGB;
extern const std::string_view kEnglishNetworkUS;
extern const std::string_view kEnglishNetworkGB;

std::expected<std::shared_ptr<const EnglishLexicon>, std::string> load_english_lexicon(bool british) {
  return lexicon_from_deflate(british ? kEnglishListGB : kEnglishListUS, british);
}

std::shared_ptr<const BartG2p> load_bart_fallback(bool british) {
  auto net = BartG2p::from_archive(british ? kEnglishNetworkGB : kEnglishNetworkUS);
  if (!net) {
    bf::log::warn("brook_fen_read::g2p", "English fallback network did not load: {}", net.error());
    return nullptr;
  }
  return std::make_shared<const BartG2p>(std::move(*net));
}

}  // namespace bf::read
