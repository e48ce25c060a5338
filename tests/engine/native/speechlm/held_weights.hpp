// Whether a speech language model holds its file's weights once: the weight buffers (with the
// packed feed-forward pairs) take no more than the file's tensors, and each layer's packed
// gate and up is the pair as loaded, not a copy beside it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include <ggml-backend.h>

#include "engine/native/blocks/causal_lm.hpp"
#include "engine/native/core/backend.hpp"
#include "tools/model_fixture/model_fixture.hpp"

namespace bf::testing {

inline size_t stored_tensor_bytes(const bf::fixtures::TensorSet& fx) {
  size_t bytes = 0;
  for (const auto& t : fx.tensors)
    bytes += ggml_row_size(t.type, t.ne[0]) * static_cast<size_t>(bf::fixtures::element_count(t.ne) / t.ne[0]);
  return bytes;
}

inline void expect_weights_held_once(const bf::fixtures::TensorSet& fx, const transcribe::WeightStore& weights,
                                     const transcribe::causal_lm::PackedWeights& packed) {
  size_t held = 0;
  for (ggml_backend_buffer_t b : weights.buffers) held += ggml_backend_buffer_get_size(b);
  if (weights.read_once != nullptr) held += ggml_backend_buffer_get_size(weights.read_once);
  if (packed.buffer != nullptr) held += ggml_backend_buffer_get_size(packed.buffer);
  EXPECT_EQ(packed.buffer, nullptr) << "the gate and up pairs were copied";
  size_t gate_up = 0;
  for (const auto& t : fx.tensors)
    if (t.name.ends_with("ffn.gate.weight") || t.name.ends_with("ffn.up.weight"))
      gate_up += ggml_row_size(t.type, t.ne[0]) * static_cast<size_t>(bf::fixtures::element_count(t.ne) / t.ne[0]);
  // Room for aligning each tensor, far below the gate and up bytes.
  const size_t slack = 64 * fx.tensors.size() + 4096;
  ASSERT_LT(slack, gate_up);
  EXPECT_LE(held, stored_tensor_bytes(fx) + slack) << "gate and up " << gate_up;
}

inline void expect_packed_in_place(ggml_tensor* gate, ggml_tensor* up, ggml_tensor* gate_up) {
  ASSERT_NE(gate_up, nullptr);
  EXPECT_EQ(gate_up->data, gate->data);
  EXPECT_EQ(static_cast<const char*>(up->data), static_cast<const char*>(gate->data) + ggml_nbytes(gate));
  EXPECT_EQ(ggml_nbytes(gate_up), ggml_nbytes(gate) + ggml_nbytes(up));
}

}  // namespace bf::testing
