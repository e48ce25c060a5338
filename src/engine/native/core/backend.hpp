// Compute backends on ggml: backend kinds and device classification, the choice of a model's
// primary backend and its ordered backend list for a load request, guarded teardown, weight
// upload from the GGUF file, float tensors read straight from the file, the TRANSCRIBE_*
// switches and the debug tensor dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

enum BackendKind : int32_t {
  kBackendUnknown = 0,
  kBackendCpu = 1,
  kBackendMetal = 2,
  kBackendVulkan = 3,
  kBackendCuda = 4,
  kBackendRocm = 5,
  kBackendSycl = 6,
  kBackendAccel = 7,
  kBackendGpu = 8,  // any GPU kind
};

const char* backend_kind_name(int32_t kind);
int32_t classify_backend_kind(enum ggml_backend_dev_type type, const char* registry_name);
int32_t device_backend_kind(ggml_backend_dev_t device);
bool device_registered(ggml_backend_dev_t device);

// Loads the backend libraries beside the running executable and registers them (once).
transcribe_status init_backends_once();

// A model's backends. Owns every backend in `backends` and frees them (guarded) when it goes.
struct BackendSelection {
  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kBackendUnknown;
  std::vector<ggml_backend_t> backends;  // scheduling order; the host CPU backend is last

  BackendSelection() = default;
  BackendSelection(const BackendSelection&) = delete;
  BackendSelection& operator=(const BackendSelection&) = delete;
  BackendSelection(BackendSelection&& other) noexcept { *this = std::move(other); }
  BackendSelection& operator=(BackendSelection&& other) noexcept;
  ~BackendSelection() { release(); }
  void release();
  ggml_backend_t cpu() const { return backends.empty() ? nullptr : backends.back(); }
};

// The scheduler a session computes its graphs with over the model's backends, made on first
// use; `failure` is logged when it cannot be made.
inline constexpr size_t kSchedulerGraphSize = 8192;
bool ensure_scheduler(ggml_backend_sched_t& sched, const BackendSelection& backends, const char* failure);

transcribe_status select_model_backend(int32_t request, ggml_backend_dev_t device, const char* log_name,
                                       BackendSelection* out);
ggml_backend_t init_best_gpu_backend(int32_t wanted_kind, const char* log_name, int32_t* out_kind);
void add_accel_backends(std::vector<ggml_backend_t>& list, const char* log_name);
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* log_name);

void guarded_backend_free(ggml_backend_t backend) noexcept;
void guarded_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void guarded_sched_free(ggml_backend_sched_t sched) noexcept;

// Run on each tensor by the thread that read it, as soon as its data is in: a rewrite of the
// weight (a layout of the product's own) made while the bytes are still in the caches, in
// place of a pass of its own over all weights after the load.
using LoadedTensorHook = std::function<void(ggml_tensor*)>;

// Copies every tensor of `tensors` (already allocated in backend buffers) from the file.
transcribe_status upload_weights(const char* path, const gguf_context* gguf, ggml_context* tensors,
                                 const char* log_name, const LoadedTensorHook& loaded = {});

// Model weights: the tensor metadata of a GGUF file placed in backend buffers and uploaded
// whole. On a CPU primary, each quantised weight that a matrix product consumes goes into
// the first extra buffer type of the CPU device (AMX, repack) that supports that product,
// everything else into the plain buffer. Frees its buffers (guarded) and context.
struct WeightStore {
  ggml_context* ctx = nullptr;
  std::vector<ggml_backend_buffer_t> buffers;
  // Tensors the model copies to the host once at load, in a buffer of their own.
  ggml_backend_buffer_t read_once = nullptr;

  WeightStore() = default;
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;
  WeightStore(WeightStore&& other) noexcept { *this = std::move(other); }
  WeightStore& operator=(WeightStore&& other) noexcept;
  ~WeightStore() { release(); }
  void release();
  // Frees the read-once buffer once its tensors are copied; they are left without data.
  void drop_read_once();
  ggml_tensor* get(const char* name) const { return ctx ? ggml_get_tensor(ctx, name) : nullptr; }
};

// Which tensors feed a matrix product as its first operand. Null: every quantised tensor
// with at least two dimensions (pass a predicate to keep embeddings read by GET_ROWS out).
using MatmulWeightPredicate = std::function<bool(const ggml_tensor*)>;
// The type a CPU primary holds an F16 tensor in: F32 (widened), a quantised type (the first
// two dimensions folded into rows; then placed like any quantised product weight), or F16
// (as stored). Converted while uploading, so no 16-bit copy stays resident. Other primaries
// keep every tensor as stored.
using HeldType = std::function<ggml_type(const ggml_tensor*)>;

// Binds a family's weights to the tensor descriptions; a status other than 0 ends the load.
using WeightBinder = std::function<transcribe_status(ggml_context*)>;

// read_once: tensors the model copies elsewhere at load (placed plainly, in WeightStore::read_once).
// A "<p>ffn.up.weight" is placed right after its "<p>ffn.gate.weight" (where neither is read
// once), so that the two can serve as one matrix in place (causal_lm::pack_gate_up).
// `bind` runs on the descriptions (held types applied) before any buffer is allocated. A
// buffer that cannot be had logs "<log_name>: ggml_backend_alloc_ctx_tensors failed", status 4.
transcribe_status load_weights(const char* path, const BackendSelection& selection, const char* log_name,
                               WeightStore* out, const MatmulWeightPredicate& is_matmul_weight = {},
                               const HeldType& held_type = {}, const MatmulWeightPredicate& read_once = {},
                               const LoadedTensorHook& loaded = {}, const WeightBinder& bind = {});

struct HeldProductWeight;  // q8_0_product.hpp
// Holds each weight in the product kernel's layout from here on (q8_0_regroup_weight), so that
// no product regroups it again: one tensor a task on the load's threads; none while tensors
// are dumped for debugging, which reads them plain. Each must reach the graphs only through
// the weight products of q8_0_product.hpp; a null weight, or one the layout cannot take,
// stays as it is.
void hold_product_weights(const std::vector<HeldProductWeight>& weights);

// Advises the kernel to back a host buffer's whole 2 MiB stretches with huge pages before its
// first use; does nothing for other buffers.
void prefer_huge_pages(ggml_backend_buffer_t buffer);

// Name of the buffer type a weight went to (for tests and logs).
const char* weight_buffer_name(const ggml_tensor* tensor);

// 0 ok, 1 absent, 2 wrong type, 3 bad size, 4 file error (the reader's own codes).
int read_tensor_f32(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                    const char* log_name, std::vector<float>* out);

const char* getenv_nonempty(const char* name);
bool env_flag(const char* name);
void apply_flash_attn_env(bool* first, bool* second);

// Debug tensor dumps into TRANSCRIBE_DUMP_DIR.
bool debug_dump_init();
bool debug_dump_enabled();
void debug_dump_push_stage(const char* name);
void debug_dump_pop_stage();
ggml_tensor* debug_dump_mark_output(ggml_tensor* tensor);
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage_label);
void dump_host_f32(const char* name, const float* data, int64_t count, const int64_t* shape, int rank,
                   const char* stage_label);
// Test hook: forget the dump settings so the next init reads the environment again.
void debug_dump_reset_for_tests();

// The decoder trace hook: switched off in this build.
inline bool decoder_trace_enabled() { return false; }

}  // namespace transcribe
