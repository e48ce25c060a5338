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

// A reference decoding whose every choice leads by less than this could flip on rounding.
inline constexpr double kMinLead = 2e-3;

}  // namespace bf::testing
