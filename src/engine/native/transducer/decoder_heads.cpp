// Greedy decoding runs one predictor step per emitted token and one joint step per decoding
// step; the encoder side of the joint (enc_w · frame) is computed for all frames up front, and
// the predictor side once per prediction, since both are reused across steps.
#include "engine/native/transducer/decoder_heads.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <ggml-backend.h>
#include <ggml.h>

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

// Eight partial sums let the compiler vectorise without reassociating a single sum.
float dot(const float* a, const float* b, int n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The products below keep dot()'s eight lanes and order per row, so every row's sum is the
// same bits as dot() gives; four rows share each load of x and run four independent sums.
typedef float Lanes __attribute__((vector_size(32)));

// By reference: a vector argument would change the calling convention between the clones.
[[gnu::always_inline]] inline void load_lanes(Lanes& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }

[[gnu::always_inline]] inline void add_product(Lanes& acc, const float* w, const Lanes& x) {
  Lanes v;
  load_lanes(v, w);
  acc += v * x;
}

[[gnu::always_inline]] inline float sum_lanes(const Lanes& a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// y[r] = W[r] · x for the `rows` rows of W. No FMA clone: a fused product would round
// differently from dot().
[[gnu::target_clones("avx2", "default")]] void rows_dot(const float* W, const float* x, int rows, int cols, float* y) {
  const int c8 = cols / 8 * 8;
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = W + static_cast<size_t>(r) * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int i = 0; i < c8; i += 8) {
      Lanes xv;
      load_lanes(xv, x + i);
      add_product(a0, w0 + i, xv);
      add_product(a1, w1 + i, xv);
      add_product(a2, w2 + i, xv);
      add_product(a3, w3 + i, xv);
    }
    float s0 = sum_lanes(a0), s1 = sum_lanes(a1), s2 = sum_lanes(a2), s3 = sum_lanes(a3);
    for (int i = c8; i < cols; ++i) {
      s0 += w0[i] * x[i];
      s1 += w1[i] * x[i];
      s2 += w2[i] * x[i];
      s3 += w3[i] * x[i];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  for (; r < rows; ++r) y[r] = dot(W + static_cast<size_t>(r) * cols, x, cols);
}

// y[n] = W[n] · x + b[n] for the `rows` rows of W.
void matvec(const float* W, const float* x, const float* b, int rows, int cols, float* y) {
  rows_dot(W, x, rows, cols, y);
  for (int r = 0; r < rows; ++r) y[r] = y[r] + (b ? b[r] : 0.0f);
}

// Y[t] = W · X[t] + b for every frame, frames split across threads.
void project_frames(const float* X, int T, int d, const std::vector<float>& W, const std::vector<float>& b,
                    int rows, int n_threads, std::vector<float>& Y) {
  Y.assign(static_cast<size_t>(T) * rows, 0.0f);
  int workers = std::max(1, std::min(n_threads, T));
  auto run = [&](int w) {
    for (int t = w; t < T; t += workers)
      matvec(W.data(), X + static_cast<size_t>(t) * d, b.data(), rows, d, Y.data() + static_cast<size_t>(t) * rows);
  };
  std::vector<std::thread> pool;
  for (int w = 1; w < workers; ++w) pool.emplace_back(run, w);
  run(0);
  for (auto& th : pool) th.join();
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

int argmax(const float* v, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

float entropy_confidence(const float* logits, int V) {
  float mx = logits[0];
  for (int i = 1; i < V; ++i) mx = std::max(mx, logits[i]);
  double sum = 0.0;
  for (int i = 0; i < V; ++i) sum += std::exp(static_cast<double>(logits[i] - mx));
  double H = 0.0;
  for (int i = 0; i < V; ++i) {
    double p = std::exp(static_cast<double>(logits[i] - mx)) / sum;
    H -= p * std::log(p + 1e-10);
  }
  double lnV = std::log(static_cast<double>(V));
  if (lnV <= 0.0) return 1.0f;
  return static_cast<float>(1.0 - H / lnV);
}

// The members of a decode that share each step's products by rows. The predictor's weights
// do not fit one core's cache, so one thread reading them all is bound by the memory; split,
// each member reads its rows from its own cache. Between steps the members spin briefly,
// then sleep, so a long run of blank frames costs no core.
class RowTeam {
 public:
  explicit RowTeam(int threads) : n_(std::max(1, threads)) {}
  RowTeam(const RowTeam&) = delete;
  RowTeam& operator=(const RowTeam&) = delete;
  ~RowTeam() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (auto& t : members_) t.join();
  }

  // fn(begin, end) over [0, rows), each member a run of whole blocks of four rows. A
  // product smaller than a few microseconds per member is not worth waking them.
  template <typename Fn>
  void run(int rows, int cols, Fn& fn) {
    if (n_ == 1 || rows < 8 * n_ || static_cast<int64_t>(rows) * cols < int64_t{8192} * n_) {
      fn(0, rows);
      return;
    }
    // Started at the first shared product: a small model's decode never needs them. If the
    // system refuses a thread, the ones started share the work.
    if (members_.empty()) {
      try {
        for (int m = 1; m < n_; ++m) members_.emplace_back([this, m] { serve(m); });
      } catch (const std::system_error&) {
        n_ = static_cast<int>(members_.size()) + 1;
      }
      if (n_ == 1) {
        fn(0, rows);
        return;
      }
    }
    job_ = &fn;
    call_ = [](void* f, int b, int e) { (*static_cast<Fn*>(f))(b, e); };
    rows_ = rows;
    pending_.store(n_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    share(0);
    for (int spins = 0;;) {
      const int left = pending_.load(std::memory_order_acquire);
      if (left == 0) break;
      if (spins < kSpins) {
        ++spins;
      } else {
        pending_.wait(left, std::memory_order_acquire);
      }
    }
  }

 private:
  static constexpr int kSpins = 4000;

  void share(int m) {
    const int blocks = (rows_ + 3) / 4;
    const int b = std::min(rows_, 4 * (blocks * m / n_)), e = std::min(rows_, 4 * (blocks * (m + 1) / n_));
    if (b < e) call_(job_, b, e);
  }

  void serve(int m) {
    pthread_setname_np(pthread_self(), "bf-decoder");
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t now = generation_.load(std::memory_order_acquire);
      for (int spins = 0; now == seen; now = generation_.load(std::memory_order_acquire)) {
        if (spins < kSpins) {
          ++spins;
        } else {
          generation_.wait(seen, std::memory_order_acquire);
        }
      }
      seen = now;
      if (stop_.load(std::memory_order_relaxed)) return;
      share(m);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }

  int n_;
  std::vector<std::thread> members_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stop_{false};
  void* job_ = nullptr;
  void (*call_)(void*, int, int) = nullptr;
  int rows_ = 0;
};

}  // namespace

// The working set of a transducer decode, with the team that shares its products.
class Transducer {
 public:
  Transducer(const ParakeetDecoder& dec, int threads) : d_(dec), threads_(threads), team_(threads) {
    gates_.resize(static_cast<size_t>(4) * dec.P);
    hidden_.resize(static_cast<size_t>(4) * dec.P);
    x_.resize(static_cast<size_t>(dec.P));
    pred_proj_.resize(static_cast<size_t>(dec.J));
    z_.resize(static_cast<size_t>(dec.J));
    logits_.resize(static_cast<size_t>(dec.Nj));
    activation_ = dec.activation == "relu" ? Activation::relu
                  : dec.activation == "sigmoid" ? Activation::sigmoid
                                                : Activation::tanh;
  }

  // Runs the predictor on `token` (-1: zeros) from `state` into `cand`; leaves the joint's
  // predictor projection of the new output ready.
  void predict(int token, const LstmState& state, LstmState& cand) {
    const auto t0 = Clock::now();
    const int P = d_.P;
    if (token < 0) {
      std::fill(x_.begin(), x_.end(), 0.0f);
    } else {
      std::copy_n(d_.embed.begin() + static_cast<ptrdiff_t>(token) * P, P, x_.begin());
    }
    cand = state;
    for (size_t l = 0; l < d_.layers.size(); ++l) {
      const auto& L = d_.layers[l];
      const float* h = state.h[l].data();
      auto gates = [&](int b, int e) {
        const size_t at = static_cast<size_t>(b) * P;
        rows_dot(L.wx.data() + at, x_.data(), e - b, P, gates_.data() + b);
        rows_dot(L.wh.data() + at, h, e - b, P, hidden_.data() + b);
        for (int r = b; r < e; ++r) {
          const size_t i = static_cast<size_t>(r);
          gates_[i] = gates_[i] + hidden_[i] + L.bias[i];
        }
      };
      team_.run(4 * P, P, gates);
      for (int j = 0; j < P; ++j) {
        float i = sigmoid(gates_[static_cast<size_t>(j)]);
        float f = sigmoid(gates_[static_cast<size_t>(P + j)]);
        float g = std::tanh(gates_[static_cast<size_t>(2 * P + j)]);
        float o = sigmoid(gates_[static_cast<size_t>(3 * P + j)]);
        float c = f * state.c[l][static_cast<size_t>(j)] + i * g;
        cand.c[l][static_cast<size_t>(j)] = c;
        cand.h[l][static_cast<size_t>(j)] = o * std::tanh(c);
      }
      x_ = cand.h[l];
    }
    shared_matvec(d_.pred_w.data(), x_.data(), d_.pred_b.data(), d_.J, P, pred_proj_.data());
    pred_ms += ms_since(t0);
  }

  float confidence(const float* logits) {
    const auto t0 = Clock::now();
    const float c = entropy_confidence(logits, d_.V);
    conf_ms += ms_since(t0);
    return c;
  }

  double pred_ms = 0, joint_ms = 0, conf_ms = 0;

  const ParakeetDecoder& decoder() const { return d_; }
  int threads() const { return threads_; }

  // Y[t] = W · X[t] + b for every frame, each member of the team its own rows of W for all
  // frames (the same bits as project_frames).
  void project(const float* X, int T, int d, const std::vector<float>& W, const std::vector<float>& b, int rows,
               std::vector<float>& Y) {
    Y.assign(static_cast<size_t>(T) * rows, 0.0f);
    auto part = [&](int r0, int r1) {
      for (int t = 0; t < T; ++t)
        matvec(W.data() + static_cast<size_t>(r0) * d, X + static_cast<size_t>(t) * d, b.empty() ? nullptr : b.data() + r0,
               r1 - r0, d, Y.data() + static_cast<size_t>(t) * rows + r0);
    };
    team_.run(rows, d, part);
  }

  const float* joint(const float* enc_proj_row) {
    const auto t0 = Clock::now();
    for (int j = 0; j < d_.J; ++j) {
      float z = enc_proj_row[j] + pred_proj_[static_cast<size_t>(j)];
      switch (activation_) {
        case Activation::relu: z = std::max(z, 0.0f); break;
        case Activation::sigmoid: z = sigmoid(z); break;
        case Activation::tanh: z = std::tanh(z); break;
      }
      z_[static_cast<size_t>(j)] = z;
    }
    shared_matvec(d_.out_w.data(), z_.data(), d_.out_b.data(), d_.Nj, d_.J, logits_.data());
    joint_ms += ms_since(t0);
    return logits_.data();
  }

 private:
  enum class Activation { relu, sigmoid, tanh };

  void shared_matvec(const float* W, const float* x, const float* b, int rows, int cols, float* y) {
    auto part = [&](int r0, int r1) {
      matvec(W + static_cast<size_t>(r0) * cols, x, b != nullptr ? b + r0 : nullptr, r1 - r0, cols, y + r0);
    };
    team_.run(rows, cols, part);
  }

  const ParakeetDecoder& d_;
  int threads_;
  RowTeam team_;
  Activation activation_ = Activation::tanh;
  std::vector<float> gates_, hidden_, x_, pred_proj_, z_, logits_;
};

void TransducerDeleter::operator()(Transducer* t) const { delete t; }

namespace {

bool check_input(const float* enc, int T, int d) { return enc != nullptr && T > 0 && d > 0; }

// The RNN-T loop shared by the offline and the streaming decoder. Returns false at the cap.
bool rnnt_loop(const ParakeetDecoder& dec, Transducer& td, const std::vector<float>& enc_proj, int T,
               LstmState& state, std::int32_t& last, int frame_offset, std::vector<TokenEmission>& out,
               int& iterations, int& emitted) {
  LstmState cand;
  const int cap = 16 * T + 1024;
  int t = 0, symbols = 0;
  bool need_prediction = true;
  iterations = 0;
  emitted = 0;
  while (t < T && iterations < cap) {
    if (need_prediction) td.predict(last, state, cand);
    const float* logits = td.joint(enc_proj.data() + static_cast<size_t>(t) * dec.J);
    int k = argmax(logits, dec.V);
    if (k == dec.blank) {
      t += 1;
      symbols = 0;
      need_prediction = false;
    } else {
      out.push_back({k, td.confidence(logits), frame_offset + t, 1});
      ++emitted;
      state = cand;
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

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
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
  std::vector<std::uint8_t> raw(nbytes);
  if (t->buffer != nullptr) {
    ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
  } else if (t->data != nullptr) {
    std::copy_n(static_cast<const std::uint8_t*>(t->data), nbytes, raw.data());
  } else {
    log_printf(log_error, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  out.resize(static_cast<size_t>(nelem));
  if (t->type == GGML_TYPE_F32) {
    std::copy_n(reinterpret_cast<const float*>(raw.data()), nelem, out.data());
  } else {
    traits->to_float(raw.data(), out.data(), nelem);
  }
  return true;
}

std::int32_t prepare_decoder_heads(const ParakeetHparams& hp, const ParakeetWeights& w, ParakeetDecoder& dec) {
  dec = ParakeetDecoder{};
  dec.kind = hp.head_kind;
  if (hp.head_kind == HeadKind::ctc) {
    dec.N = hp.ctc_classes;
    dec.blank = dec.N - 1;
    dec.d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, dec.ctc_w) || !read_tensor_to_f32(w.ctc_b, dec.ctc_b)) return 4;
    const size_t want = static_cast<size_t>(dec.N) * static_cast<size_t>(dec.d_enc);
    if (dec.ctc_w.size() != want) {
      log_printf(log_error, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", dec.ctc_w.size(), want);
      return 4;
    }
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
  if (!read_tensor_to_f32(w.pred_embed, dec.embed)) return 4;
  if (dec.embed.size() != static_cast<size_t>(dec.V) * P) {
    log_printf(log_error, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", dec.embed.size(),
         static_cast<size_t>(dec.V) * P);
    return 4;
  }
  dec.layers.resize(w.lstm.size());
  for (size_t i = 0; i < w.lstm.size(); ++i) {
    auto& L = dec.layers[i];
    if (!read_tensor_to_f32(w.lstm[i].wx, L.wx) || !read_tensor_to_f32(w.lstm[i].wh, L.wh)) return 4;
    if (L.wx.size() != 4 * P * P || L.wh.size() != 4 * P * P) {
      log_printf(log_error, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", static_cast<int>(i));
      return 4;
    }
    if (!read_tensor_to_f32(w.lstm[i].bias, L.bias)) return 4;
    if (L.bias.size() != 4 * P) {
      log_printf(log_error, "parakeet decoder: pred.lstm.%d bias wrong size", static_cast<int>(i));
      return 4;
    }
  }
  dec.d_enc = hp.d_model;
  dec.J = hp.joint_hidden;
  dec.Nj = hp.pred_vocab + hp.joint_num_extra_outputs;
  dec.activation = hp.joint_activation;
  if (!read_tensor_to_f32(w.joint_enc_w, dec.enc_w) || !read_tensor_to_f32(w.joint_enc_b, dec.enc_b) ||
      !read_tensor_to_f32(w.joint_pred_w, dec.pred_w) || !read_tensor_to_f32(w.joint_pred_b, dec.pred_b) ||
      !read_tensor_to_f32(w.joint_out_b, dec.out_b))
    return 4;
  if (w.joint_out_w == nullptr) {
    log_printf(log_error, "parakeet decoder: joint out_w missing");
    return 4;
  }
  if (w.joint_out_w->ne[0] != dec.J || w.joint_out_w->ne[1] != dec.Nj) {
    log_printf(log_error, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
         static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), dec.J, dec.Nj);
    return 4;
  }
  if (!read_tensor_to_f32(w.joint_out_w, dec.out_w)) return 4;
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
  const auto t0 = Clock::now();
  std::vector<float> enc_proj;
  project_frames(enc, T, d, dec.enc_w, dec.enc_b, dec.J, choose_threads(n_threads), enc_proj);
  const double proj_ms = ms_since(t0);

  Transducer td(dec, choose_threads(n_threads));
  LstmState state, cand;
  LstmState::init(state, static_cast<int>(dec.layers.size()), dec.P);
  const int cap = 16 * T + 1024;
  const int n_dur = static_cast<int>(dec.durations.size());
  int t = 0, last = -1, symbols = 0, iterations = 0;
  bool need_prediction = true;
  const size_t before = out.size();
  while (t < T && iterations < cap) {
    if (need_prediction) td.predict(last, state, cand);
    const float* logits = td.joint(enc_proj.data() + static_cast<size_t>(t) * dec.J);
    int k = argmax(logits, dec.V);
    int duration = n_dur >= 2 ? dec.durations[static_cast<size_t>(argmax(logits + dec.V, dec.Nj - dec.V))]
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
      state = cand;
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
  const auto t0 = Clock::now();
  std::vector<float> enc_proj;
  project_frames(enc, T, d, dec.enc_w, dec.enc_b, dec.J, choose_threads(n_threads), enc_proj);
  LstmState state;
  LstmState::init(state, static_cast<int>(dec.layers.size()), dec.P);
  const double proj_ms = ms_since(t0);
  std::int32_t last = -1;
  int iterations = 0, emitted = 0;
  Transducer td(dec, choose_threads(n_threads));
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
  const int n_layers = static_cast<int>(dec.layers.size());
  if (!state.shaped(n_layers, dec.P)) {
    LstmState::init(state, n_layers, dec.P);
    last_token = -1;
  }
  const int threads = choose_threads(n_threads);
  TransducerPtr local;
  TransducerPtr& td = keep != nullptr ? *keep : local;
  if (td == nullptr || &td->decoder() != &dec || td->threads() != threads) td.reset(new Transducer(dec, threads));
  std::vector<float> enc_proj;
  td->project(enc, T, d, dec.enc_w, dec.enc_b, dec.J, enc_proj);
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
  std::vector<float> logits;
  project_frames(enc, T, d, dec.ctc_w, dec.ctc_b, dec.N, choose_threads(0), logits);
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
    int k = argmax(row, dec.N);
    if (k != prev && k != dec.blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
  log_printf(log_debug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms,
       static_cast<int>(out.size() - before));
  return 0;
}

}  // namespace transcribe::parakeet
