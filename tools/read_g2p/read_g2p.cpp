// Prints what the pronunciation front ends make of a text: the prepared sentence list, the
// English tokens with their tags, and the phonemes of each sentence. Without a text it prints a
// table of English, Spanish and Hindi sentences (numbers, money, abbreviations, hyphens, stress).
//
//   read-g2p [--lang en-US|en-GB|es|hi] [TEXT...]
#include <cstdio>
#include <string>
#include <vector>

#include "read/engine/g2p/english.hpp"
#include "read/engine/g2p/hindi.hpp"
#include "read/engine/g2p/lexicon.hpp"
#include "read/engine/g2p/spanish.hpp"
#include "read/engine/g2p/tokenizer.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/text_prep.hpp"

using namespace bf::read;

static int show(const std::string& lang, const std::string& text) {
  auto en = english_resources(lang == "en-GB");
  if (!en) {
    std::fprintf(stderr, "read-g2p: %s\n", en.error().c_str());
    return 1;
  }
  std::printf("[%s] %s\n", lang.c_str(), text.c_str());
  for (const auto& s : split_sentences(prepare_text(text))) {
    std::printf("  sentence: %s\n", s.c_str());
    if (lang.starts_with("en")) {
      auto toks = tokenize(s);
      tag_tokens(toks, (*en)->lexicon());
      std::string line;
      for (const auto& t : toks) line += t.text + "/" + t.tag + (t.whitespace ? " " : " ·");
      std::printf("  tokens:   %s\n", line.c_str());
    }
    std::string ph = lang == "es" ? spanish_front_end(s) : lang == "hi" ? hindi_front_end(s, en->get()) : (*en)->phonemize(s);
    std::printf("  phonemes: %s\n", ph.c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  std::string lang = "en-US";
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lang" && i + 1 < argc) lang = argv[++i];
    else texts.push_back(a);
  }
  if (!texts.empty()) {
    std::string all;
    for (const auto& t : texts) all += (all.empty() ? "" : " ") + t;
    return show(lang, all);
  }
  const std::pair<const char*, const char*> table[] = {
      {"en-US", "Hello, world. Dr. Smith paid $5.50 for 3 books in 1990."},
      {"en-US", "I read it yesterday; read the book! The U.S. team won 22nd place."},
      {"en-US", "It costs -5 dollars, or 1,000th of a well-known podcast."},
      {"en-GB", "Hello, world. The tweeting lasted from 1990-2000 and cost £2.50."},
      {"es", "¿Qué hora es? Tengo 21 gatos y 1.000.000 de euros; un vaso en la ciudad."},
      {"es", "Hablar rápidamente cuesta 5% y 3,14 veces más."},
      {"hi", "कमला का समय हिंदी में, 5% और 1,00,000 रुपये; hello दोस्त राम-श्याम।"},
  };
  int rc = 0;
  for (auto [l, t] : table) rc |= show(l, t);
  return rc;
}
