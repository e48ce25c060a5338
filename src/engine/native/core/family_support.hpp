// Small pieces every native family's loader uses: the weight-type sets, a tensor binder over
// get_tensor_checked, a key reader that stops at the first failure, the load-failure logger,
// the guards against damaged layer counts, and the load entry and backend set-up they share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <ggml-backend.h>
#include <gguf.h>

#include "engine/native/core/backend.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "ggml.h"
#include "transcribe.h"

struct transcribe_arch_ops;
struct transcribe_model;

namespace transcribe::family {

inline constexpr ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
inline constexpr ggml_type kF32[] = {GGML_TYPE_F32};
inline constexpr ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};

// The repacking CPU buffers (AMX and the like) gave wrong products for these families' small
// quantised matrices in the tests; every weight stays in the plain buffer.
inline bool plain_buffers(const ggml_tensor*) { return false; }

// A file of n layers holds at least n tensors: a damaged layer count must not size huge tables.
inline int32_t layers_within(ggml_context* ctx, int32_t n) {
  int64_t count = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++count;
  return static_cast<int32_t>(std::min<int64_t>(std::max(n, 0), count + 1));
}

inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs the message at error level and gives the load-failure status.
inline transcribe_status fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline transcribe_status fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(TRANSCRIBE_LOG_ERROR, fmt, ap);
  va_end(ap);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The arch's load entry over a family's `load_into(Model&)`: the model, with its load time, is
// handed out only when every step passed; a failed step's partial model is freed here.
template <class Model, class LoadInto>
transcribe_status load_model(const transcribe_arch_ops* ops, transcribe_model** out, LoadInto&& load_into) {
  const std::int64_t t0 = now_us();
  auto m = std::make_unique<Model>();
  m->ops = ops;
  if (transcribe_status st = load_into(*m)) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// The backends the caller asked for (none given: the default) and the file's weights on them,
// every weight in the plain buffer; `bind` checks the weights before their buffer is
// allocated; `held_type` widens tensors while they upload; `read_once` tensors go to the
// store's read-once buffer, for the model to copy and then drop.
template <class Model>
transcribe_status load_backends_and_weights(Model& m, const char* path, const transcribe_model_load_params* params,
                                            const char* tag, const WeightBinder& bind,
                                            const HeldType& held_type = {},
                                            const MatmulWeightPredicate& read_once = {}) {
  if (transcribe_status st = select_model_backend(params ? params->backend : 0,
                                                  params ? static_cast<ggml_backend_dev_t>(params->device) : nullptr,
                                                  tag, &m.backends))
    return st;
  m.primary_backend = m.backends.primary;
  m.backend_name = backend_kind_name(m.backends.primary_kind);
  return load_weights(path, m.backends, tag, &m.weights, &plain_buffers, held_type, read_once, {}, bind);
}

// Binds weights by name with type and shape checks; after the first failure it binds nothing.
struct Binder {
  ggml_context* ctx;
  const char* tag;
  bool ok = true;
  template <size_t N>
  ggml_tensor* get(const std::string& name, const ggml_type (&types)[N], std::initializer_list<int64_t> ne) {
    if (!ok) return nullptr;
    ggml_tensor* t = get_tensor_checked(ctx, name.c_str(), types, N, ne.begin(), ne.size(), tag);
    ok = t != nullptr;
    return t;
  }
};

// Reads required keys; after the first failure it reads nothing and keeps that status.
struct KeyReader {
  const gguf_context* g;
  const char* tag;
  transcribe_status st = TRANSCRIBE_OK;
  void u32(const char* key, int32_t& out) {
    if (st) return;
    uint32_t v = 0;
    st = gguf_require_u32(g, key, tag, &v);
    out = static_cast<int32_t>(v);  // above INT32_MAX reads negative and fails the checks
  }
  void str(const char* key, std::string& out) {
    if (!st) st = gguf_require_string(g, key, tag, &out);
  }
  void f32(const char* key, float& out) {
    if (!st) st = gguf_require_f32(g, key, tag, &out);
  }
  void flag(const char* key, bool def, bool& out) {
    if (!st) st = gguf_get_bool_or(g, key, tag, def, &out);
  }
};

// One encoder run's graph memory: a fresh no-alloc context in `slot` (the old one freed), the
// scheduler made on first use, and the graph allocated on it. Each step logs its own text when it
// fails; the status is 7 (out of memory) then.
struct GraphStep {
  const char* context_failure;
  const char* scheduler_failure;
  const char* allocation_failure;
};
inline transcribe_status new_compute_context(ggml_context*& slot, size_t bytes, const GraphStep& texts) {
  if (slot != nullptr) ggml_free(slot);
  ggml_init_params ip{bytes, nullptr, true};
  slot = ggml_init(ip);
  if (slot != nullptr) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", texts.context_failure);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}
inline transcribe_status allocate_graph(ggml_backend_sched_t& sched, const BackendSelection& backends,
                                        ggml_cgraph* graph, const GraphStep& texts) {
  if (!ensure_scheduler(sched, backends, texts.scheduler_failure)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_sched_reset(sched);
  if (ggml_backend_sched_alloc_graph(sched, graph)) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", texts.allocation_failure);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::family
