// Greedy decoding runs one predictor step per emitted token and one joint step per decoding
// step; the encoder side of the joint (enc_w · frame) is computed for all frames up front, and
// the predictor side once per prediction, since both are reused across steps.
#include "engine/native/transducer/decoder_heads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/core/threads.hpp"
#include "engine/native/transducer/parakeet_weights.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::parakeet {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int choose_threads(int requested) {
  if (requested >= 1) return requested;
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(hw, 8);
}

inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Y[t] = W · X[t] + b for every frame, rows split across `n_threads` threads started for it
// (for the load and the CTC head, which have no team).
void project_frames(const HeadMatrix& W, const float* X, int T, const float* b, int n_threads, float* Y) {
  const int rows = W.rows;
  const int64_t work = static_cast<int64_t>(rows) * W.cols * T;
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({n_threads, rows / 16, work >> 20})));
  auto run = [&](int w) {
    const int r0 = rows * w / workers, r1 = rows * (w + 1) / workers;
    head_frames(W, r0, r1, X, T, b, Y, static_cast<size_t>(rows));
  };
  std::vector<std::thread> pool;
  try {
    for (int w = 1; w < workers; ++w) pool.emplace_back(run, w);
  } catch (const std::system_error&) {
    // The threads that started take their rows; this thread takes the rest.
  }
  const int started = static_cast<int>(pool.size()) + 1;
  for (int w = started; w < workers; ++w) run(w);
  run(0);
  for (auto& th : pool) th.join();
}

// The members of a decode that share each step's products. The predictor's weights do not fit
// one core's cache, so one thread reading them all is bound by the memory; split, each member
// reads its part from its own cache. A product comes in pieces, two a member: each member
// takes its own pieces first (the same weights every step), then any piece still unclaimed,
// so a member the system holds back delays no one and the caller alone finishes a product
// when every member is held back. Between products the members spin a while, then sleep, so a
// long pause costs no core.
class RowTeam {
 public:
  explicit RowTeam(int threads) : n_(std::max(1, threads)), pieces_(static_cast<size_t>(kPer * n_)) {}
  RowTeam(const RowTeam&) = delete;
  RowTeam& operator=(const RowTeam&) = delete;
  ~RowTeam() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (auto& t : members_) t.join();
  }

  // fn(begin, end) over [0, items), in runs of whole `grain`s. A product of fewer than
  // `8192 * threads` multiply-adds (`cost`) is not worth sharing.
  template <typename Fn>
  void run(int items, int grain, int64_t cost, Fn& fn) {
    const int grains = (items + grain - 1) / grain;
    if (n_ == 1 || grains < 2 * n_ || cost < int64_t{8192} * n_) {
      fn(0, items);
      return;
    }
    // Started at the first shared product: a small model's decode never needs them. If the
    // system refuses a thread, the ones started share the work.
    if (members_.empty()) {
      try {
        for (int m = 1; m < n_; ++m) members_.emplace_back([this, m] { serve(m); });
      } catch (const std::system_error&) {
      }
      if (members_.empty()) {
        n_ = 1;
        fn(0, items);
        return;
      }
    }
    job_ = &fn;
    call_ = [](void* f, int b, int e) { (*static_cast<Fn*>(f))(b, e); };
    items_ = items;
    grain_ = grain;
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t g = generation_.load(std::memory_order_relaxed) + 1;
    for (auto& p : pieces_) p.state.store(2 * g, std::memory_order_release);
    generation_.store(g, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();
    take(0, g);
    const int all = static_cast<int>(pieces_.size());
    while (done_.load(std::memory_order_acquire) < all) cpu_relax();
  }

 private:
  static constexpr int kPer = 2;
  static constexpr auto kSpin = std::chrono::microseconds(200);

  struct alignas(64) Piece {
    std::atomic<std::uint64_t> state{0};  // 2g: open in product g; 2g + 1: taken
  };

  // Member m's pieces first, then the others'.
  void take(int m, std::uint64_t g) {
    const int all = static_cast<int>(pieces_.size());
    for (int k = 0; k < all; ++k) {
      const int p = (kPer * m + k) % all;
      std::uint64_t open = 2 * g;
      if (!pieces_[static_cast<size_t>(p)].state.compare_exchange_strong(open, 2 * g + 1, std::memory_order_acq_rel))
        continue;
      // A taken piece holds product g open, so its job stays in place until the piece is done.
      const int grains = (items_ + grain_ - 1) / grain_;
      const int b = std::min(items_, grain_ * (grains * p / all)), e = std::min(items_, grain_ * (grains * (p + 1) / all));
      if (b < e) call_(job_, b, e);
      done_.fetch_add(1, std::memory_order_release);
    }
  }

  void serve(int m) {
    pthread_setname_np(pthread_self(), "bf-decoder");
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t now = generation_.load(std::memory_order_acquire);
      if (now == seen) {
        const auto t0 = Clock::now();
        for (int spins = 0; now == seen; now = generation_.load(std::memory_order_acquire)) {
          cpu_relax();
          if ((++spins & 63) != 0 || Clock::now() - t0 < kSpin) continue;
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          generation_.wait(seen, std::memory_order_seq_cst);
          sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      take(m, now);
    }
  }

  int n_;
  std::vector<std::thread> members_;
  std::vector<Piece> pieces_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> done_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  void* job_ = nullptr;
  void (*call_)(void*, int, int) = nullptr;
  int items_ = 0, grain_ = 1;
};

}  // namespace

// The working set of a transducer decode, with the team that shares its products.
class Transducer {
 public:
  Transducer(const ParakeetDecoder& dec, int threads)
      : d_(dec), threads_(threads), team_(threads), kernel_(head_best_kernel()) {
    dec.wait_for_table();
    gates_.resize(static_cast<size_t>(4) * dec.P);
    inputs_.resize(dec.cells.size());
    for (size_t l = dec.token_gates.empty() ? 0 : 1; l < inputs_.size(); ++l) inputs_[l].resize(static_cast<size_t>(2) * dec.P);
    pred_proj_.resize(static_cast<size_t>(dec.J));
    z_.resize(static_cast<size_t>(dec.J));
    logits_.resize(static_cast<size_t>(dec.Nj));
    activation_ = dec.activation == "relu" ? Activation::relu
                  : dec.activation == "sigmoid" ? Activation::sigmoid
                                                : Activation::tanh;
  }

  // Runs the predictor on `token` (-1: none) from `state` into every value of `cand` (shaped
  // as `state`); leaves the joint's predictor projection of the new output ready.
  void predict(int token, const LstmState& state, LstmState& cand) {
    const auto t0 = Clock::now();
    const int P = d_.P, L = d_.lstm_layers();
    const size_t gates = static_cast<size_t>(4) * P;
    const bool table = !d_.token_gates.empty();
    const float* token_row =
        table ? d_.token_gates.data() + (token < 0 ? static_cast<size_t>(d_.V) : static_cast<size_t>(token)) * gates
              : nullptr;
    if (!table) {
      float* x = inputs_[0].data();
      if (token < 0) {
        std::fill_n(x, P, 0.0f);
      } else {
        std::copy_n(d_.embed.data() + static_cast<size_t>(token) * P, P, x);
      }
    }
    const int blocks = (P + 15) / 16;
    for (int l = 0; l < L; ++l) {
      const auto& C = d_.cells[static_cast<size_t>(l)];
      const size_t li = static_cast<size_t>(l);
      const float* in = state.h[0].data();
      if (l > 0 || !table) {
        std::copy_n(state.h[li].data(), P, inputs_[li].data() + P);
        in = inputs_[li].data();
      }
      const float* bias = l == 0 && table ? token_row : C.bias.data();
      const float* c_prev = state.c[li].data();
      float* c = cand.c[li].data();
      float* h = cand.h[li].data();
      float* next = l + 1 < L ? inputs_[li + 1].data() : nullptr;
      auto cells = [&](int b0, int b1) {
        const int r0 = 64 * b0, r1 = std::min(4 * P, 64 * b1);
        head_rows(C.w, r0, r1, in, bias + r0, gates_.data() + r0, kernel_);
        lstm_cells(gates_.data(), c_prev, c, h, P, b0, b1, kernel_);
        if (next != nullptr) std::copy(h + 16 * b0, h + std::min(P, 16 * b1), next + 16 * b0);
      };
      team_.run(blocks, 1, static_cast<int64_t>(C.w.rows) * C.w.cols, cells);
    }
    shared_rows(d_.pred_w, cand.h[static_cast<size_t>(L - 1)].data(), d_.pred_b.data(), pred_proj_.data());
    pred_ms += ms_since(t0);
  }

  float confidence(const float* logits) {
    const auto t0 = Clock::now();
    const float c = entropy_confidence(logits, d_.V, kernel_);
    conf_ms += ms_since(t0);
    return c;
  }

  int argmax(const float* v, int n) const { return head_argmax(v, n, kernel_); }

  double pred_ms = 0, joint_ms = 0, conf_ms = 0;

  const ParakeetDecoder& decoder() const { return d_; }
  int threads() const { return threads_; }

  // The joint's encoder side for every frame: Y[t] = enc_w · X[t] + enc_b, each member its
  // own rows of enc_w over all frames.
  void project(const float* X, int T, std::vector<float>& Y) {
    const int rows = d_.enc_w.rows;
    Y.resize(static_cast<size_t>(T) * rows);
    auto part = [&](int r0, int r1) {
      head_frames(d_.enc_w, r0, r1, X, T, d_.enc_b.empty() ? nullptr : d_.enc_b.data(), Y.data(),
                  static_cast<size_t>(rows), kernel_);
    };
    team_.run(rows, 4, static_cast<int64_t>(rows) * d_.enc_w.cols * T, part);
  }

  const float* joint(const float* enc_proj_row) {
    const auto t0 = Clock::now();
    for (int j = 0; j < d_.J; ++j) {
      float z = enc_proj_row[j] + pred_proj_[static_cast<size_t>(j)];
      switch (activation_) {
        case Activation::relu: z = std::max(z, 0.0f); break;
        case Activation::sigmoid: z = 1.0f / (1.0f + std::exp(-z)); break;
        case Activation::tanh: z = std::tanh(z); break;
      }
      z_[static_cast<size_t>(j)] = z;
    }
    shared_rows(d_.out_w, z_.data(), d_.out_b.data(), logits_.data());
    joint_ms += ms_since(t0);
    return logits_.data();
  }

 private:
  enum class Activation { relu, sigmoid, tanh };

  void shared_rows(const HeadMatrix& W, const float* x, const float* b, float* y) {
    auto part = [&](int r0, int r1) { head_rows(W, r0, r1, x, b != nullptr ? b + r0 : nullptr, y + r0, kernel_); };
    team_.run(W.rows, 8, static_cast<int64_t>(W.rows) * W.cols, part);
  }

  const ParakeetDecoder& d_;
  int threads_;
  RowTeam team_;
  HeadKernel kernel_;
  Activation activation_ = Activation::tanh;
  std::vector<float> gates_, pred_proj_, z_, logits_;
  std::vector<std::vector<float>> inputs_;  // per layer from 1: [x; h]
};

void TransducerDeleter::operator()(Transducer* t) const { delete t; }

namespace {

bool check_input(const float* enc, int T, int d) { return enc != nullptr && T > 0 && d > 0; }

bool check_packed(const ParakeetDecoder& dec, const char* who) {
  dec.wait_for_table();
  const size_t G = static_cast<size_t>(4) * static_cast<size_t>(dec.P);
  if (dec.lstm_layers() > 0 && (dec.token_gates.size() == static_cast<size_t>(dec.V + 1) * G ||
                                (dec.token_gates.empty() && dec.cells[0].bias.size() == G &&
                                 dec.embed.size() == static_cast<size_t>(dec.V) * static_cast<size_t>(dec.P))))
    return true;
  log_printf(log_error, "parakeet decoder%s: the predictor is not packed", who);
  return false;
}

// The RNN-T loop shared by the offline and the streaming decoder. Returns false at the cap.
bool rnnt_loop(const ParakeetDecoder& dec, Transducer& td, const std::vector<float>& enc_proj, int T,
               LstmState& state, std::int32_t& last, int frame_offset, std::vector<TokenEmission>& out,
               int& iterations, int& emitted) {
  LstmState cand = state;
  const int cap = 16 * T + 1024;
  int t = 0, symbols = 0;
  bool need_prediction = true;
  iterations = 0;
  emitted = 0;
  while (t < T && iterations < cap) {
    if (need_prediction) td.predict(last, state, cand);
    const float* logits = td.joint(enc_proj.data() + static_cast<size_t>(t) * dec.J);
    int k = td.argmax(logits, dec.V);
    if (k == dec.blank) {
      t += 1;
      symbols = 0;
      need_prediction = false;
    } else {
      out.push_back({k, td.confidence(logits), frame_offset + t, 1});
      ++emitted;
      std::swap(state, cand);  // the next prediction writes all of cand
      last = k;
      need_prediction = true;
      if (dec.max_symbols >= 1 && symbols + 1 >= dec.max_symbols) {
        symbols = 0;
        t += 1;
      } else {
        symbols += 1;
      }
    }
    ++iterations;
  }
  return iterations < cap;
}

}  // namespace

void LstmState::init(LstmState& s, int layers, int P) {
  s.h.assign(static_cast<size_t>(std::max(layers, 0)), std::vector<float>(static_cast<size_t>(std::max(P, 0)), 0.0f));
  s.c = s.h;
}

bool LstmState::shaped(int layers, int P) const {
  if (h.size() != static_cast<size_t>(layers) || c.size() != static_cast<size_t>(layers)) return false;
  for (size_t i = 0; i < h.size(); ++i)
    if (h[i].size() != static_cast<size_t>(P) || c[i].size() != static_cast<size_t>(P)) return false;
  return true;
}

namespace {

bool in_host_memory(const ggml_tensor* t) { return t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer); }

// A tensor in host memory needs its data; one elsewhere is read through the backend. Logged.
bool has_data(const ggml_tensor* t) {
  if (in_host_memory(t) && t->data == nullptr) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  return true;
}

// The tensor's bytes (after has_data): its own in host memory, else a copy in scratch.
const std::uint8_t* tensor_bytes(const ggml_tensor* t, std::vector<std::uint8_t>& scratch) {
  if (!in_host_memory(t)) {
    scratch.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, scratch.data(), 0, scratch.size());
    return scratch.data();
  }
  return static_cast<const std::uint8_t*>(t->data);
}

}  // namespace

namespace {

// The checks of read_tensor_to_f32, each failure logged: after them the read cannot fail.
bool f32_readable(const ggml_tensor* t) {
  if (t == nullptr) {
    log_printf(log_error, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t nbytes = ggml_nbytes(t);
  const int64_t nelem = ggml_nelements(t);
  if (nbytes == 0) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  if (nelem < 1) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(nelem));
    return false;
  }
  const auto* traits = ggml_get_type_traits(t->type);
  if (t->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
    return false;
  }
  if (t->type == GGML_TYPE_F32 && nbytes != static_cast<size_t>(nelem) * sizeof(float)) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name, nbytes,
         static_cast<size_t>(nelem) * sizeof(float));
    return false;
  }
  return has_data(t);
}

void copy_f32(const ggml_tensor* t, std::vector<float>& out) {
  const int64_t nelem = ggml_nelements(t);
  std::vector<std::uint8_t> scratch;
  const std::uint8_t* raw = tensor_bytes(t, scratch);
  if (t->type == GGML_TYPE_F32) {
    const float* f = reinterpret_cast<const float*>(raw);
    out.assign(f, f + nelem);
  } else {
    out.resize(static_cast<size_t>(nelem));
    ggml_get_type_traits(t->type)->to_float(raw, out.data(), nelem);
  }
}

// A block: the scale as FP16, then 32 int8 values.
constexpr size_t kQ8Block = sizeof(ggml_fp16_t) + 32;

bool q8_head_form(const ggml_tensor* t) { return t->type == GGML_TYPE_Q8_0 && t->ne[0] % 32 == 0; }

// The checks of read_head_matrix, each failure logged.
bool head_matrix_readable(const ggml_tensor* t) {
  if (t == nullptr) {
    log_printf(log_error, "parakeet decoder: read_head_matrix: null tensor");
    return false;
  }
  const int64_t cols = t->ne[0], n = ggml_nelements(t);
  if (cols < 1 || n < 1 || n / cols > INT32_MAX || cols > INT32_MAX) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
    return false;
  }
  if (!q8_head_form(t)) return f32_readable(t);
  const size_t blocks = static_cast<size_t>(n) / 32;
  if (ggml_nbytes(t) != blocks * kQ8Block) {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has %zu bytes for %zu Q8_0 blocks", t->name, ggml_nbytes(t),
               blocks);
    return false;
  }
  return has_data(t);
}

void copy_head_matrix(const ggml_tensor* t, HeadMatrix& out) {
  out = HeadMatrix{};
  const int64_t cols = t->ne[0], n = ggml_nelements(t);
  if (!q8_head_form(t)) {
    std::vector<float> v;
    copy_f32(t, v);
    out = HeadMatrix::from_f32(static_cast<int>(n / cols), static_cast<int>(cols), std::move(v));
    return;
  }
  const size_t blocks = static_cast<size_t>(n) / 32;
  std::vector<std::uint8_t> scratch;
  const std::uint8_t* raw = tensor_bytes(t, scratch);
  out.rows = static_cast<int>(n / cols);
  out.cols = static_cast<int>(cols);
  out.q8.resize(static_cast<size_t>(n));
  out.scales.resize(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    ggml_fp16_t h;
    std::memcpy(&h, raw + b * kQ8Block, sizeof h);
    out.scales[b] = ggml_fp16_to_fp32(h);
    std::memcpy(out.q8.data() + 32 * b, raw + b * kQ8Block + sizeof h, 32);
  }
}

// Head weights to copy out of the loaded tensors: each is checked (and refused with its
// message) in the order given, then all are copied at once on several threads, as most of
// the copy's time goes to first touching fresh pages. Tensors outside host memory are read
// one at a time.
struct HeadCopy {
  const ggml_tensor* t = nullptr;
  std::vector<float>* f32 = nullptr;  // or
  HeadMatrix* matrix = nullptr;
};

bool readable(const HeadCopy& c) { return c.matrix != nullptr ? head_matrix_readable(c.t) : f32_readable(c.t); }

void copy_all(const std::vector<HeadCopy>& copies) {
  bool host = true;
  for (const HeadCopy& c : copies) host = host && in_host_memory(c.t);
  parallel_for(static_cast<int>(copies.size()), host ? choose_threads(0) : 1, [&](int i) {
    const HeadCopy& c = copies[static_cast<size_t>(i)];
    if (c.matrix != nullptr)
      copy_head_matrix(c.t, *c.matrix);
    else
      copy_f32(c.t, *c.f32);
    return true;
  });
}

}  // namespace

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (!f32_readable(t)) return false;
  copy_f32(t, out);
  return true;
}

bool read_head_matrix(const ggml_tensor* t, HeadMatrix& out) {
  out = HeadMatrix{};
  if (!head_matrix_readable(t)) return false;
  copy_head_matrix(t, out);
  return true;
}

bool pack_transducer(ParakeetDecoder& dec, std::size_t max_table_bytes, bool table_later) {
  const int P = dec.P, V = dec.V;
  const size_t G = static_cast<size_t>(4) * static_cast<size_t>(P);
  if (P < 1 || V < 1 || dec.layers.empty() || dec.embed.size() != static_cast<size_t>(V) * static_cast<size_t>(P)) {
    log_printf(log_error, "parakeet decoder: no predictor to pack");
    return false;
  }
  for (size_t l = 0; l < dec.layers.size(); ++l) {
    const auto& L = dec.layers[l];
    if (!L.wx.shaped(4 * P, P) || !L.wh.shaped(4 * P, P) || L.wx.q8_form() != L.wh.q8_form()) {
      log_printf(log_error, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(l));
      return false;
    }
    if (L.bias.size() != G) {
      log_printf(log_error, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(l));
      return false;
    }
  }
  // With the table, the rest is made on another thread when asked: its inputs (the layers
  // and the embedding) go with it, and the decoder's table and cells are set at its end.
  const bool table = (static_cast<size_t>(V) + 1) * G * sizeof(float) <= max_table_bytes;
  auto pack = [V, G, P, table, to = &dec, layers = std::make_shared<std::vector<ParakeetDecoder::Layer>>(std::move(dec.layers)),
               embed = std::make_shared<std::vector<float>>(std::move(dec.embed))] {
    // order[gate row] = the row of the file's i, f, g, o layout it takes.
    std::vector<int> order(G);
    for (int g = 0; g < 4; ++g)
      for (int j = 0; j < P; ++j) order[static_cast<size_t>(lstm_gate_row(P, g, j))] = g * P + j;
    auto ordered = [&](const std::vector<float>& v) {
      std::vector<float> o(G);
      for (size_t r = 0; r < G; ++r) o[r] = v[static_cast<size_t>(order[r])];
      return o;
    };
    const std::vector<ParakeetDecoder::Layer>& L = *layers;
    std::vector<ParakeetDecoder::Cell> cells(L.size());
    // A large vocabulary's table would hold far more than the embedding and Wx it replaces:
    // then layer 0 is a cell over [embed[token]; h] like the others, and the embedding stays.
    if (table) {
      const HeadMatrix wx0 = HeadMatrix::gather({&L[0].wx}, order);
      const std::vector<float> bias0 = ordered(L[0].bias);
      std::vector<float> gates((static_cast<size_t>(V) + 1) * G);
      project_frames(wx0, embed->data(), V, bias0.data(), choose_threads(0), gates.data());
      std::copy(bias0.begin(), bias0.end(), gates.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(V) * G));
      cells[0].w = HeadMatrix::gather({&L[0].wh}, order);
      to->token_gates = std::move(gates);
    } else {
      cells[0].w = HeadMatrix::gather({&L[0].wx, &L[0].wh}, order);
      cells[0].bias = ordered(L[0].bias);
      to->token_gates = {};
      to->embed = std::move(*embed);
    }
    for (size_t l = 1; l < L.size(); ++l) {
      cells[l].w = HeadMatrix::gather({&L[l].wx, &L[l].wh}, order);
      cells[l].bias = ordered(L[l].bias);
    }
    to->cells = std::move(cells);
  };
  dec.layers = {};
  dec.embed = {};
  dec.token_gates = {};
  dec.cells = {};
  dec.table_ready = {};
  if (table && table_later) {
    try {
      dec.table_ready = std::async(std::launch::async, pack).share();
    } catch (const std::system_error&) {
      // No thread to be had: it is made here.
    }
  }
  if (!dec.table_ready.valid()) pack();
  return true;
}

std::size_t ParakeetDecoder::host_bytes() const {
  wait_for_table();
  size_t n = (embed.size() + token_gates.size() + enc_b.size() + pred_b.size() + out_b.size() + ctc_b.size()) *
                 sizeof(float) +
             enc_w.bytes() + pred_w.bytes() + out_w.bytes() + ctc_w.bytes();
  for (const auto& l : layers) n += l.wx.bytes() + l.wh.bytes() + l.bias.size() * sizeof(float);
  for (const auto& c : cells) n += c.w.bytes() + c.bias.size() * sizeof(float);
  return n;
}

std::int32_t prepare_decoder_heads(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& dec,
                                   std::size_t max_table_bytes, bool table_later) {
  dec.wait_for_table();
  dec = ParakeetDecoder{};
  dec.kind = hp.head_kind;
  if (hp.head_kind == HeadKind::ctc) {
    dec.N = hp.ctc_classes;
    dec.blank = dec.N - 1;
    dec.d_enc = hp.d_model;
    std::vector<float> ctc_w;
    if (!read_tensor_to_f32(w.ctc_w, ctc_w) || !read_tensor_to_f32(w.ctc_b, dec.ctc_b)) return 4;
    const size_t want = static_cast<size_t>(dec.N) * static_cast<size_t>(dec.d_enc);
    if (ctc_w.size() != want) {
      log_printf(log_error, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", ctc_w.size(), want);
      return 4;
    }
    dec.ctc_w = HeadMatrix::from_f32(dec.N, dec.d_enc, std::move(ctc_w));
    if (dec.ctc_b.size() != static_cast<size_t>(dec.N)) {
      log_printf(log_error, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", dec.ctc_b.size(), dec.N);
      return 4;
    }
    dec.max_symbols = 0;
    return 0;
  }
  dec.P = hp.pred_hidden;
  dec.V = hp.pred_vocab;
  const size_t P = static_cast<size_t>(dec.P);
  if (!f32_readable(w.pred_embed)) return 4;
  if (const auto n = static_cast<size_t>(ggml_nelements(w.pred_embed)); n != static_cast<size_t>(dec.V) * P) {
    log_printf(log_error, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", n,
         static_cast<size_t>(dec.V) * P);
    return 4;
  }
  dec.layers.resize(w.lstm.size());
  std::vector<HeadCopy> predictor{{w.pred_embed, &dec.embed, nullptr}};
  for (size_t i = 0; i < w.lstm.size(); ++i) {
    auto& L = dec.layers[i];
    for (HeadCopy c : {HeadCopy{w.lstm[i].wx, nullptr, &L.wx}, HeadCopy{w.lstm[i].wh, nullptr, &L.wh},
                       HeadCopy{w.lstm[i].bias, &L.bias, nullptr}}) {
      if (!readable(c)) return 4;
      predictor.push_back(c);
    }
  }
  copy_all(predictor);
  if (!pack_transducer(dec, max_table_bytes, table_later)) return 4;
  dec.d_enc = hp.d_model;
  dec.J = hp.joint_hidden;
  dec.Nj = hp.pred_vocab + hp.joint_num_extra_outputs;
  dec.activation = hp.joint_activation;
  const std::vector<HeadCopy> joint{{w.joint_enc_w, nullptr, &dec.enc_w}, {w.joint_enc_b, &dec.enc_b, nullptr},
                                     {w.joint_pred_w, nullptr, &dec.pred_w}, {w.joint_pred_b, &dec.pred_b, nullptr},
                                     {w.joint_out_b, &dec.out_b, nullptr}, {w.joint_out_w, nullptr, &dec.out_w}};
  for (size_t i = 0; i + 1 < joint.size(); ++i)
    if (!readable(joint[i])) return 4;
  if (w.joint_out_w == nullptr) {
    log_printf(log_error, "parakeet decoder: joint out_w missing");
    return 4;
  }
  if (w.joint_out_w->ne[0] != dec.J || w.joint_out_w->ne[1] != dec.Nj) {
    log_printf(log_error, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
         static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), dec.J, dec.Nj);
    return 4;
  }
  if (!readable(joint.back())) return 4;
  copy_all(joint);
  if (!dec.enc_w.shaped(dec.J, dec.d_enc) || !dec.pred_w.shaped(dec.J, dec.P)) {
    log_printf(log_error, "parakeet decoder: joint enc/pred weight wrong size");
    return 4;
  }
  dec.durations = hp.tdt_durations;
  dec.max_symbols = hp.max_symbols;
  dec.blank = dec.V - 1;
  return 0;
}

std::int32_t decode_tdt(const ParakeetDecoder& dec, const float* enc, int T, int d, int n_threads,
                        std::vector<TokenEmission>& out) {
  if (!check_input(enc, T, d)) return 1;
  if (d != dec.d_enc) {
    log_printf(log_error, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", d, dec.d_enc);
    return 1;
  }
  if (!check_packed(dec, "")) return 1;
  const auto t0 = Clock::now();
  Transducer td(dec, choose_threads(n_threads));
  std::vector<float> enc_proj;
  td.project(enc, T, enc_proj);
  const double proj_ms = ms_since(t0);

  LstmState state;
  LstmState::init(state, dec.lstm_layers(), dec.P);
  LstmState cand = state;
  const int cap = 16 * T + 1024;
  const int n_dur = static_cast<int>(dec.durations.size());
  int t = 0, last = -1, symbols = 0, iterations = 0;
  bool need_prediction = true;
  const size_t before = out.size();
  while (t < T && iterations < cap) {
    if (need_prediction) td.predict(last, state, cand);
    const float* logits = td.joint(enc_proj.data() + static_cast<size_t>(t) * dec.J);
    int k = td.argmax(logits, dec.V);
    int duration = n_dur >= 2 ? dec.durations[static_cast<size_t>(td.argmax(logits + dec.V, dec.Nj - dec.V))]
                              : dec.durations[0];
    if (k == dec.blank) {
      need_prediction = false;
      // A blank that does not move the frame repeats identically until the per-frame limit
      // moves it: take those steps at once.
      if (duration == 0 && dec.max_symbols >= 1 && iterations + (dec.max_symbols - symbols) < cap) {
        iterations += dec.max_symbols - symbols;
        symbols = 0;
        t += 1;
        continue;
      }
    } else {
      out.push_back({k, td.confidence(logits), t, duration});
      std::swap(state, cand);  // the next prediction writes all of cand
      last = k;
      need_prediction = true;
    }
    ++iterations;
    t += duration;
    if (duration > 0) {
      symbols = 0;
    } else if (dec.max_symbols >= 1 && symbols + 1 >= dec.max_symbols) {
      symbols = 0;
      t += 1;
    } else {
      symbols += 1;
    }
  }
  const double total = ms_since(t0);
  log_printf(log_debug,
       "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
       "total=%.1f ms  per_iter=%.0f us",
       iterations, static_cast<int>(out.size() - before), T, proj_ms, td.pred_ms, td.joint_ms, td.conf_ms, total,
       iterations > 0 ? (td.pred_ms + td.joint_ms) * 1000.0 / iterations : 0.0);
  if (iterations >= cap) {
    log_printf(log_error, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug", cap);
    return 8;
  }
  return 0;
}

std::int32_t decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T, int d, int n_threads,
                         std::vector<TokenEmission>& out) {
  if (!check_input(enc, T, d)) return 1;
  if (d != dec.d_enc) {
    log_printf(log_error, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", d, dec.d_enc);
    return 1;
  }
  if (!check_packed(dec, " (rnnt)")) return 1;
  const auto t0 = Clock::now();
  Transducer td(dec, choose_threads(n_threads));
  std::vector<float> enc_proj;
  td.project(enc, T, enc_proj);
  LstmState state;
  LstmState::init(state, dec.lstm_layers(), dec.P);
  const double proj_ms = ms_since(t0);
  std::int32_t last = -1;
  int iterations = 0, emitted = 0;
  bool ok = rnnt_loop(dec, td, enc_proj, T, state, last, 0, out, iterations, emitted);
  log_printf(log_debug,
       "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
       "total=%.1f ms",
       iterations, emitted, T, proj_ms, td.pred_ms, td.joint_ms, td.conf_ms, ms_since(t0));
  if (!ok) {
    log_printf(log_error, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
         16 * T + 1024);
    return 8;
  }
  return 0;
}

std::int32_t decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int d, LstmState& state,
                                std::int32_t& last_token, int frame_offset, int n_threads,
                                std::vector<TokenEmission>& out, TransducerPtr* keep) {
  if (!check_input(enc, T, d)) return 1;
  if (dec.kind != HeadKind::rnnt) {
    log_printf(log_error,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T");
    return 2;
  }
  if (d != dec.d_enc) {
    log_printf(log_error, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d, dec.d_enc);
    return 1;
  }
  if (!check_packed(dec, " (rnnt-stream)")) return 1;
  const int n_layers = dec.lstm_layers();
  if (!state.shaped(n_layers, dec.P)) {
    LstmState::init(state, n_layers, dec.P);
    last_token = -1;
  }
  const int threads = choose_threads(n_threads);
  TransducerPtr local;
  TransducerPtr& td = keep != nullptr ? *keep : local;
  if (td == nullptr || &td->decoder() != &dec || td->threads() != threads) td.reset(new Transducer(dec, threads));
  std::vector<float> enc_proj;
  td->project(enc, T, enc_proj);
  LstmState work = state;
  std::int32_t last = last_token;
  std::vector<TokenEmission> chunk;
  int iterations = 0, emitted = 0;
  if (!rnnt_loop(dec, *td, enc_proj, T, work, last, frame_offset, chunk, iterations, emitted)) {
    log_printf(log_error, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", 16 * T + 1024);
    return 8;
  }
  out.insert(out.end(), chunk.begin(), chunk.end());
  state = std::move(work);
  last_token = last;
  return 0;
}

std::int32_t decode_ctc(const ParakeetDecoder& dec, const float* enc, int T, int d, std::vector<TokenEmission>& out) {
  if (!check_input(enc, T, d)) return 1;
  if (d != dec.d_enc) {
    log_printf(log_error, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d, dec.d_enc);
    return 1;
  }
  const auto t0 = Clock::now();
  std::vector<float> logits(static_cast<size_t>(T) * dec.N);
  project_frames(dec.ctc_w, enc, T, dec.ctc_b.data(), choose_threads(0), logits.data());
  const double proj_ms = ms_since(t0);
  const size_t before = out.size();
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * dec.N;
    float mx = row[0];
    for (int i = 1; i < dec.N; ++i) mx = std::max(mx, row[i]);
    double sum = 0.0;
    for (int i = 0; i < dec.N; ++i) sum += std::exp(static_cast<double>(row[i] - mx));
    const float norm = mx + static_cast<float>(std::log(sum));
    for (int i = 0; i < dec.N; ++i) row[i] -= norm;
    int k = head_argmax(row, dec.N);
    if (k != prev && k != dec.blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
  log_printf(log_debug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
       static_cast<int>(out.size() - before));
  return 0;
}

}  // namespace transcribe::parakeet
