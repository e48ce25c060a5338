// Small graph-building helpers shared by every block builder of the engine.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// Names the tensor (when there is one) and hands it back, so builders can name inline.
ggml_tensor* set_tensor_name(ggml_tensor* t, const char* name);

// w · x, asking for F32 accumulation when the weight is F16.
ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Whether the CPU runs AVX2 with FMA and F16C, what our own 8-float steps take (false off x86).
bool cpu_has_avx2_fma_f16c();

// Whether t (a weight; a view counts as its base) sits in a buffer of the CPU device, the
// plain one or an extra type such as a repacking one: a graph over it runs on the CPU.
bool held_on_cpu(const ggml_tensor* t);

// Whether t (a view counts as its base) sits in the plain CPU buffer, in ggml's own layout: the
// buffers our own steps read their weights from directly.
bool in_plain_cpu_buffer(const ggml_tensor* t);

// Whether t is n contiguous F32 values (a bias, a norm's weight, a per-channel scale), the
// form our own CPU steps read as a plain float array.
bool f32_vector_of(const ggml_tensor* t, int64_t n);

// Whether t's columns are F32 rows one stride apart over all its outer dimensions, as our own
// products read their inputs and residuals.
bool equally_spaced_columns(const ggml_tensor* t);

// Whether `residual` can be added to the product of w and x as it is stored: F32, the
// product's shape, equally spaced columns.
bool residual_fits(const ggml_tensor* residual, const ggml_tensor* w, const ggml_tensor* x);

// x + b when b is present.
ggml_tensor* add_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b);

// NORM over the first dimension with eps 1e-5, times w, plus b when present.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// softmax(scale · kᵀq (+ score_mask)) · v per head: q, k, v [dk, T, H, B] F32, the result
// [dk, H, T, B], contiguous. Unmasked with B == 1 it is plain_attention's one step where that
// runs. Otherwise, without a score mask the keys and values are padded with zeros to a multiple
// of 16 and the padded keys masked out of the softmax, so that the products take ggml's fast
// float path (whole groups of rows); their probabilities are zero and nothing else changes.
ggml_tensor* scaled_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                              ggml_tensor* score_mask);

// The tasks of one step of our own, handed out one at a time to whichever of the step's parts
// asks next, in place of a fixed share per part: on a busy machine a thread taken off its CPU
// then holds the step back only for the task it is in. Every part of the step makes one of
// these for the step (each part is run once, on whichever threads); the first takes a
// counter for it, and the last to finish leaves the counter ready for the next step.
class SharedTasks {
 public:
  SharedTasks(const ggml_tensor* step, int parts);
  ~SharedTasks();
  SharedTasks(const SharedTasks&) = delete;
  SharedTasks& operator=(const SharedTasks&) = delete;
  // The next task not yet taken (counting from 0): past the last, the step's work is taken.
  int64_t next();

 private:
  struct Counter;
  Counter* counter_;
  int parts_;
};

// A tensor of the given shape filled with a constant (FILL over a fresh leaf).
ggml_tensor* filled(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2,
                    int64_t ne3);

// The switch helpers: a variable counts as set when present, non-empty and not starting
// with '0'. env_switch gives true when on_var is set, else the default unless off_var is set.
bool env_switch(const char* on_var, const char* off_var, bool default_value);
// Direct pointwise convolutions win everywhere but on Vulkan devices.
bool use_direct_pointwise_conv(const char* device_description);

}  // namespace transcribe
