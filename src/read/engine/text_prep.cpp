// The eleven Markdown substitutions, the cap and the sentence splitter. RE2's "\s" is ASCII
// only, so the patterns spell out Unicode White_Space as WS.
#include "read/engine/text_prep.hpp"

#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "read/engine/g2p/unicode.hpp"

namespace bf::read {

namespace {

#define WS "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

struct Sub {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

const std::vector<Sub>& markdown_regexes() {
  static const std::vector<Sub> subs = [] {
    const std::pair<const char*, const char*> table[] = {
        {"(?s)```.*?```", " (code block omitted) "},
        {"`([^`]*)`", "\\1"},
        {"!\\[[^\\]]*\\]\\([^)]*\\)", " "},
        {"\\[([^\\]]+)\\]\\([^)]*\\)", "\\1"},
        {"(?m)^" WS "{0,3}#{1,6}" WS "*", ""},
        {"(?m)^" WS "*[-*+]" WS "+", ""},
        {"(?m)^" WS "*\\|.*\\|" WS "*$", " "},
        {"[*_]{1,3}([^*_]+)[*_]{1,3}", "\\1"},
        {"(?m)^" WS "*>" WS "?", ""},
        {"(?m)^" WS "*[-=]{3,}" WS "*$", " "},
        {"[ \\t]{2,}", " "},
    };
    std::vector<Sub> v;
    for (auto& [p, r] : table) v.push_back({std::make_unique<RE2>(p), r});
    return v;
  }();
  return subs;
}

#undef WS

}  // namespace

std::string prepare_text(std::string_view text) {
  std::string s(text);
  for (const auto& sub : markdown_regexes()) RE2::GlobalReplace(&s, *sub.re, sub.rewrite);
  std::u32string u = uni::trim(uni::decode(s));
  if (u.size() > 20000) u.resize(20000);
  return uni::encode(u);
}

std::vector<std::string> split_sentences(std::string_view prepared) {
  const std::u32string c = uni::decode(prepared);
  const std::size_t n = c.size();
  std::vector<std::u32string> pieces;
  std::u32string cur;
  for (std::size_t i = 0; i < n; ++i) {
    if (c[i] == U'\n') {
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c[i]);
    const bool mark = c[i] == U'.' || c[i] == U'!' || c[i] == U'?' || c[i] == U':';
    if (mark && i + 1 < n && uni::is_white_space(c[i + 1])) {
      pieces.push_back(std::move(cur));
      cur.clear();
      while (i + 1 < n && uni::is_white_space(c[i + 1]) && c[i + 1] != U'\n') ++i;
    }
  }
  pieces.push_back(std::move(cur));

  std::vector<std::string> out;
  for (auto& raw : pieces) {
    std::u32string piece = uni::trim(raw);
    if (piece.empty()) continue;
    while (piece.size() > 300) {
      std::size_t cut = 300;
      for (std::size_t k = 300; k-- > 0;) {
        if (piece[k] == U',') {
          if (k >= 81) cut = k;
          break;
        }
      }
      std::u32string chunk = uni::trim(std::u32string_view(piece).substr(0, cut + 1));
      if (!chunk.empty()) out.push_back(uni::encode(chunk));
      piece = uni::trim(std::u32string_view(piece).substr(cut + 1));
    }
    if (!piece.empty()) out.push_back(uni::encode(piece));
  }
  return out;
}

}  // namespace bf::read
