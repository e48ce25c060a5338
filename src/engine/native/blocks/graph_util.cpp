#include "engine/native/blocks/graph_util.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <ggml-backend.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/plain_attention.hpp"
#include "engine/native/blocks/q8_0_product.hpp"

namespace transcribe {
namespace {
bool var_set(const char* name) {
  if (name == nullptr) return false;
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}
}  // namespace

ggml_tensor* set_tensor_name(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  // ggml reads Q8_0 weights as plain rows.
  if (q8_0_is_regrouped(w)) GGML_ABORT("%s: a regrouped Q8_0 weight reached ggml's product", ggml_get_name(w));
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* scaled_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                              ggml_tensor* score_mask) {
  const int64_t dk = q->ne[0], T = k->ne[1], Tq = q->ne[1], H = q->ne[2], B = q->ne[3];
  // One step of our own where it fits: ggml's steps per head wait at a barrier each.
  if (score_mask == nullptr && B == 1)
    if (ggml_tensor* out = plain_attention(ctx, q, k, v, scale)) return out;
  const int64_t Tk = score_mask == nullptr ? (T + 15) / 16 * 16 : T;
  ggml_tensor* key_mask = nullptr;
  if (Tk != T) {
    k = ggml_pad(ctx, k, 0, static_cast<int>(Tk - T), 0, 0);
    v = ggml_pad(ctx, v, 0, static_cast<int>(Tk - T), 0, 0);
    ggml_tensor* beyond = ggml_step(ctx, ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(Tk), 1.0f), 1.0f,
                                                         0.5f - static_cast<float>(T)));
    key_mask = ggml_repeat(ctx, ggml_scale(ctx, beyond, -1e30f), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Tk, Tq));
  }
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, dk, H, B]
  // Our own float product sums a head's small dot products in registers where ggml's spends
  // most of its time gathering them: one head at a time, the heads' results side by side.
  if (score_mask == nullptr && B == 1 && dk % 16 == 0 && float_product_available()) {
    std::vector<ggml_tensor*> heads;
    for (int64_t h = 0; h < H; ++h) {
      ggml_tensor* kh = ggml_view_2d(ctx, k, dk, Tk, k->nb[1], h * k->nb[2]);
      ggml_tensor* qh = ggml_view_2d(ctx, q, dk, Tq, q->nb[1], h * q->nb[2]);
      ggml_tensor* vh = ggml_view_2d(ctx, vt, Tk, dk, vt->nb[1], h * vt->nb[2]);
      ggml_tensor* s = float_weight_product(ctx, kh, qh, nullptr);
      ggml_tensor* p = s != nullptr ? ggml_soft_max_ext(ctx, s, key_mask, scale, 0.0f) : nullptr;
      ggml_tensor* o = p != nullptr ? float_weight_product(ctx, vh, p, nullptr) : nullptr;  // [dk, T_q]
      if (o == nullptr) {
        heads.clear();
        break;
      }
      heads.push_back(o);
    }
    // Pairwise joins along the channels: [dk · H, T_q], head h at rows h · dk.
    while (heads.size() > 1) {
      std::vector<ggml_tensor*> next;
      for (size_t i = 0; i + 1 < heads.size(); i += 2) next.push_back(ggml_concat(ctx, heads[i], heads[i + 1], 0));
      if (heads.size() % 2 == 1) next.push_back(heads.back());
      heads = std::move(next);
    }
    if (!heads.empty()) return ggml_reshape_4d(ctx, heads[0], dk, H, Tq, 1);
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
  if (score_mask != nullptr) scores = ggml_add(ctx, scores, score_mask);
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, key_mask, scale, 0.0f);
  ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                // [dk, T_q, H, B]
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));      // [dk, H, T_q, B]
}

bool cpu_has_avx2_fma_f16c() {
#if defined(__x86_64__)
  // F16C from CPUID leaf 1 itself: not every compiler's feature check knows its name.
  static const bool ok = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return ok;
#else
  return false;
#endif
}

bool held_on_cpu(const ggml_tensor* t) {
  const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
  if (base->buffer == nullptr) return false;
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) return false;
  // The plain CPU buffer type names no device of its own.
  ggml_backend_buffer_type_t type = ggml_backend_buffer_get_type(base->buffer);
  return type == ggml_backend_dev_buffer_type(cpu) || ggml_backend_buft_get_device(type) == cpu;
}

bool in_plain_cpu_buffer(const ggml_tensor* w) {
  const ggml_tensor* base = w->view_src != nullptr ? w->view_src : w;
  if (base->buffer == nullptr || !ggml_backend_buffer_is_host(base->buffer)) return false;
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  return cpu != nullptr && ggml_backend_buffer_get_type(base->buffer) == ggml_backend_dev_buffer_type(cpu);
}

bool f32_vector_of(const ggml_tensor* t, int64_t n) {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

bool equally_spaced_columns(const ggml_tensor* t) {
  return t->nb[0] == sizeof(float) && t->nb[2] == t->nb[1] * static_cast<size_t>(t->ne[1]) &&
         t->nb[3] == t->nb[2] * static_cast<size_t>(t->ne[2]);
}

bool residual_fits(const ggml_tensor* residual, const ggml_tensor* w, const ggml_tensor* x) {
  return residual->type == GGML_TYPE_F32 && residual->ne[0] == w->ne[1] && residual->ne[1] == x->ne[1] &&
         residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3] && equally_spaced_columns(residual);
}

ggml_tensor* add_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_norm(ctx, x, 1e-5f);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  return add_opt(ctx, y, b);
}

ggml_tensor* filled(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2,
                    int64_t ne3) {
  return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3), value);
}

bool env_switch(const char* on_var, const char* off_var, bool default_value) {
  if (var_set(on_var)) return true;
  return default_value && !var_set(off_var);
}

bool use_direct_pointwise_conv(const char* device_description) {
  if (var_set("TRANSCRIBE_CONV_DIRECT_PW")) return true;
  if (var_set("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
  return device_description == nullptr || std::strstr(device_description, "Vulkan") == nullptr;
}

struct alignas(64) SharedTasks::Counter {
  std::atomic<const void*> step{nullptr};
  std::atomic<int64_t> next{0};
  std::atomic<int> finished{0};
};

SharedTasks::SharedTasks(const ggml_tensor* step, int parts) : parts_(parts) {
  // 64 counters. Only steps running at the same time (graphs on other thread pools) can meet
  // in one; then this one waits for the other to end.
  static Counter table[64];
  Counter& c = table[(reinterpret_cast<uintptr_t>(step) >> 4) * 0x9E3779B97F4A7C15ull >> 58];
  for (int spins = 0;; ++spins) {
    const void* held = c.step.load(std::memory_order_acquire);
    if (held == step) break;
    if (held == nullptr) {
      if (c.step.compare_exchange_weak(held, step, std::memory_order_acq_rel)) break;
      continue;
    }
    if (spins > 1000) std::this_thread::yield();
  }
  counter_ = &c;
}

int64_t SharedTasks::next() { return counter_->next.fetch_add(1, std::memory_order_relaxed); }

SharedTasks::~SharedTasks() {
  // Every part has taken its last task before the last one finishes: none reads it again.
  if (counter_->finished.fetch_add(1, std::memory_order_acq_rel) == parts_ - 1) {
    counter_->next.store(0, std::memory_order_relaxed);
    counter_->finished.store(0, std::memory_order_relaxed);
    counter_->step.store(nullptr, std::memory_order_release);
  }
}

}  // namespace transcribe
