// A fixture's tensors as a ggml context with data, for binding and head tests that need no
// file or backend.
#pragma once

#include <cstring>
#include <functional>

#include <ggml.h>

#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::testing {

class FixtureContext {
 public:
  // `keep` may drop tensors; `reshape` may change a tensor's type or shape before creation.
  // With `q8_0`, Q8_0 tensors stay Q8_0 (their values are Q8_0 values, so they quantise back
  // to themselves).
  explicit FixtureContext(const bf::fixtures::ParakeetFixture& fx,
                          const std::function<bool(const std::string&)>& keep = {},
                          const std::function<void(bf::fixtures::FixtureTensor&)>& reshape = {}, bool q8_0 = false) {
    size_t bytes = 0;
    for (const auto& t : fx.tensors) bytes += t.values.size() * sizeof(float) + 512;
    ggml_init_params ip{bytes + ggml_tensor_overhead() * (fx.tensors.size() + 1), nullptr, false};
    ctx_ = ggml_init(ip);
    for (bf::fixtures::FixtureTensor t : fx.tensors) {
      if (keep && !keep(t.name)) continue;
      if (reshape) reshape(t);
      int64_t ne[4] = {1, 1, 1, 1};
      for (size_t k = 0; k < t.ne.size(); ++k) ne[k] = t.ne[k];
      // Values stay F32 in memory unless the type was changed for the test.
      ggml_type type = t.type == GGML_TYPE_F32 || t.type == GGML_TYPE_F16 || (q8_0 && t.type == GGML_TYPE_Q8_0)
                           ? t.type
                           : GGML_TYPE_F32;
      ggml_tensor* g = ggml_new_tensor(ctx_, type, static_cast<int>(t.ne.size()), ne);
      ggml_set_name(g, t.name.c_str());
      const int64_t n = ggml_nelements(g);
      if (type == GGML_TYPE_F32) {
        std::memcpy(g->data, t.values.data(), sizeof(float) * std::min<size_t>(t.values.size(), n));
      } else if (type == GGML_TYPE_Q8_0) {
        ggml_quantize_chunk(type, t.values.data(), g->data, 0, n / ne[0], ne[0], nullptr);
      } else {
        ggml_fp32_to_fp16_row(t.values.data(), static_cast<ggml_fp16_t*>(g->data), std::min<int64_t>(n, t.values.size()));
      }
    }
  }
  ~FixtureContext() { ggml_free(ctx_); }
  FixtureContext(const FixtureContext&) = delete;
  FixtureContext& operator=(const FixtureContext&) = delete;
  ggml_context* get() const { return ctx_; }

 private:
  ggml_context* ctx_ = nullptr;
};

}  // namespace bf::testing
