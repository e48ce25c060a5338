#include "engine/native/blocks/step_stores.hpp"

#include <cmath>
#include <cstring>

#include "engine/native/blocks/graph_util.hpp"

namespace transcribe {
namespace {

// Past ggml_custom_op_params, which ggml keeps at the front of op_params.
constexpr int kScaleParam = 11;
constexpr int kPartsParam = 12;
constexpr int kEpsParam = 13;
constexpr int kFlagsParam = 14;
constexpr int kResidual = 1, kNormed = 2, kRescaled = 4;
constexpr int kMaxSources = GGML_MAX_SRC;

}  // namespace

void rms_norm_column(const float* x, int64_t k, float eps, const float* w, const float* s, float* y) {
  double sum = 0.0;
  for (int64_t i = 0; i < k; ++i) sum += static_cast<double>(x[i] * x[i]);
  const float mean = static_cast<float>(sum / static_cast<double>(k));
  const float scale = 1.0f / std::sqrt(mean + eps);
  for (int64_t i = 0; i < k; ++i) y[i] = x[i] * scale * w[i];
  if (s != nullptr)
    for (int64_t i = 0; i < k; ++i) y[i] *= s[i];
}

StepSources step_sources(const ggml_tensor* dst) {
  StepSources s;
  s.parts = dst->op_params[kPartsParam];
  const int flags = dst->op_params[kFlagsParam];
  int at = s.parts;
  s.x = dst->src[at++];
  if ((flags & kResidual) != 0) s.residual = dst->src[at++];
  if ((flags & kNormed) != 0) s.norm = dst->src[at++];
  if ((flags & kRescaled) != 0) s.rescale = dst->src[at++];
  std::memcpy(&s.scale, &dst->op_params[kScaleParam], sizeof(float));
  std::memcpy(&s.eps, &dst->op_params[kEpsParam], sizeof(float));
  return s;
}

ggml_tensor* build_stacked_step(ggml_context* ctx, const StepLimits& limits, std::initializer_list<ggml_tensor*> weights,
                                ggml_tensor* x, ggml_tensor* residual, float scale, ggml_tensor* norm, float eps,
                                ggml_tensor* rescale, ggml_custom_op_t op) {
  if (weights.size() < 1 || weights.size() > static_cast<size_t>(limits.parts) ||
      weights.size() + 4 >= static_cast<size_t>(kMaxSources))
    return nullptr;
  const int64_t columns = x->ne[1] * x->ne[2] * x->ne[3];
  if (x->type != GGML_TYPE_F32 || x->ne[0] <= 0 || !equally_spaced_columns(x) || columns < 1 ||
      columns > limits.columns)
    return nullptr;
  for (ggml_tensor* w : weights)
    if (!limits.weight_fits(w, x->ne[0])) return nullptr;
  if (norm != nullptr && !f32_vector_of(norm, x->ne[0])) return nullptr;
  if (rescale != nullptr && (norm == nullptr || !f32_vector_of(rescale, x->ne[0]))) return nullptr;
  int64_t rows = 0;
  ggml_tensor* args[kMaxSources];
  int n = 0;
  for (ggml_tensor* w : weights) {
    args[n++] = w;
    rows += w->ne[1];
  }
  args[n++] = x;
  if (residual != nullptr) args[n++] = residual;
  if (norm != nullptr) args[n++] = norm;
  if (rescale != nullptr) args[n++] = rescale;
  ggml_tensor* y =
      ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], x->ne[2], x->ne[3], args, n, op, GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&y->op_params[kScaleParam], &scale, sizeof(float));
  std::memcpy(&y->op_params[kEpsParam], &eps, sizeof(float));
  y->op_params[kPartsParam] = static_cast<int32_t>(weights.size());
  y->op_params[kFlagsParam] =
      (residual != nullptr ? kResidual : 0) | (norm != nullptr ? kNormed : 0) | (rescale != nullptr ? kRescaled : 0);
  return y;
}

ggml_tensor* stacked_step_part(ggml_context* ctx, ggml_tensor* products, int i) {
  const int n = products->op_params[kPartsParam];
  if (i < 0 || i >= n) return nullptr;
  const ggml_tensor* x = products->src[n];
  size_t offset = 0;
  for (int j = 0; j < i; ++j) offset += static_cast<size_t>(products->src[j]->ne[1]) * sizeof(float);
  const int64_t R = products->src[i]->ne[1];
  const size_t cols = static_cast<size_t>(x->ne[1] * x->ne[2] * x->ne[3]);
  return ggml_view_4d(ctx, products, R, x->ne[1], x->ne[2], x->ne[3], R * sizeof(float),
                      static_cast<size_t>(R * x->ne[1]) * sizeof(float),
                      static_cast<size_t>(R * x->ne[1] * x->ne[2]) * sizeof(float), offset * cols);
}

}  // namespace transcribe
