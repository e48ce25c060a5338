// What a Q8_0 load of either moonshine family holds in the product kernel's layout: each
// encoder layer's products (the second feed-forward product's in the layout of its GELU's
// offset form) and the decoder's cross projections; the token steps' products stay plain.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/encdec/moonshine/moonshine.hpp"
#include "engine/native/transducer/model_harness.hpp"

namespace bf::testing {

inline void expect_weights_held_as_loaded(const std::vector<transcribe::moonshine::EncoderBlock>& enc,
                                          const std::vector<transcribe::moonshine::DecoderBlock>& dec) {
  for (const auto& l : enc) {
    for (const ggml_tensor* t : {l.q, l.k, l.v, l.out, l.fc1})
      EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
    EXPECT_EQ(transcribe::q8_0_layout(l.fc2), held_layout(true)) << l.fc2->name;
  }
  for (const auto& l : dec) {
    for (const ggml_tensor* t : {l.cross_k, l.cross_v}) EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
    for (const ggml_tensor* t : {l.self_q, l.self_out, l.cross_q, l.fc1, l.fc2})
      EXPECT_EQ(transcribe::q8_0_layout(t), transcribe::Q8_0Layout::plain) << t->name;
  }
}

}  // namespace bf::testing
