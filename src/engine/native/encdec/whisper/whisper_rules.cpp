// The host-side rules of whisper decoding: the temperature schedule, the greedy and sampled
// picks with their log-probabilities, the no-speech probability, the compression ratio of the
// decoded ids (miniz at its default level), the timestamp constraints on the logits, and the
// split of a window's ids into timed segments and the raw text with "<|t|>" marks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <miniz.hpp>

#include "engine/native/encdec/whisper/whisper.hpp"

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int32_t kLastTextId = 50256;

bool is_ts(int32_t id, int32_t ts_begin, int32_t n_vocab) { return id >= ts_begin && id < n_vocab; }

void suppress(float* logits, int64_t from, int64_t to, int32_t n_vocab) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, n_vocab);
  for (int64_t i = from; i < to; ++i) logits[i] = kNegInf;
}

// log Σ exp(x_i) over the finite entries, relative to their greatest; -inf when none.
double log_sum_exp(const float* first, const float* end, double scale, double* max_out) {
  double m = -std::numeric_limits<double>::infinity();
  for (const float* p = first; p != end; ++p)
    if (std::isfinite(*p)) m = std::max(m, scale * *p);
  if (max_out) *max_out = m;
  if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (const float* p = first; p != end; ++p)
    if (std::isfinite(*p)) sum += std::exp(scale * *p - m);
  if (!(sum > 0)) return -std::numeric_limits<double>::infinity();
  return m + std::log(sum);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::vector<float> temperature_schedule(float first, float inc) {
  std::vector<float> t{first};
  if (inc > 0 && first <= 1.0001f)
    for (float next = first + inc; next <= 1.0001f; next += inc) t.push_back(next);
  return t;
}

int32_t pick_greedy(const float* first, const float* end, float* logprob) {
  int32_t best = 0;
  for (const float* p = first + 1; p < end; ++p)
    if (*p > first[best]) best = static_cast<int32_t>(p - first);
  if (logprob) {
    const double lse = log_sum_exp(first, end, 1.0, nullptr);
    *logprob = std::isfinite(lse) && std::isfinite(first[best]) ? static_cast<float>(first[best] - lse) : kNegInf;
  }
  return best;
}

int32_t sample_token(const float* logits, int n, std::mt19937& rng, std::vector<double>* scratch, float temperature) {
  if (temperature <= 0) return n < 2 ? 0 : pick_greedy(logits, logits + n, nullptr);
  double m = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i)
    if (std::isfinite(logits[i])) m = std::max<double>(m, logits[i]);
  if (!std::isfinite(m)) return 0;
  std::vector<double> local;
  std::vector<double>& w = scratch ? *scratch : local;
  if (w.size() < static_cast<size_t>(n)) w.resize(static_cast<size_t>(n));
  double W = 0;
  for (int i = 0; i < n; ++i) {
    w[static_cast<size_t>(i)] = std::isfinite(logits[i]) ? std::exp((logits[i] - m) / temperature) : 0.0;
    W += w[static_cast<size_t>(i)];
  }
  if (!(W > 0)) return pick_greedy(logits, logits + n, nullptr);
  const double u = std::uniform_real_distribution<double>(0.0, W)(rng);
  double acc = 0;
  for (int i = 0; i < n; ++i) {
    acc += w[static_cast<size_t>(i)];
    if (u < acc) return i;
  }
  return n - 1;
}

float token_logprob(const float* first, const float* end, int32_t id, float temperature) {
  const double s = temperature > 0 ? temperature : 1.0;
  if (id < 0 || id >= end - first || !std::isfinite(first[id])) return kNegInf;
  const double lse = log_sum_exp(first, end, s, nullptr);
  if (!std::isfinite(lse)) return kNegInf;
  return static_cast<float>(s * first[id] - lse);
}

float no_speech_probability(const float* logits, int n, int32_t no_timestamps_id) {
  if (no_timestamps_id <= 0 || n < no_timestamps_id) return 0.0f;
  const float l = logits[no_timestamps_id - 1];
  if (!std::isfinite(l)) return 0.0f;
  const double lse = log_sum_exp(logits, logits + n, 1.0, nullptr);
  if (!std::isfinite(lse)) return 0.0f;
  return static_cast<float>(std::exp(l - lse));
}

float token_compression_ratio(const std::vector<int32_t>& ids, int32_t n_vocab) {
  if (ids.empty()) return 0.0f;
  const int B = n_vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1;
  std::vector<unsigned char> bytes;
  bytes.reserve(ids.size() * static_cast<size_t>(B));
  for (int32_t id : ids)
    for (int k = 0; k < B; ++k) bytes.push_back(static_cast<unsigned char>((static_cast<uint32_t>(id) >> (8 * k)) & 0xFF));
  duckdb_miniz::mz_ulong out_len = duckdb_miniz::mz_compressBound(static_cast<duckdb_miniz::mz_ulong>(bytes.size()));
  std::vector<unsigned char> out(out_len);
  const int rc = duckdb_miniz::mz_compress(out.data(), &out_len, bytes.data(),
                                           static_cast<duckdb_miniz::mz_ulong>(bytes.size()));
  // A failed compression must not pass the repetition test as a ratio of 0 would.
  if (rc != duckdb_miniz::MZ_OK || out_len == 0) return std::numeric_limits<float>::infinity();
  return static_cast<float>(bytes.size()) / static_cast<float>(out_len);
}

void push_token(Attempt& a, int32_t id, int32_t ts_begin, int32_t n_vocab) {
  a.ids.push_back(id);
  if (id >= 0 && id <= kLastTextId && !is_ts(id, ts_begin, n_vocab)) a.text_ids.push_back(id);
}

void apply_timestamp_rules(float* logits, const std::vector<int32_t>& ids, bool want_ts, int32_t no_timestamps_id,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial_index) {
  if (!want_ts) return;
  if (no_timestamps_id >= 0 && no_timestamps_id < n_vocab) logits[no_timestamps_id] = kNegInf;
  const size_t n = ids.size();
  const bool last_ts = n >= 1 && is_ts(ids[n - 1], ts_begin, n_vocab);
  bool penult_ts = true;
  if (n >= 2) {
    const int32_t pen = ids[n - 2];
    if (pen < ts_begin) {
      penult_ts = false;
      if (last_ts) suppress(logits, 0, std::min(eot, n_vocab), n_vocab);
    } else {
      penult_ts = pen < n_vocab;
      if (last_ts) {
        if (penult_ts) suppress(logits, ts_begin, n_vocab, n_vocab);
        else suppress(logits, 0, std::min(eot, n_vocab), n_vocab);
      }
    }
  } else if (last_ts) {
    suppress(logits, ts_begin, n_vocab, n_vocab);
  }
  for (size_t i = n; i-- > 0;) {
    if (!is_ts(ids[i], ts_begin, n_vocab)) continue;
    int64_t limit = (last_ts && !penult_ts) ? ids[i] : static_cast<int64_t>(ids[i]) + 1;
    limit = std::min<int64_t>(limit, n_vocab);
    suppress(logits, ts_begin, limit, n_vocab);
    break;
  }
  if (n == 0) {
    suppress(logits, 0, ts_begin, n_vocab);
    if (max_initial_index >= 0 && static_cast<int64_t>(ts_begin) + max_initial_index + 1 < n_vocab)
      suppress(logits, static_cast<int64_t>(ts_begin) + max_initial_index + 1, n_vocab, n_vocab);
  }
  if (ts_begin < n_vocab && ts_begin > 0) {
    const double L = log_sum_exp(logits + ts_begin, logits + n_vocab, 1.0, nullptr);
    float M = kNegInf;
    for (int32_t i = 0; i < ts_begin; ++i) M = std::max(M, logits[i]);
    if (L > M) suppress(logits, 0, ts_begin, n_vocab);
  }
}

std::string segment_text(const Tokenizer& tok, const std::vector<int32_t>& ids, size_t first, size_t end,
                         int32_t ts_begin, int32_t n_vocab) {
  std::vector<int32_t> text;
  for (size_t i = first; i < end && i < ids.size(); ++i)
    if (ids[i] >= 0 && ids[i] <= kLastTextId && !is_ts(ids[i], ts_begin, n_vocab)) text.push_back(ids[i]);
  if (text.empty()) return "";
  return trim(tok.decode(text));
}

SplitResult split_segments(const std::vector<int32_t>& ids, const Tokenizer& tok, int64_t S, int32_t F, bool want_ts,
                           int32_t ts_begin, int32_t n_vocab) {
  SplitResult out;
  out.seek_advance = F;
  const size_t n = ids.size();
  auto ts = [&](size_t i) { return is_ts(ids[i], ts_begin, n_vocab); };
  std::vector<size_t> bounds;
  for (size_t i = 0; n >= 2 && i + 1 < n; ++i)
    if (ts(i) && ts(i + 1)) bounds.push_back(i + 1);
  const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);
  if (!bounds.empty()) {
    if (single_ending) bounds.push_back(n);
    else bounds.back() += 1;
    size_t f = 0;
    for (size_t b = 0; b < bounds.size(); ++b) {
      const size_t g = bounds[b];
      const bool last = b + 1 == bounds.size();
      if (f < g && f < n && ts(f)) {
        const size_t e = (last && !single_ending) ? g - 2 : g - 1;
        if (g >= 2 && e >= f && e < n && ts(e)) {
          if (want_ts) {
            std::string text = segment_text(tok, ids, f, g, ts_begin, n_vocab);
            if (!text.empty()) {
              Segment s;
              s.text = std::move(text);
              s.start_ms = S + static_cast<int64_t>(ids[f] - ts_begin) * 20;
              s.end_ms = ids[e] < ids[f] ? s.start_ms : S + static_cast<int64_t>(ids[e] - ts_begin) * 20;
              out.segments.push_back(std::move(s));
            }
          }
          out.id_lists.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(f),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(g, n)));
        }
      }
      f = g;
    }
    if (!single_ending) {
      const size_t g = bounds.back();
      if (g > 1 && g - 2 < n && ts(g - 2)) out.seek_advance = 2 * (ids[g - 2] - ts_begin);
    }
    return out;
  }
  if (n > 0) {
    int64_t d = F / 2;
    for (size_t i = n; i-- > 0;)
      if (ts(i) && ids[i] != ts_begin) {
        d = ids[i] - ts_begin;
        break;
      }
    if (want_ts) {
      std::string text = segment_text(tok, ids, 0, n, ts_begin, n_vocab);
      if (!text.empty()) {
        Segment s;
        s.text = std::move(text);
        s.start_ms = S;
        s.end_ms = S + d * 20;
        out.segments.push_back(std::move(s));
      }
    }
    out.id_lists.push_back(ids);
  }
  return out;
}

std::string render_raw_text(const Tokenizer& tok, const std::vector<int32_t>& ids, int32_t ts_begin) {
  std::string out;
  std::vector<int32_t> pending;
  char buf[24];
  for (int32_t id : ids) {
    if (id < ts_begin) {
      pending.push_back(id);
      continue;
    }
    out += tok.decode(pending);
    pending.clear();
    std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - ts_begin) * 0.02);
    out += buf;
  }
  out += tok.decode(pending);
  return out;
}

}  // namespace transcribe::whisper
