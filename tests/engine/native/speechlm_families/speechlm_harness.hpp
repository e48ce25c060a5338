// What the speech language-model tests share: sessions with a 32-bit key/value cache (so the
// engine's rounding stays far below the reference cases' margins), and the rescaling of the
// random embeddings that makes the audio steer the words.
#pragma once

#include <string>

#include "engine/native/transducer/model_harness.hpp"
#include "tools/model_fixture/model_fixture.hpp"

namespace bf::testing {

inline SessionPtr f32_kv_session(transcribe_model* m) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_precision = TRANSCRIBE_KV_F32;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), 0);
  return SessionPtr(s);
}

// Small rows let the layers, and so the audio, steer the output away from repeating its input;
// weaker byte rows make whole words win, a stronger end-of-stream row ends the text.
inline void steer_embeddings(bf::fixtures::TensorSet& fx, const std::string& name, size_t width, int eos) {
  auto* t = fx.find(name);
  if (t == nullptr) return;
  auto v = t->values;
  for (size_t r = 0; r < v.size() / width; ++r)
    for (size_t i = 0; i < width; ++i) v[r * width + i] *= r < 256 ? 0.1f : r == static_cast<size_t>(eos) ? 0.5f : 0.25f;
  fx.set(name, v);
}

// The model's context budget holds these numbers, and they agree with the longest audio the
// model advertises: the positions left after the prompt and the answer, one audio token each
// (within `slack_ms`, what the advertised figure's whole windows round away).
inline void expect_context_budget(const transcribe_model& m, int32_t context, int32_t prompt, double ms_per_token,
                                  int64_t kv_per_position, double slack_ms) {
  const transcribe::ContextBudget& b = m.context_budget;
  ASSERT_TRUE(b.present);
  EXPECT_EQ(b.context_tokens, context);
  EXPECT_EQ(b.prompt_allowance, prompt);
  EXPECT_EQ(b.output_reserve, 256);
  EXPECT_DOUBLE_EQ(b.ms_per_audio_token, ms_per_token);
  EXPECT_EQ(b.kv_elements_per_position, kv_per_position);
  ASSERT_GT(m.caps.max_audio_ms, 0u);
  const double room = (b.context_tokens - b.prompt_allowance - b.output_reserve) * b.ms_per_audio_token;
  EXPECT_LE(static_cast<double>(m.caps.max_audio_ms), room + 1e-6);
  EXPECT_GT(static_cast<double>(m.caps.max_audio_ms), room - slack_ms - 1.0);
}

// A reference decoding whose every choice leads by less than this could flip on rounding.
inline constexpr double kMinLead = 2e-3;

}  // namespace bf::testing
