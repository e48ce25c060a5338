#include "engine/native/transducer/result_builder.hpp"

#include <cctype>
#include <cmath>

namespace transcribe::parakeet {
namespace {

bool kept(const Vocab& v, std::int32_t id, bool keep_special) {
  return keep_special || (!v.is_control(id) && !is_language_tag(v.piece(id)));
}

std::string normalise_spaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool starts_word(const std::string& piece) {
  return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
         static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

std::vector<std::int32_t> ids_of(const std::vector<TokenEmission>& e) {
  std::vector<std::int32_t> ids;
  for (const auto& x : e) ids.push_back(x.token);
  return ids;
}

void append_tokens(const Vocab& vocab, const std::vector<TokenEmission>& kept_e, double ms, ResultSet& out) {
  for (const TokenEmission& e : kept_e) {
    Token t;
    t.id = e.token;
    t.text = vocab.decode(&e.token, 1);
    t.probability = e.confidence;
    t.start_ms = std::llround(ms * e.frame);
    t.end_ms = std::llround(ms * (e.frame + e.duration));
    t.segment = 0;
    t.word = -1;
    out.tokens.push_back(std::move(t));
  }
}

}  // namespace

bool is_language_tag(const std::string& s) {
  if (s.size() < 7 || s.front() != '<' || s.back() != '>') return false;
  size_t i = 1, n = 0;
  while (i < s.size() && std::islower(static_cast<unsigned char>(s[i])) && s[i] >= 'a' && s[i] <= 'z') ++i, ++n;
  if (n < 2 || n > 3 || i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t m = 0;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i, ++m;
  return m >= 2 && m <= 4 && i == s.size() - 1;
}

void build_offline_result(const Vocab& vocab, const std::vector<TokenEmission>& emissions, double ms,
                          bool keep_special, std::int32_t timestamps, std::int32_t model_granularity, ResultSet& out) {
  std::vector<TokenEmission> k;
  for (const auto& e : emissions)
    if (kept(vocab, e.token, keep_special)) k.push_back(e);
  if (k.empty()) return;
  append_tokens(vocab, k, ms, out);
  // Words open at the first token and at every token whose piece starts a word.
  for (size_t i = 0; i < k.size(); ++i) {
    if (i == 0 || starts_word(vocab.piece(k[i].token))) {
      Word w;
      w.start_ms = out.tokens[i].start_ms;
      w.first_token = static_cast<std::int32_t>(i);
      w.segment = 0;
      out.words.push_back(w);
    }
    Word& w = out.words.back();
    w.n_tokens += 1;
    w.end_ms = out.tokens[i].end_ms;
    out.tokens[i].word = static_cast<std::int32_t>(out.words.size() - 1);
  }
  for (Word& w : out.words) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < w.n_tokens; ++i) ids.push_back(k[static_cast<size_t>(w.first_token + i)].token);
    w.text = vocab.decode(ids.data(), ids.size());
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
  }
  const auto kept_ids = ids_of(k);
  const auto all_ids = ids_of(emissions);
  out.full_text = normalise_spaces(vocab.decode(kept_ids.data(), kept_ids.size()));
  out.raw_text = vocab.decode(all_ids.data(), all_ids.size());
  Segment seg;
  seg.text = out.full_text;
  seg.start_ms = out.tokens.front().start_ms;
  seg.end_ms = out.tokens.back().end_ms;
  seg.first_word = 0;
  seg.n_words = static_cast<std::int32_t>(out.words.size());
  seg.first_token = 0;
  seg.n_tokens = static_cast<std::int32_t>(out.tokens.size());
  seg.speaker = 0;
  out.segments.push_back(seg);

  std::int32_t kind = timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ? model_granularity : timestamps;
  if (kind <= TRANSCRIBE_TIMESTAMPS_WORD) {
    out.tokens.clear();
    for (Word& w : out.words) w.first_token = w.n_tokens = 0;
    out.segments[0].first_token = out.segments[0].n_tokens = 0;
  }
  if (kind <= TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    out.words.clear();
    out.segments[0].first_word = out.segments[0].n_words = 0;
  }
  if (kind == TRANSCRIBE_TIMESTAMPS_NONE) out.segments[0].start_ms = out.segments[0].end_ms = 0;
  out.timestamp_kind = kind;
  out.present = 1;
}

void build_stream_result(const Vocab& vocab, const std::vector<TokenEmission>& emissions, double ms,
                         bool keep_special, ResultSet& out) {
  out.tokens.clear();
  out.words.clear();
  out.segments.clear();
  out.full_text.clear();
  out.raw_text.clear();
  if (emissions.empty()) {
    out.present = 0;
    out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  std::vector<TokenEmission> k;
  for (const auto& e : emissions)
    if (kept(vocab, e.token, keep_special)) k.push_back(e);
  append_tokens(vocab, k, ms, out);
  const auto kept_ids = ids_of(k);
  const auto all_ids = ids_of(emissions);
  out.full_text = normalise_spaces(vocab.decode(kept_ids.data(), kept_ids.size()));
  out.raw_text = vocab.decode(all_ids.data(), all_ids.size());
  out.present = 1;
  out.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

}  // namespace transcribe::parakeet
