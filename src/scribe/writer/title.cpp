// The title derived from the transcript: key phrases (runs of words between stop words and
// punctuation) scored by their words' frequencies, length and the weight of the opening
// sentences, then three to five words picked without repeating a stem.
#include "scribe/writer/title.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "scribe/writer/merge.hpp"
#include "scribe/writer/notes.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = bf::text::uni;

namespace {

std::string ascii_form(std::string_view token) {
  std::string out;
  for (char c : token)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

const RE2& topic_cue() {
  static const RE2 r(
      R"((?i)\b(?:start|begin|kick off|discuss|talk about|go over|going over|review of|agenda|welcome to|this meeting is|today we|purpose)\b)");
  return r;
}

bool is_delimiter(char32_t c) {
  switch (c) {
    case U',': case U'(': case U')': case U':': case U';': case U'"': case U'!': case U'.': case U'?':
    case U'\u2013': case U'\u2014':
      return true;
    default: return false;
  }
}

bool english_enough(const std::vector<TranscriptLine>& lines) {
  std::size_t a = 0, o = 0, w = 0, h = 0;
  for (const auto& l : lines) {
    for (std::size_t i = 0; i < l.text.size();) {
      auto c = uni::decode_at(l.text, i);
      i = c.end;
      if ((c.cp >= U'a' && c.cp <= U'z') || (c.cp >= U'A' && c.cp <= U'Z')) ++a;
      else if (uni::is_alphabetic(c.cp)) ++o;
    }
    for (const auto& t : word_tokens(l.text)) {
      ++w;
      if (is_common_word(ascii_form(t))) ++h;
    }
  }
  return a > 0 && a >= 5 * o && w > 0 && 100 * h >= 15 * w;
}

}  // namespace

bool is_title_stop_word(std::string_view w) {
  if (w.size() <= 2) return true;
  if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (is_common_word(w) || is_meeting_filler_word(w)) return true;
  static const char* const fixed[] = {"gguf", "onnx", "gemma", "ivrit", "piper", "llama", "canary", "gigaam",
                                      "kokoro", "whisper", "dictalm", "parakeet", "moonshine", "sensevoice",
                                      "meeting", "meetings", "recording", "dictation", "transcript",
                                      "brook", "fen", "brookfen"};
  return std::find(std::begin(fixed), std::end(fixed), w) != std::end(fixed);
}

std::string derive_meeting_title(const std::vector<TranscriptLine>& lines) {
  if (!english_enough(lines)) return "meeting";
  auto sentences = split_sentences(lines);
  std::map<std::string, double> freq;
  for (const auto& s : sentences)
    for (const auto& t : word_tokens(s.text)) {
      std::string a = ascii_form(t);
      if (!is_title_stop_word(a)) freq[stem_word(a)] += 1;
    }

  struct Cand {
    std::vector<std::string> words;
    double score = 0;
    std::size_t first = 0;
    std::size_t order = 0;
  };
  std::map<std::string, Cand> cands;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::string& text = sentences[i].text;
    double weight = 1.0;
    if (i < 3) {
      weight = RE2::PartialMatch(text, topic_cue()) ? 2.5 : 1.0;
      if (i == 0) weight *= 1.5;
    }
    std::vector<std::string> run;
    auto close = [&] {
      if (run.empty()) return;
      std::vector<std::string> phrase(run.size() > 4 ? run.end() - 4 : run.begin(), run.end());
      double inc = static_cast<double>(phrase.size() - 1) * 0.5;
      for (const auto& w : phrase) {
        auto it = freq.find(stem_word(w));
        if (it != freq.end()) inc += it->second;
      }
      inc *= weight;
      std::string key;
      for (const auto& w : phrase) key += (key.empty() ? "" : " ") + w;
      auto [it, fresh] = cands.try_emplace(key);
      if (fresh) {
        it->second.words = phrase;
        it->second.first = i;
        it->second.order = cands.size();
      }
      it->second.score += inc;
      run.clear();
    };
    std::size_t start = 0;
    auto piece_end = [&](std::size_t end) {
      for (const auto& t : word_tokens(std::string_view(text).substr(start, end - start))) {
        std::string a = ascii_form(t);
        if (is_title_stop_word(a)) close();
        else run.push_back(a);
      }
      close();
    };
    for (std::size_t j = 0; j < text.size();) {
      auto c = uni::decode_at(text, j);
      if (is_delimiter(c.cp)) {
        piece_end(c.begin);
        start = c.end;
      }
      j = c.end;
    }
    piece_end(text.size());
  }

  std::vector<const Cand*> order;
  for (const auto& [k, c] : cands) order.push_back(&c);
  std::sort(order.begin(), order.end(), [](const Cand* a, const Cand* b) {
    if (a->score != b->score) return a->score > b->score;
    if (a->first != b->first) return a->first < b->first;
    if (a->words.size() != b->words.size()) return a->words.size() > b->words.size();
    return a->order < b->order;
  });
  std::vector<std::string> selected;
  for (const Cand* c : order) {
    if (selected.size() > 2) break;
    std::vector<std::string> rest;
    for (const auto& w : c->words) {
      std::string st = stem_word(w);
      bool dup = std::any_of(selected.begin(), selected.end(), [&](const std::string& s) { return stem_word(s) == st; });
      if (!dup) rest.push_back(w);
    }
    if (!rest.empty() && (selected.empty() || selected.size() + rest.size() <= 5))
      selected.insert(selected.end(), rest.begin(), rest.end());
  }
  if (selected.size() < 3) return "meeting";
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, selected.size()); ++i) out += (i ? " " : "") + selected[i];
  return out;
}

std::string title_case(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = text.find(' ', start);
    std::string_view piece = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!piece.empty()) {
      auto c = uni::decode_at(piece, 0);
      out += uni::to_upper(piece.substr(0, c.end));
      out += piece.substr(c.end);
    }
    if (sp == std::string_view::npos) break;
    out += ' ';
    start = sp + 1;
  }
  return out;
}

}  // namespace bf::scribe
