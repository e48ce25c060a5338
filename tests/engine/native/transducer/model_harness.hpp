// Writes a fixture model to a temporary file, loads it through the engine's C interface and
// makes clips: synthetic signals and real speech from Debian's pocketsphinx test data.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include "engine/native/blocks/q8_0_product.hpp"

#include "engine/native/transducer/parakeet.hpp"
#include "fixtures/remove_at_exit.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "transcribe.h"

namespace bf::testing {

struct ModelDeleter {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionDeleter {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionDeleter>;

inline std::string temp_model_path(const std::string& stem) {
  auto dir = std::filesystem::temp_directory_path() / ("bf_parakeet_" + std::to_string(::getpid()));
  if (std::filesystem::create_directories(dir)) bf::test::remove_at_exit(dir);
  return (dir / (stem + ".gguf")).string();
}

// Loads a written model file on the CPU backend.
inline ModelPtr load_model_file(const std::string& path, transcribe_status* status = nullptr) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  transcribe_status st = transcribe_model_load_file(path.c_str(), &lp, &m);
  if (status != nullptr) *status = st;
  return ModelPtr(m);
}

inline ModelPtr load_fixture(const bf::fixtures::ParakeetFixture& fx, const std::string& stem,
                             transcribe_status* status = nullptr,
                             const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::parakeet::register_parakeet_arch();
  const std::string path = temp_model_path(stem);
  EXPECT_TRUE(bf::fixtures::write_parakeet_gguf(fx, path, edit));
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  transcribe_status st = transcribe_model_load_file(path.c_str(), &lp, &m);
  if (status != nullptr) *status = st;
  std::filesystem::remove(path);
  return ModelPtr(m);
}

inline SessionPtr new_session(transcribe_model* m, int threads = 2) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(m, &sp, &s), 0);
  return SessionPtr(s);
}

// Tones, a chirp and noise: deterministic, speech-like in its spread over the mel bands.
inline std::vector<float> synthetic_clip(int n_samples, unsigned seed) {
  std::vector<float> x(static_cast<size_t>(n_samples));
  std::uint32_t z = seed * 2654435761u + 1;
  for (int i = 0; i < n_samples; ++i) {
    const double t = i / 16000.0;
    z = z * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(z >> 8) / 16777216.0 - 0.5) * 0.05;
    const double f = 200.0 + 1800.0 * t + 300.0 * seed;
    x[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * t) * (0.6 + 0.4 * std::sin(7.0 * t)) +
                                                   0.15 * std::sin(2 * M_PI * 3100.0 * t) + noise);
  }
  return x;
}

// 16 kHz 16-bit speech, "go forward ten meters", cut to at most `max_samples`.
inline std::vector<float> speech_clip(size_t max_samples) {
  std::vector<float> out;
  FILE* f = std::fopen("/usr/share/pocketsphinx/test/data/goforward.raw", "rb");
  if (f == nullptr) return out;
  std::int16_t v = 0;
  while (out.size() < max_samples && std::fread(&v, sizeof v, 1, f) == 1) out.push_back(v / 32768.0f);
  std::fclose(f);
  return out;
}

// The layout a Q8_0 product weight is held in from load on this machine: VNNI's, or on AVX2 the
// one of the form its input takes (unsigned bytes for a ReLU's or a SiLU's results); plain
// without either kernel.
inline transcribe::Q8_0Layout held_layout(bool unsigned_input) {
  using transcribe::Q8_0Layout;
  const auto kernel = transcribe::q8_0_best_kernel();
  return kernel == transcribe::Q8_0Kernel::avx512_vnni ? Q8_0Layout::regrouped
         : kernel == transcribe::Q8_0Kernel::none     ? Q8_0Layout::plain
         : unsigned_input                             ? Q8_0Layout::regrouped_avx2_unsigned
                                                      : Q8_0Layout::regrouped_avx2;
}

inline transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

// The nodes of the graphs `run` computes on `sched` that hand a weight of `type` (Q8_0 for
// q8_0_readers), other than those in `skip`, to ggml's own product (MUL_MAT), and all the nodes
// that read one: the engine's own products take every such weight they can run on this CPU.
struct WeightReaders {
  int ggml_products = 0;
  int all = 0;
};
inline WeightReaders weight_readers(ggml_backend_sched_t sched, ggml_type type, const std::function<void()>& run,
                                  const std::set<const ggml_tensor*>& skip = {}) {
  struct Seen {
    ggml_type type;
    const std::set<const ggml_tensor*>* skip;
    WeightReaders counts;
  } seen{type, &skip, {}};
  ggml_backend_sched_set_eval_callback(
      sched,
      [](ggml_tensor* t, bool ask, void* user) {
        auto& s = *static_cast<Seen*>(user);
        if (!ask) return true;
        for (const ggml_tensor* src : t->src)
          if (src != nullptr && src->type == s.type && !s.skip->count(src)) {
            ++s.counts.all;
            if (t->op == GGML_OP_MUL_MAT) ++s.counts.ggml_products;
            break;
          }
        return false;  // nothing to look at: the graph runs whole
      },
      &seen);
  run();
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  return seen.counts;
}
inline WeightReaders q8_0_readers(ggml_backend_sched_t sched, const std::function<void()>& run) {
  return weight_readers(sched, GGML_TYPE_Q8_0, run);
}

// The im2col steps a run of `sched` takes whose kernel, as stored or a copy cast from it, is one
// of `kernels`.
inline int im2col_steps_of(ggml_backend_sched_t sched, const std::set<const ggml_tensor*>& kernels,
                           const std::function<void()>& run) {
  struct Seen {
    const std::set<const ggml_tensor*>* kernels;
    int steps = 0;
  } seen{&kernels};
  ggml_backend_sched_set_eval_callback(
      sched,
      [](ggml_tensor* t, bool ask, void* user) {
        auto& s = *static_cast<Seen*>(user);
        if (!ask || t->op != GGML_OP_IM2COL) return false;
        const ggml_tensor* k = t->src[0];
        while (k != nullptr && !s.kernels->count(k) && k->op != GGML_OP_NONE) k = k->src[0];
        if (k != nullptr && s.kernels->count(k)) ++s.steps;
        return false;
      },
      &seen);
  run();
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  return seen.steps;
}

// Runs `run` twice (the first makes the session's scheduler, `sched`) and expects the second to
// hand ggml's product none of the many Q8_0 weights it reads.
inline void expect_q8_0_weights_in_own_products(ggml_backend_sched_t& sched, const std::function<void()>& run) {
  run();
  ASSERT_NE(sched, nullptr);
  const WeightReaders seen = q8_0_readers(sched, run);
  EXPECT_GT(seen.all, 10);
  EXPECT_EQ(seen.ggml_products, 0);
}

}  // namespace bf::testing
