// Weights from the GGUF file into backend buffers. A tensor in host memory is read straight
// into place, by several threads at once; 16-bit weights that the CPU multiplies faster in
// another type are converted on the way in, a few rows at a time. Tensors in other memory
// (a GPU, a repacked layout) go through one staging copy each, on the calling thread.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/native/blocks/f16_to_q8_0.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/threads.hpp"
#include "ggml-alloc.h"

namespace transcribe {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

bool seek_to(std::FILE* f, uint64_t offset) {
  if (offset > kMaxOffset) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// data offset + tensor offset, refusing a sum that wraps.
bool tensor_file_offset(const gguf_context* gguf, int64_t id, uint64_t* out) {
  const uint64_t base = gguf_get_data_offset(gguf);
  const uint64_t off = gguf_get_tensor_offset(gguf, id);
  if (off > std::numeric_limits<uint64_t>::max() - base) return false;
  *out = base + off;
  return true;
}

// All n bytes at offset, or false (end of file, an error, an offset past what the file
// API can address).
bool read_at(int fd, void* dst, size_t n, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    if (offset > kMaxOffset) return false;
    const ssize_t got = pread(fd, p, std::min<size_t>(n, size_t{1} << 30), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// One tensor's read, settled in file order before any data is read.
struct TensorRead {
  ggml_tensor* t = nullptr;
  uint64_t offset = 0;   // of its data in the file
  size_t bytes = 0;      // as stored
  bool convert = false;  // F16 in the file, another type in memory
  bool in_place = false; // host memory: read (and converted) straight into the tensor
};

// F16 rows from the file into the tensor's own memory in `t->type`, in pieces of about
// kPiece elements: the results are the same as converting the whole tensor at once, as both
// conversions work row by row.
constexpr int64_t kPiece = 1 << 16;

// Conversion space for one worker, made by the calling thread before the workers start and
// freed with the upload, so that no worker's allocator keeps pages after the load.
struct Scratch {
  std::vector<ggml_fp16_t> half;
  std::vector<float> wide;
};

class ScratchPool {
 public:
  explicit ScratchPool(int n) : free_(static_cast<size_t>(n)) {
    for (Scratch& s : free_) {
      s.half.reserve(kPiece);
      s.wide.reserve(kPiece);
    }
  }
  Scratch take() {
    std::lock_guard g(mu_);
    if (free_.empty()) return {};
    Scratch s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(Scratch s) {
    std::lock_guard g(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<Scratch> free_;
};

bool read_converted_in_place(int fd, const TensorRead& r, Scratch& s) {
  ggml_tensor* t = r.t;
  const int64_t per_row = t->ne[0];
  const int64_t rows = per_row > 0 ? ggml_nelements(t) / per_row : 0;
  const int64_t step = std::max<int64_t>(1, kPiece / std::max<int64_t>(per_row, 1));
  const size_t out_row = ggml_row_size(t->type, per_row);
  for (int64_t r0 = 0; r0 < rows; r0 += step) {
    const int64_t k = std::min(step, rows - r0);
    const size_t n = static_cast<size_t>(k * per_row);
    s.half.resize(n);
    if (!read_at(fd, s.half.data(), n * sizeof(ggml_fp16_t),
                 r.offset + static_cast<uint64_t>(r0 * per_row) * sizeof(ggml_fp16_t)))
      return false;
    char* dst = static_cast<char*>(t->data) + static_cast<size_t>(r0) * out_row;
    if (t->type == GGML_TYPE_F32) {
      ggml_fp16_to_fp32_row(s.half.data(), reinterpret_cast<float*>(dst), static_cast<int64_t>(n));
      continue;
    }
    if (t->type == GGML_TYPE_Q8_0 && f16_to_q8_0(s.half.data(), dst, static_cast<int64_t>(n))) continue;
    s.wide.resize(n);
    ggml_fp16_to_fp32_row(s.half.data(), s.wide.data(), static_cast<int64_t>(n));
    ggml_quantize_chunk(t->type, s.wide.data(), dst, 0, k, per_row, nullptr);
  }
  return true;
}

// The whole tensor through host staging and ggml_backend_tensor_set (which a repacked
// layout needs in one call).
bool read_staged(int fd, const TensorRead& r) {
  ggml_tensor* t = r.t;
  std::vector<unsigned char> buf(r.bytes);
  if (!read_at(fd, buf.data(), r.bytes, r.offset)) return false;
  if (!r.convert) {
    ggml_backend_tensor_set(t, buf.data(), 0, r.bytes);
    return true;
  }
  if (t->type == GGML_TYPE_Q8_0) {
    std::vector<unsigned char> q(ggml_nbytes(t));
    if (f16_to_q8_0(reinterpret_cast<const ggml_fp16_t*>(buf.data()), q.data(), ggml_nelements(t))) {
      ggml_backend_tensor_set(t, q.data(), 0, q.size());
      return true;
    }
  }
  std::vector<float> wide(static_cast<size_t>(ggml_nelements(t)));
  ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(buf.data()), wide.data(), ggml_nelements(t));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, wide.data(), 0, ggml_nbytes(t));
  } else {
    std::vector<unsigned char> q(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, wide.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
    ggml_backend_tensor_set(t, q.data(), 0, q.size());
  }
  return true;
}

bool read_one(int fd, const TensorRead& r, ScratchPool* pool) {
  if (!r.in_place) return read_staged(fd, r);
  if (!r.convert) return read_at(fd, r.t->data, r.bytes, r.offset);
  Scratch s = pool->take();
  const bool ok = read_converted_in_place(fd, r, s);
  pool->give(std::move(s));
  return ok;
}

}  // namespace

transcribe_status upload_weights(const char* path, const gguf_context* gguf, ggml_context* tensors,
                                 const char* log_name, const LoadedTensorHook& loaded) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  FdCloser closer{fd};
  if (fd < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // What each tensor needs, in order; a tensor that cannot be read at all ends the list, and
  // its message is the load's unless an earlier tensor's data turns out to be short.
  std::vector<TensorRead> reads;
  const char* refusal = nullptr;
  const ggml_tensor* refused = nullptr;
  ggml_type refused_stored = GGML_TYPE_COUNT;
  for (ggml_tensor* t = ggml_get_first_tensor(tensors); t; t = ggml_get_next_tensor(tensors, t)) {
    const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
    if (id < 0) {
      refusal = "missing";
      refused = t;
      break;
    }
    TensorRead r;
    r.t = t;
    if (!tensor_file_offset(gguf, id, &r.offset) || r.offset > kMaxOffset) {
      refusal = "seek";
      refused = t;
      break;
    }
    // An F16 tensor held in another type (F32, or a quantised type for a faster product) is
    // converted on the way in.
    const ggml_type stored = gguf_get_tensor_type(gguf, id);
    r.convert = stored == GGML_TYPE_F16 && t->type != GGML_TYPE_F16;
    if (!r.convert && stored != t->type) {
      refusal = "type";
      refused = t;
      refused_stored = stored;
      break;
    }
    r.bytes = r.convert ? static_cast<size_t>(ggml_nelements(t)) * sizeof(ggml_fp16_t) : ggml_nbytes(t);
    r.in_place = t->buffer != nullptr && t->data != nullptr && ggml_backend_buffer_is_host(t->buffer) &&
                 ggml_is_contiguous(t);
    reads.push_back(r);
  }

  // Host tensors on several threads (reading from the page cache and filling fresh pages
  // both scale with cores), the rest in order here; a failed read stops the reads after it.
  const int n = static_cast<int>(reads.size());
  std::atomic<int> first_short{n};
  auto note_short = [&](int i) {
    int seen = first_short.load();
    while (i < seen && !first_short.compare_exchange_weak(seen, i)) {
    }
  };
  const int workers = std::min({resolve_thread_count(0), 8, std::max(n, 1)});
  ScratchPool pool(workers);
  parallel_for(n, workers, [&](int i) {
    if (!reads[static_cast<size_t>(i)].in_place || i > first_short.load()) return true;
    if (!read_one(fd, reads[static_cast<size_t>(i)], &pool))
      note_short(i);
    else if (loaded)
      loaded(reads[static_cast<size_t>(i)].t);
    return true;
  });
  for (int i = 0; i < n && i < first_short.load(); ++i) {
    if (reads[static_cast<size_t>(i)].in_place) continue;
    if (!read_one(fd, reads[static_cast<size_t>(i)], &pool))
      note_short(i);
    else if (loaded)
      loaded(reads[static_cast<size_t>(i)].t);
  }
  if (const int i = first_short.load(); i < n) {
    const TensorRead& r = reads[static_cast<size_t>(i)];
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", log_name, ggml_get_name(r.t),
               r.bytes);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (refused != nullptr) {
    if (std::strcmp(refusal, "missing") == 0)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", log_name, ggml_get_name(refused));
    else if (std::strcmp(refusal, "seek") == 0)
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, ggml_get_name(refused));
    else
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" is %s in the file, %s in memory", log_name,
                 ggml_get_name(refused), ggml_type_name(refused_stored), ggml_type_name(refused->type));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

WeightStore& WeightStore::operator=(WeightStore&& o) noexcept {
  if (this != &o) {
    release();
    ctx = o.ctx;
    buffers = std::move(o.buffers);
    read_once = o.read_once;
    o.ctx = nullptr;
    o.buffers.clear();
    o.read_once = nullptr;
  }
  return *this;
}

void WeightStore::drop_read_once() {
  if (read_once == nullptr) return;
  for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t))
    if (t->buffer == read_once) {
      t->buffer = nullptr;
      t->data = nullptr;
    }
  guarded_buffer_free(read_once);
  read_once = nullptr;
}

void WeightStore::release() {
  drop_read_once();
  if (ctx)
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
      if (t->view_src == nullptr && t->data != nullptr && q8_0_layout(t) == Q8_0Layout::regrouped_avx2_unsigned)
        q8_0_forget_held_rows(t->data);
  for (auto b : buffers) guarded_buffer_free(b);
  buffers.clear();
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
}

// The weights are written once at load and read on every run: on huge pages the load takes
// one page fault per 2 MiB in place of one per 4 KiB, which is most of its time where
// faults are dear (a virtual machine).
void prefer_huge_pages(ggml_backend_buffer_t b) {
#ifdef MADV_HUGEPAGE
  if (b == nullptr || !ggml_backend_buffer_is_host(b)) return;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(b));
  const uintptr_t begin = (base + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (base + ggml_backend_buffer_get_size(b)) & ~(kHuge - 1);
  // Only advice: without it (or without huge pages) the buffer works the same.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)b;
#endif
}

namespace {

bool default_matmul_weight(const ggml_tensor* t) { return ggml_is_quantized(t->type) && t->ne[1] > 1; }

// The first extra buffer type of the CPU device that runs a matrix product with `w` as its
// weight, or null.
ggml_backend_buffer_type_t pick_extra_buft(ggml_backend_dev_t cpu_dev, const std::vector<ggml_backend_buffer_type_t>& extras,
                                           ggml_tensor* w) {
  // A tensor a matrix product cannot take (a damaged file may describe one) stays plain.
  if (extras.empty() || ggml_is_transposed(w) || !ggml_is_contiguous(w)) return nullptr;
  // The probe product has 512 columns; its operands must stay countable.
  if (ggml_nelements(w) > INT64_MAX / 1024) return nullptr;
  ggml_init_params ip{};
  ip.mem_size = 4 * ggml_tensor_overhead();
  ip.no_alloc = true;
  ggml_context* scratch = ggml_init(ip);
  if (!scratch) return nullptr;
  ggml_tensor* x = ggml_new_tensor_4d(scratch, GGML_TYPE_F32, w->ne[0], 512, w->ne[2], w->ne[3]);
  ggml_tensor* op = ggml_mul_mat(scratch, w, x);
  ggml_backend_buffer_type_t chosen = nullptr;
  for (ggml_backend_buffer_type_t buft : extras) {
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(buft, 0);
    if (!probe) continue;
    w->buffer = probe;
    const bool ok = ggml_backend_dev_supports_op(cpu_dev, op);
    w->buffer = nullptr;
    ggml_backend_buffer_free(probe);
    if (ok) {
      chosen = buft;
      break;
    }
  }
  ggml_free(scratch);
  return chosen;
}

std::vector<ggml_backend_buffer_type_t> cpu_extra_bufts(ggml_backend_dev_t cpu_dev) {
  std::vector<ggml_backend_buffer_type_t> out;
  ggml_backend_reg_t reg = cpu_dev ? ggml_backend_dev_backend_reg(cpu_dev) : nullptr;
  if (!reg) return out;
  auto fn = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
  if (!fn) return out;
  for (ggml_backend_buffer_type_t* p = fn(cpu_dev); p && *p; ++p) out.push_back(*p);
  return out;
}

// Re-describes an F16 tensor in `type` before anything is allocated for it: F32 keeps the
// shape; a quantised type folds the first two dimensions into rows (a [1, in, out] pointwise
// kernel becomes an [in, out] matrix), which must hold whole blocks. False: kept as stored.
bool describe_as(ggml_tensor* t, ggml_type type) {
  if (type == GGML_TYPE_F32) {
    t->type = type;
    t->nb[0] = sizeof(float);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
    return true;
  }
  if (!ggml_is_quantized(type)) return false;
  const int64_t row = t->ne[0] * t->ne[1], rows = t->ne[2] * t->ne[3];
  if (row % ggml_blck_size(type) != 0) return false;
  t->type = type;
  t->ne[0] = row;
  t->ne[1] = rows;
  t->ne[2] = t->ne[3] = 1;
  t->nb[0] = ggml_type_size(type);
  t->nb[1] = ggml_row_size(type, row);
  t->nb[2] = t->nb[3] = t->nb[1] * static_cast<size_t>(rows);
  return true;
}

// Every family reports a weight buffer it cannot have in these words and with status 4.
transcribe_status weight_alloc_failed(const char* log_name) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", log_name);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

transcribe_status load_weights(const char* path, const BackendSelection& selection, const char* log_name,
                               WeightStore* out, const MatmulWeightPredicate& is_matmul_weight,
                               const HeldType& held_type, const MatmulWeightPredicate& read_once,
                               const LoadedTensorHook& loaded, const WeightBinder& bind) {
  if (!path || !out || !selection.primary) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  out->release();
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &out->ctx;
  gguf_context* gguf = gguf_init_from_file(path, gp);
  if (!gguf) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to read tensor metadata from %s", log_name, path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf_owner(gguf, gguf_free);

  // Every tensor's data must lie inside the file before anything is allocated for it: a
  // damaged size must not turn into a huge allocation.
  std::error_code ec;
  const uint64_t file_bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
    uint64_t at = 0;
    const uint64_t n = gguf_get_tensor_size(gguf, i);
    if (!tensor_file_offset(gguf, i, &at) || at > file_bytes || n > file_bytes - at) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", log_name,
                 gguf_get_tensor_name(gguf, i), static_cast<size_t>(n));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }

  ggml_backend_buffer_type_t plain = ggml_backend_get_default_buffer_type(selection.primary);
  std::vector<ggml_backend_buffer_type_t> extras;
  ggml_backend_dev_t cpu_dev = nullptr;
  if (selection.primary_kind == kBackendCpu) {
    cpu_dev = ggml_backend_get_device(selection.primary);
    extras = cpu_extra_bufts(cpu_dev);
  }
  // Place every tensor, then size one buffer per buffer type.
  std::vector<std::pair<ggml_tensor*, ggml_backend_buffer_type_t>> placement;
  std::map<ggml_backend_buffer_type_t, size_t> sizes;
  std::vector<ggml_backend_buffer_type_t> order;
  std::vector<ggml_tensor*> once;
  const size_t once_align = ggml_backend_buft_get_alignment(plain);
  size_t once_bytes = once_align;
  size_t converted = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(out->ctx); t; t = ggml_get_next_tensor(out->ctx, t)) {
    if (cpu_dev != nullptr && held_type && t->type == GGML_TYPE_F16 && ggml_is_contiguous(t)) {
      const ggml_type want = held_type(t);
      if (want != GGML_TYPE_F16 && describe_as(t, want)) ++converted;
    }
  }
  // The family binds and checks its weights while they are descriptions only, so a file with
  // a wrong or missing tensor is refused before any buffer is allocated for it.
  if (bind)
    if (transcribe_status st = bind(out->ctx)) return st;
  // A feed-forward's up matrix goes right after its gate matrix, so that a decoder can take the
  // two as one [d, 2f] matrix where they lie back to back, without a second copy of either.
  std::map<const ggml_tensor*, ggml_tensor*> up_of_gate;
  std::set<const ggml_tensor*> ups;
  for (ggml_tensor* t = ggml_get_first_tensor(out->ctx); t; t = ggml_get_next_tensor(out->ctx, t)) {
    const std::string name = ggml_get_name(t), tail = "ffn.up.weight";
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
    ggml_tensor* gate = ggml_get_tensor(out->ctx, (name.substr(0, name.size() - tail.size()) + "ffn.gate.weight").c_str());
    if (gate == nullptr || (read_once && (read_once(t) || read_once(gate)))) continue;
    up_of_gate[gate] = t;
    ups.insert(t);
  }
  auto place = [&](ggml_tensor* t) -> bool {
    ggml_backend_buffer_type_t buft = plain;
    const bool matmul = is_matmul_weight ? is_matmul_weight(t) : default_matmul_weight(t);
    if (matmul && ggml_is_quantized(t->type))
      if (ggml_backend_buffer_type_t x = pick_extra_buft(cpu_dev, extras, t)) buft = x;
    const size_t align = ggml_backend_buft_get_alignment(buft);
    const size_t need = ggml_backend_buft_get_alloc_size(buft, t);
    const size_t padded = (need + align - 1) / align * align;
    if (padded < need) return false;
    auto [it, fresh] = sizes.try_emplace(buft, align);  // room for aligning the base
    if (fresh) order.push_back(buft);
    if (it->second > std::numeric_limits<size_t>::max() - padded) return false;
    it->second += padded;
    placement.emplace_back(t, buft);
    return true;
  };
  for (ggml_tensor* t = ggml_get_first_tensor(out->ctx); t; t = ggml_get_next_tensor(out->ctx, t)) {
    if (read_once && read_once(t)) {
      const size_t need = ggml_backend_buft_get_alloc_size(plain, t);
      const size_t padded = (need + once_align - 1) / once_align * once_align;
      if (padded < need || once_bytes > std::numeric_limits<size_t>::max() - padded) return weight_alloc_failed(log_name);
      once_bytes += padded;
      once.push_back(t);
      continue;
    }
    if (ups.count(t) != 0) continue;  // placed with its gate
    if (!place(t)) return weight_alloc_failed(log_name);
    if (auto up = up_of_gate.find(t); up != up_of_gate.end() && !place(up->second)) return weight_alloc_failed(log_name);
  }
  std::map<ggml_backend_buffer_type_t, ggml_tallocr> allocs;
  for (ggml_backend_buffer_type_t buft : order) {
    ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(buft, sizes[buft]);
    if (!b) {
      log_printf(TRANSCRIBE_LOG_DEBUG, "%s: %zu bytes of %s for weights not available", log_name, sizes[buft],
                 ggml_backend_buft_name(buft));
      return weight_alloc_failed(log_name);
    }
    ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (cpu_dev != nullptr) prefer_huge_pages(b);
    out->buffers.push_back(b);
    allocs.emplace(buft, ggml_tallocr_new(b));
  }
  for (auto& [t, buft] : placement) {
    if (ggml_tallocr_alloc(&allocs.at(buft), t) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to place tensor \"%s\"", log_name, ggml_get_name(t));
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  if (!once.empty()) {
    out->read_once = ggml_backend_buft_alloc_buffer(plain, once_bytes);
    if (!out->read_once) {
      log_printf(TRANSCRIBE_LOG_DEBUG, "%s: %zu bytes of %s for weights not available", log_name, once_bytes,
                 ggml_backend_buft_name(plain));
      return weight_alloc_failed(log_name);
    }
    ggml_backend_buffer_set_usage(out->read_once, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (cpu_dev != nullptr) prefer_huge_pages(out->read_once);
    ggml_tallocr a = ggml_tallocr_new(out->read_once);
    for (ggml_tensor* t : once)
      if (ggml_tallocr_alloc(&a, t) != GGML_STATUS_SUCCESS) {
        log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to place tensor \"%s\"", log_name, ggml_get_name(t));
        return TRANSCRIBE_ERR_BACKEND;
      }
  }
  if (converted > 0)
    log_printf(TRANSCRIBE_LOG_INFO, "%s: %zu F16 weights held in a faster type for the CPU backend", log_name, converted);
  return upload_weights(path, gguf, out->ctx, log_name, loaded);
}

const char* weight_buffer_name(const ggml_tensor* t) {
  if (!t || !t->buffer) return "";
  return ggml_backend_buft_name(ggml_backend_buffer_get_type(t->buffer));
}

int read_tensor_f32(const gguf_context* gguf, const char* path, const char* name, size_t expected,
                    const char* log_name, std::vector<float>* out) {
  out->clear();
  const int64_t id = gguf ? gguf_find_tensor(gguf, name) : -1;
  if (id < 0) return 1;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", log_name, name, int(type),
               int(GGML_TYPE_F32));
    return 2;
  }
  const size_t nbytes = gguf_get_tensor_size(gguf, id);
  if (nbytes == 0 || nbytes % sizeof(float) != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", log_name, name, nbytes,
               sizeof(float));
    return 3;
  }
  const size_t count = nbytes / sizeof(float);
  if (expected != 0 && expected != count) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", log_name, name, count, expected);
    return 3;
  }
  File f(std::fopen(path, "rb"));
  if (!f) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", log_name, path, name);
    return 4;
  }
  uint64_t offset = 0;
  if (!tensor_file_offset(gguf, id, &offset) || !seek_to(f.get(), offset)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, name);
    return 4;
  }
  out->resize(count);
  const size_t got = std::fread(out->data(), 1, nbytes, f.get());
  if (got != nbytes) {
    out->clear();
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", log_name, name, got,
               nbytes);
    return 4;
  }
  return 0;
}

void hold_product_weights(const std::vector<HeldProductWeight>& weights) {
  if (debug_dump_init()) return;
  std::vector<HeldProductWeight> ws;
  for (const HeldProductWeight& h : weights)
    if (h.weight != nullptr) ws.push_back(h);
  parallel_for(static_cast<int>(ws.size()), std::min(resolve_thread_count(0), 8), [&](int i) {
    q8_0_regroup_weight(ws[static_cast<size_t>(i)].weight, ws[static_cast<size_t>(i)].unsigned_input);
    return true;
  });
}

}  // namespace transcribe
