// What the batched-run tests of the chat decoder families share: clips of different lengths,
// the same clips run one at a time, the batch through the model's run_batch slot, and the
// context each clip's prompt needs (read from the single run's refusal at a tiny context).
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/native/core/model.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace bf::testing {

struct Outcome {
  transcribe_status status = 0;
  std::string text;
  int64_t end_ms = -1;  // -1: no segment
};

inline SessionPtr chat_session(transcribe_model* m, int32_t n_ctx = 0) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_precision = TRANSCRIBE_KV_F32;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), 0);
  return SessionPtr(s);
}

// A null clip stands for a null buffer.
struct Batch {
  std::vector<std::vector<float>> clips;
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  explicit Batch(std::vector<std::vector<float>> c) : clips(std::move(c)) {
    for (const auto& clip : clips) {
      ptrs.push_back(clip.empty() ? nullptr : clip.data());
      counts.push_back(static_cast<int32_t>(clip.size()));
    }
  }
  int32_t n() const { return static_cast<int32_t>(clips.size()); }
};

inline Outcome outcome_of(const transcribe::ResultSet& r, transcribe_status st) {
  Outcome o;
  o.status = st;
  o.text = r.full_text;
  if (!r.segments.empty()) o.end_ms = r.segments.front().end_ms;
  return o;
}

// Each clip through transcribe_run on one session; a null clip is what run_batch gives one.
inline std::vector<Outcome> run_singly(transcribe_session* s, const Batch& b, const transcribe_run_params& rp) {
  std::vector<Outcome> out;
  for (int32_t i = 0; i < b.n(); ++i) {
    if (b.ptrs[static_cast<size_t>(i)] == nullptr) {
      out.push_back(Outcome{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", -1});
      continue;
    }
    const transcribe_status st = transcribe_run(s, b.ptrs[static_cast<size_t>(i)], b.counts[static_cast<size_t>(i)], &rp);
    out.push_back(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ? outcome_of(s->result, st) : Outcome{st, "", -1});
  }
  return out;
}

inline std::vector<Outcome> batch_outcomes(const transcribe_session* s) {
  std::vector<Outcome> out;
  for (const auto& r : s->batch_results) out.push_back(outcome_of(r.result, r.status));
  return out;
}

inline void expect_same(const std::vector<Outcome>& got, const std::vector<Outcome>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("utterance " + std::to_string(i));
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].end_ms, want[i].end_ms);
  }
}

// Positions each clip's prompt needs with the output reserve: a run at a 257-position context
// refuses with "... (need N). ..." (0 for a null clip).
inline std::vector<int> needed_positions(transcribe_model* m, const Batch& b) {
  SessionPtr s = chat_session(m, 257);
  auto rp = run_params();
  std::vector<int> need;
  for (int32_t i = 0; i < b.n(); ++i) {
    if (b.ptrs[static_cast<size_t>(i)] == nullptr) {
      need.push_back(0);
      continue;
    }
    PlogCapture log;
    EXPECT_EQ(transcribe_run(s.get(), b.ptrs[static_cast<size_t>(i)], b.counts[static_cast<size_t>(i)], &rp),
              TRANSCRIBE_ERR_INPUT_TOO_LONG);
    std::smatch g;
    const std::string line = log.errors().empty() ? "" : log.errors().back();
    EXPECT_TRUE(std::regex_search(line, g, std::regex(R"(\(need (\d+)\))"))) << line;
    need.push_back(g.empty() ? 0 : std::stoi(g[1]));
  }
  return need;
}

// An abort hook that asks to stop from its `fire_at`-th call on.
struct AbortAt {
  int fire_at = 0;
  int calls = 0;
  static bool hook(void* user) {
    auto* a = static_cast<AbortAt*>(user);
    return ++a->calls >= a->fire_at;
  }
};

}  // namespace bf::testing
