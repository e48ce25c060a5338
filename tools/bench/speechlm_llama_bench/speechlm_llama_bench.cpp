// qwen3_asr's Qwen3 decoder at the widths of the 0.6B model (1024 wide, 3072 feed-forward, 16
// query and 8 key/value heads of 128, 151936 pieces, the head tied to the embedding) and of the
// 1.7B one (2048 wide, 6144 feed-forward; the decoder of the larger Qwen3 ASR and of Canary
// Qwen) against llama.cpp on the same weights. One set of random weights is written by the family's fixture
// writer and copied tensor by tensor, bytes unchanged, into a "qwen3" file in llama.cpp's own
// layout, which llama-bench times as a child process in the same run. Per shape, weight type
// (Q8_0, F16, and Q5_K, the catalog's default for the larger models) and thread count (8, 2),
// interleaved:
//   - prefill of P tokens in one pass, tokens per second, against llama-bench's pp P;
//   - the token step after D tokens of context (G steps, the engine's greedy loop on the
//     engine's step graph) against llama-bench's tg G at depth D;
// each as a ratio (above 1: ours faster) with the load average before and after, against
// llama.cpp as it runs by default and with its matrices as the file stores them (--repack 0,
// as ours are); and the peak resident memory of each side beside the weights. The sides take
// turns round by round (ours, then each llama-bench timing), so that the machine's load, which
// moves by the second here, falls on both alike; best of the rounds on each side (a loaded
// machine only ever slows a round down). Each round of each side runs in a child process of
// its own, after a warm-up pass. The two files are written once into the temporary folder and
// kept for the next run.
//
// Knobs: BF_BENCH_SHAPES ("0.6b,1.7b"), BF_BENCH_LAYERS (decoder depth, default 16 of the 0.6B
// model's 28 and 8 of the 1.7B model's 28: the fixture writer keeps every value as a float, so
// the full depths at F16 would need about 3.6 and 11 GB), BF_BENCH_PREFILL
// (P, 512), BF_BENCH_DEPTH (D, 256), BF_BENCH_STEPS (G, 64), BF_BENCH_ROUNDS (5),
// BF_BENCH_THREADS ("8,2"), BF_BENCH_TYPES ("q8_0,f16,q5_k"; also q4_k, q6_k), BF_LLAMA_BENCH (the llama-bench binary),
// BF_BENCH_SIDES ("ours,llama"; "ours" times our side alone, for profiling it), BF_BENCH_PROFILE
// (set: our step graph's first nodes, the spread of our step times and our memory at each stage,
// on stderr; "prefill": one more prefill node by node, its time per operation and product shape,
// with each product's GFLOP/s, on stderr; "step": the same for one more run of the token steps,
// its prompt's nodes among them).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <nlohmann/json.hpp>

#include "engine/native/core/threads.hpp"
#include "engine/native/speechlm/qwen3_asr/qwen3_asr.hpp"
#include "tools/bench/common/knobs.hpp"
#include "tools/bench/common/memory_read.hpp"
#include "tools/speechlm_fixture/speechlm_fixture.hpp"
#include "transcribe.h"

namespace {

using bf::fixtures::Qwen3AsrSpec;
namespace sl = transcribe::speechlm;

constexpr int kVocab = 151936;
constexpr int kBudget = 256;  // the output reserve the family's run sizes its cache with

using bf::bench::env_int;

std::string env_str(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The decoder widths timed, each with the depth it is written at by default.
struct Shape {
  std::string name;
  int hidden, intermediate, n_heads, n_kv_heads, head_dim, layers;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {{"0.6b", 1024, 3072, 16, 8, 128, 16}, {"1.7b", 2048, 6144, 16, 8, 128, 8}};
  return kShapes;
}

struct WeightType {
  std::string name;
  ggml_type type;
};

const std::vector<WeightType>& weight_types() {
  static const std::vector<WeightType> kTypes = {{"q8_0", GGML_TYPE_Q8_0}, {"f16", GGML_TYPE_F16},
                                                 {"q5_k", GGML_TYPE_Q5_K}, {"q4_k", GGML_TYPE_Q4_K},
                                                 {"q6_k", GGML_TYPE_Q6_K}};
  return kTypes;
}

struct Config {
  int layers = env_int("BF_BENCH_LAYERS", 0);  // 0: the shape's own
  int prefill = env_int("BF_BENCH_PREFILL", 512);
  int depth = env_int("BF_BENCH_DEPTH", 256);
  int steps = env_int("BF_BENCH_STEPS", 64);
  int rounds = env_int("BF_BENCH_ROUNDS", 5);
  bool llama = env_str("BF_BENCH_SIDES", "ours,llama").find("llama") != std::string::npos;
  std::string llama_bench =
      env_str("BF_LLAMA_BENCH", std::string(BF_SOURCE_DIR) + "/third_party/llama-server/bin/llama-bench");
};

double loadavg() {
  std::ifstream f("/proc/loadavg");
  double one = -1;
  f >> one;
  return one;
}

// ---- child processes ------------------------------------------------------------------------

struct Child {
  bool ok = false;
  std::string out;
  double peak_mib = 0;
};

// Runs `body` in a forked child whose stdout is a pipe; what it prints and its peak RSS.
Child run_child(const std::function<int()>& body) {
  Child c;
  int fd[2];
  if (pipe(fd) != 0) return c;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return c;
  if (pid == 0) {
    close(fd[0]);
    dup2(fd[1], STDOUT_FILENO);
    close(fd[1]);
    const int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  close(fd[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return c;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  c.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return c;
}

// Runs a program with its stderr in `log`.
Child run_program(const std::vector<std::string>& argv, const std::string& log) {
  return run_child([&] {
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return 127;
  });
}

// ---- the two files ----------------------------------------------------------------------------

Qwen3AsrSpec decoder_spec(const Shape& shape, ggml_type type, int layers) {
  Qwen3AsrSpec s;  // the small default encoder: only the decoder is timed
  s.lm.n_layers = layers;
  s.lm.hidden = shape.hidden;
  s.lm.intermediate = shape.intermediate;
  s.lm.n_heads = shape.n_heads;
  s.lm.n_kv_heads = shape.n_kv_heads;
  s.lm.head_dim = shape.head_dim;
  s.lm.max_pos = 40960;
  s.lm.rms_eps = 1e-6f;
  s.lm.rope_theta = 1e6f;
  s.lm.qk_norm = true;
  s.lm.output_head = false;
  s.lm.extra_vocab = kVocab - static_cast<int>(bf::fixtures::make_qwen3_asr_fixture(Qwen3AsrSpec{}).pieces.size());
  s.matrix_type = type;
  return s;
}

// Our tensor name -> llama.cpp's ("" for the encoder's, which llama.cpp has no use for).
std::string llama_name(const std::string& ours) {
  static const std::vector<std::pair<std::string, std::string>> kBlock = {
      {"norm_attn.weight", "attn_norm.weight"},   {"norm_ffn.weight", "ffn_norm.weight"},
      {"attn.q.weight", "attn_q.weight"},         {"attn.k.weight", "attn_k.weight"},
      {"attn.v.weight", "attn_v.weight"},         {"attn.o.weight", "attn_output.weight"},
      {"attn.q_norm.weight", "attn_q_norm.weight"}, {"attn.k_norm.weight", "attn_k_norm.weight"},
      {"ffn.gate.weight", "ffn_gate.weight"},     {"ffn.up.weight", "ffn_up.weight"},
      {"ffn.down.weight", "ffn_down.weight"}};
  if (ours == "dec.token_embd.weight") return "token_embd.weight";
  if (ours == "dec.output_norm.weight") return "output_norm.weight";
  if (ours == "dec.output.weight") return "output.weight";
  const std::string pfx = "dec.blocks.";
  if (ours.rfind(pfx, 0) != 0) return "";
  const size_t dot = ours.find('.', pfx.size());
  if (dot == std::string::npos) return "";
  const std::string layer = ours.substr(pfx.size(), dot - pfx.size()), rest = ours.substr(dot + 1);
  for (const auto& [a, b] : kBlock)
    if (rest == a) return "blk." + layer + "." + b;
  return "";
}

uint32_t u32_key(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  return id < 0 ? 0 : gguf_get_val_u32(g, id);
}

float f32_key(const gguf_context* g, const char* key) {
  const int64_t id = gguf_find_key(g, key);
  return id < 0 ? 0.0f : gguf_get_val_f32(g, id);
}

// The decoder of our file as a "qwen3" file: the same tensor bytes under llama.cpp's names,
// the hyper-parameters under its keys, our vocabulary's keys as they are.
bool write_llama_layout(const std::string& ours, const std::string& path) {
  ggml_context* data = nullptr;
  gguf_context* src = gguf_init_from_file(ours.c_str(), {false, &data});
  if (src == nullptr) return false;
  gguf_context* dst = gguf_init_empty();
  gguf_set_kv(dst, src);
  for (int64_t i = gguf_get_n_kv(dst) - 1; i >= 0; --i) {
    const std::string key = gguf_get_key(dst, i);
    if (key.rfind("tokenizer.", 0) != 0) gguf_remove_key(dst, key.c_str());
  }
  const std::string d = "stt.qwen3_asr.decoder.";
  auto u = [&](const char* k) { return u32_key(src, (d + k).c_str()); };
  gguf_set_val_str(dst, "general.architecture", "qwen3");
  gguf_set_val_str(dst, "general.name", "random qwen3 decoder");
  gguf_set_val_u32(dst, "qwen3.block_count", u("n_layers"));
  gguf_set_val_u32(dst, "qwen3.context_length", u("max_position_embeddings"));
  gguf_set_val_u32(dst, "qwen3.embedding_length", u("hidden_size"));
  gguf_set_val_u32(dst, "qwen3.feed_forward_length", u("intermediate_size"));
  gguf_set_val_u32(dst, "qwen3.attention.head_count", u("n_heads"));
  gguf_set_val_u32(dst, "qwen3.attention.head_count_kv", u("n_kv_heads"));
  gguf_set_val_u32(dst, "qwen3.attention.key_length", u("head_dim"));
  gguf_set_val_u32(dst, "qwen3.attention.value_length", u("head_dim"));
  gguf_set_val_f32(dst, "qwen3.rope.freq_base", f32_key(src, (d + "rope_theta").c_str()));
  gguf_set_val_f32(dst, "qwen3.attention.layer_norm_rms_epsilon", f32_key(src, (d + "rms_norm_eps").c_str()));
  int copied = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
    const std::string name = gguf_get_tensor_name(src, i), to = llama_name(name);
    if (to.empty()) continue;
    ggml_tensor* t = ggml_get_tensor(data, name.c_str());
    if (t == nullptr) return false;
    ggml_set_name(t, to.c_str());
    gguf_add_tensor(dst, t);
    ++copied;
  }
  const bool ok = copied > 0 && gguf_write_to_file(dst, path.c_str(), false);
  gguf_free(dst);
  gguf_free(src);
  ggml_free(data);
  return ok;
}

// Bytes (MiB) and values of the tensors of a file.
std::pair<double, long long> tensor_totals(const std::string& path) {
  ggml_context* meta = nullptr;
  gguf_context* g = gguf_init_from_file(path.c_str(), {true, &meta});
  if (g == nullptr) return {0, 0};
  double bytes = 0;
  long long values = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    bytes += static_cast<double>(gguf_get_tensor_size(g, i));
    const ggml_tensor* t = ggml_get_tensor(meta, gguf_get_tensor_name(g, i));
    if (t != nullptr) values += ggml_nelements(t);
  }
  gguf_free(g);
  ggml_free(meta);
  return {bytes / (1024.0 * 1024.0), values};
}

// ---- our side -----------------------------------------------------------------------------------

// The cache as the family's run sizes it for `tokens` of prompt, cleared.
bool reset_cache(transcribe::qwen3_asr::QwenAsrSession& s, int32_t tokens) {
  auto& m = s.qmodel();
  const auto& d = m.hp.dec;
  const int32_t L = sl::context_limit(s.n_ctx, d.max_pos);
  const int32_t K = sl::pow2_window(tokens + kBudget, L);
  if (s.kv.k != nullptr && s.kv.n_ctx >= K) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_aux = 0;
    return true;
  }
  return transcribe::causal_lm::kv_init(s.kv, m.backends.primary, K, d.n_kv_heads, d.head_dim, d.n_layers,
                                        s.kv_precision == 1 ? 0 : 1);
}

// The prompt of `ids` through the decoder in one pass, as the family's run does it; the
// seconds from the graph's building to the first token.
double prefill(transcribe::qwen3_asr::QwenAsrSession& s, const std::vector<int32_t>& ids) {
  auto& m = s.qmodel();
  const int32_t T = static_cast<int32_t>(ids.size());
  const auto t0 = std::chrono::steady_clock::now();
  if (!reset_cache(s, T)) return -1;
  if (!sl::new_context(s.compute_ctx, 16u << 20, "bench: compute context")) return -1;
  sl::PrefillSpec ps;
  ps.T = T;
  ps.injection = sl::Injection::splice;
  ps.prefix = T;
  ps.flash = s.dec_flash;
  const sl::PrefillGraph pg = sl::build_prefill_graph(s.compute_ctx, m.w.dec, m.hp.dec, s.kv, ps, "bench");
  if (pg.graph == nullptr) return -1;
  if (!sl::ensure_scheduler(s.sched, m.backends, "bench: scheduler")) return -1;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return -1;
  ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const auto mask = sl::causal_mask(T, T, 0);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  transcribe::apply_thread_count(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return -1;
  s.kv.n_past = static_cast<uint32_t>(T);
  const int32_t first = sl::argmax(sl::read_f32(pg.logits).data(), m.hp.dec.vocab);
  (void)first;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Time per kind of node through the scheduler's eval callback, from each node's ask to its end
// (so each node's own barrier is in, the host's work between nodes is not); the products are
// told apart by their weight's shape, with the rate their multiply-adds reach.
struct NodeProfile {
  std::chrono::steady_clock::time_point asked;
  struct Row {
    double seconds = 0, flops = 0;
    int count = 0;
  };
  std::map<std::string, Row> rows;

  static bool observe(ggml_tensor* t, bool ask, void* user) {
    auto* p = static_cast<NodeProfile*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (ask) {
      p->asked = now;
      return true;
    }
    std::string kind = ggml_op_desc(t);
    double flops = 0;
    const ggml_tensor* w = t->src[0];
    const bool weight = w != nullptr && w->buffer != nullptr &&
                        ggml_backend_buffer_get_usage(w->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
    if ((t->op == GGML_OP_CUSTOM || t->op == GGML_OP_MUL_MAT) && weight) {
      char buf[128];
      std::snprintf(buf, sizeof buf, " %s [%lld x %lld] x %lld", ggml_type_name(w->type), static_cast<long long>(w->ne[0]),
                    static_cast<long long>(w->ne[1]), static_cast<long long>(ggml_nrows(t)));
      kind += buf;
      // Every row of the weight (a gated product stores half as many).
      flops = 2.0 * static_cast<double>(w->ne[0]) * static_cast<double>(w->ne[1]) * static_cast<double>(ggml_nrows(t));
    } else if (t->op == GGML_OP_CUSTOM) {
      kind += std::string(" ") + ggml_get_name(t);
    }
    Row& r = p->rows[kind];
    r.seconds += std::chrono::duration<double>(now - p->asked).count();
    r.flops += flops;
    ++r.count;
    return true;
  }

  void print(const char* what) const {
    double total = 0;
    for (const auto& [k, r] : rows) total += r.seconds;
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [k, r] : rows) order.emplace_back(r.seconds, k);
    std::sort(order.rbegin(), order.rend());
    std::fprintf(stderr, "%s node by node: %.1f ms in all\n", what, total * 1e3);
    for (const auto& [sec, k] : order) {
      const Row& r = rows.at(k);
      std::fprintf(stderr, "  %5.1f %%  %8.2f ms  x%-4d  %s", 100 * sec / total, sec * 1e3, r.count, k.c_str());
      if (r.flops > 0) std::fprintf(stderr, "  %.0f GFLOP/s", r.flops / sec / 1e9);
      std::fprintf(stderr, "\n");
    }
  }
};

// After a prefill of `depth` tokens, `steps` tokens through the family's step graph and greedy
// loop; seconds per token, wall and compute alone.
std::pair<double, double> step(transcribe::qwen3_asr::QwenAsrSession& s, const std::vector<int32_t>& ids,
                               int steps) {
  auto& m = s.qmodel();
  const int32_t D = static_cast<int32_t>(ids.size());
  if (prefill(s, ids) < 0) return {-1, -1};
  const int32_t L = sl::context_limit(s.n_ctx, m.hp.dec.max_pos);
  const int32_t max_n_kv = std::min(sl::pow2_window(D + kBudget, L), s.kv.n_ctx);
  const sl::StepBuilder inner = sl::step_builder(s.compute_ctx, 8u << 20, s.sched, m.w.dec, m.hp.dec, s.kv,
                                                 s.dec_flash, "bench", "bench: step context", "bench: step graph");
  static bool shown = false;
  const sl::StepBuilder build = [&](int32_t n_kv, sl::StepGraph& g) {
    const transcribe_status st = inner(n_kv, g);
    if (st == TRANSCRIBE_OK && !shown && std::getenv("BF_BENCH_PROFILE") != nullptr) {
      shown = true;
      const int n = ggml_graph_n_nodes(g.graph);
      std::fprintf(stderr, "step graph: %d nodes\n", n);
      for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(g.graph, i);
        std::fprintf(stderr, "  %3d %-14s %-28s [%lld %lld %lld %lld]\n", i, ggml_op_desc(t), ggml_get_name(t),
                     (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3]);
        if (i > 40) break;
      }
    }
    return st;
  };
  sl::GreedySpec gs;
  gs.first_position = D;
  gs.max_n_kv = max_n_kv;
  gs.budget = steps + 1;
  gs.eos = -1;  // never ends early: every round takes the same number of steps
  gs.open_through = D;
  gs.compute_failure = "bench: step compute failed (%d)";
  gs.keep_step_times = std::getenv("BF_BENCH_PROFILE") != nullptr;
  std::vector<int32_t> tokens = {ids.back()};
  sl::GreedyResult gr;
  const auto t0 = std::chrono::steady_clock::now();
  if (sl::greedy_decode(&s, s.sched, build, gs, tokens, gr) != TRANSCRIBE_OK || gr.steps < 1) return {-1, -1};
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (gs.keep_step_times) {
    std::vector<double> ms = gr.step_ms;
    std::sort(ms.begin(), ms.end());
    std::fprintf(stderr, "step ms:");
    for (const double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0})
      std::fprintf(stderr, " %.2f", ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))]);
    std::fprintf(stderr, "\n");
  }
  return {wall / gr.steps, static_cast<double>(gr.compute_us) / 1e6 / gr.steps};
}

std::vector<int32_t> random_ids(int n, uint32_t seed) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (auto& id : ids) {
    seed = seed * 1664525u + 1013904223u;
    id = static_cast<int32_t>((seed >> 8) % kVocab);
  }
  return ids;
}

// With BF_BENCH_PROFILE, the resident and peak memory (MiB) at one point of our side, on stderr.
void show_memory(const char* at) {
  if (std::getenv("BF_BENCH_PROFILE") == nullptr) return;
  std::ifstream f("/proc/self/status");
  double rss = -1, hwm = -1;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024.0;
  }
  std::fprintf(stderr, "memory %-14s resident %7.1f MiB, peak %7.1f MiB\n", at, rss, hwm);
}

// Prints "pp <tokens/s> tg <tokens/s> tg_compute <tokens/s>" of one pass after a warm-up.
int our_side(const std::string& path, int threads, const Config& c) {
  transcribe::qwen3_asr::register_qwen3_asr_arch();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &m) != TRANSCRIBE_OK) return 1;
  show_memory("after the load");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(m, &sp, &raw) != TRANSCRIBE_OK) return 1;
  auto& s = *static_cast<transcribe::qwen3_asr::QwenAsrSession*>(raw);
  show_memory("after the session");
  const auto pp_ids = random_ids(c.prefill, 7), depth_ids = random_ids(c.depth, 11);
  double pp = 1e30, tg = 1e30, tg_compute = 1e30;
  for (int r = 0; r <= 1; ++r) {  // pass 0 warms up
    const double p = prefill(s, pp_ids);
    show_memory("after a prompt");
    const auto [w, k] = step(s, depth_ids, c.steps);
    show_memory("after the steps");
    if (p < 0 || w < 0) return 1;
    if (r == 0) continue;
    pp = std::min(pp, p), tg = std::min(tg, w), tg_compute = std::min(tg_compute, k);
  }
  const char* profile = std::getenv("BF_BENCH_PROFILE");
  if (profile != nullptr && std::string(profile) == "prefill") {
    NodeProfile np;
    ggml_backend_sched_set_eval_callback(s.sched, &NodeProfile::observe, &np);
    const double p = prefill(s, pp_ids);
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    std::fprintf(stderr, "prefill of %d: %.1f ms timed, %.1f ms node by node\n", c.prefill, 1e3 * pp, 1e3 * p);
    np.print("prefill");
  }
  if (profile != nullptr && std::string(profile) == "step") {
    NodeProfile np;
    ggml_backend_sched_set_eval_callback(s.sched, &NodeProfile::observe, &np);
    const auto [w, k] = step(s, depth_ids, c.steps);
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    std::fprintf(stderr, "%d steps: %.2f ms a step timed, %.2f ms node by node\n", c.steps, 1e3 * tg, 1e3 * w);
    np.print("steps (their prompt among them)");
  }
  std::printf("pp %.6f tg %.6f tg_compute %.6f\n", c.prefill / pp, 1.0 / tg, 1.0 / tg_compute);
  transcribe_session_free(raw);
  transcribe_model_free(m);
  return 0;
}

// ---- llama-bench ------------------------------------------------------------------------------

// Tokens per second of one llama-bench pass (after its own warm-up); -1 when it failed.
// `repack`: llama.cpp's default, its matrices rearranged at load for its own kernels; without
// it they stay as the file stores them, as ours do.
double llama_rate(const Config& c, const std::string& model, int threads, bool prompt, bool repack,
                  double* peak_mib, std::string* described = nullptr) {
  std::vector<std::string> argv = {c.llama_bench, "-m", model, "-t", std::to_string(threads), "-r", "1", "-fa", "on", "--repack", repack ? "1" : "0",
                                   "-o", "json"};
  if (prompt) {
    argv.insert(argv.end(), {"-p", std::to_string(c.prefill), "-n", "0"});
  } else {
    argv.insert(argv.end(), {"-p", "0", "-n", std::to_string(c.steps), "-d", std::to_string(c.depth)});
  }
  const std::string log = (std::filesystem::temp_directory_path() / "bf_llama_bench.log").string();
  const Child ch = run_program(argv, log);
  *peak_mib = std::max(*peak_mib, ch.peak_mib);
  if (!ch.ok) {
    std::fprintf(stderr, "llama-bench failed; its messages are in %s\n", log.c_str());
    return -1;
  }
  try {
    const auto j = nlohmann::json::parse(ch.out);
    if (!j.is_array() || j.empty()) return -1;
    const auto& row = j.back();
    if (described != nullptr)
      *described = row.value("model_type", std::string("?")) + ", " + std::to_string(row.value("model_n_params", 0LL)) +
                   " parameters, " + std::to_string(row.value("model_size", 0LL)) + " bytes, " +
                   row.value("cpu_info", std::string("?"));
    double best = -1;
    if (row.contains("samples_ts"))
      for (const auto& v : row["samples_ts"]) best = std::max(best, v.get<double>());
    if (best < 0 && row.contains("avg_ts")) best = row["avg_ts"].get<double>();
    return best;
  } catch (const nlohmann::json::exception&) {
    return -1;
  }
}

}  // namespace

int main() {
  const Config c;
  if (c.llama && access(c.llama_bench.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no llama-bench at %s (scripts/setup builds it)\n", c.llama_bench.c_str());
    return 1;
  }
  std::vector<int> thread_counts;
  for (const auto& t : split(env_str("BF_BENCH_THREADS", "8,2"))) thread_counts.push_back(std::atoi(t.c_str()));
  std::printf("prefill %d tokens; token step after %d tokens of context (%d steps); best of %d interleaved rounds\n",
              c.prefill, c.depth, c.steps, c.rounds);
  int failures = 0;
  for (const auto& shape_name : split(env_str("BF_BENCH_SHAPES", "0.6b,1.7b"))) {
    const auto shape_it =
        std::find_if(shapes().begin(), shapes().end(), [&](const Shape& s) { return s.name == shape_name; });
    if (shape_it == shapes().end()) {
      std::fprintf(stderr, "no decoder shape \"%s\" (0.6b, 1.7b)\n", shape_name.c_str());
      ++failures;
      continue;
    }
    const Shape& shape = *shape_it;
    const int layers = c.layers > 0 ? c.layers : shape.layers;
    std::printf("qwen3_asr decoder (Qwen3 %s widths: %d wide, %d feed-forward, %d layers, vocabulary %d) against "
                "llama-bench\n",
                shape.name.c_str(), shape.hidden, shape.intermediate, layers, kVocab);
    for (const auto& type_name : split(env_str("BF_BENCH_TYPES", "q8_0,f16,q5_k"))) {
      const auto type_it = std::find_if(weight_types().begin(), weight_types().end(),
                                        [&](const WeightType& w) { return w.name == type_name; });
      if (type_it == weight_types().end()) {
        std::fprintf(stderr, "no weight type \"%s\" (q8_0, f16, q5_k, q4_k, q6_k)\n", type_name.c_str());
        ++failures;
        continue;
      }
      const ggml_type type = type_it->type;
      const auto dir = std::filesystem::temp_directory_path();
      const std::string stem = "bf_qwen3_lm_" + shape.name + "_" + std::to_string(layers) + "_" + type_name;
      const std::string ours = (dir / (stem + ".gguf")).string(), llama = (dir / (stem + "_llama.gguf")).string();
      // Written once and kept (each under a private name first, so that a run beside this one
      // never reads half a file).
      auto ensure = [](const std::string& path, const std::function<bool(const std::string&)>& write) {
        if (std::filesystem::exists(path)) return true;
        const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
        if (!run_child([&] { return write(tmp) ? 0 : 1; }).ok) {
          std::filesystem::remove(tmp);
          return false;
        }
        std::filesystem::rename(tmp, path);
        return true;
      };
      const bool written =
          ensure(ours,
                 [&](const std::string& p) {
                   return bf::fixtures::write_qwen3_asr_gguf(
                       bf::fixtures::make_qwen3_asr_fixture(decoder_spec(shape, type, layers)), p);
                 }) &&
          ensure(llama, [&](const std::string& p) { return write_llama_layout(ours, p); });
      if (!written) {
        std::fprintf(stderr, "%s: writing the model files failed\n", type_name.c_str());
        ++failures;
        continue;
      }
      const auto [weights, values] = tensor_totals(llama);
      for (const int t : thread_counts) {
        const double load0 = loadavg();
        double pp = -1, tg = -1, tgc = -1, ll_pp = -1, ll_tg = -1, st_pp = -1, st_tg = -1;
        double peak_ours = 0, peak_llama = 0, peak_stored = 0, read_s = 1e30;
        std::string described;
        // A token step reads every weight once (the head is the embedding), so a read of as
        // many bytes is its floor; timed in the rounds, beside the two sides, its buffer held
        // only while it is timed (a child forked beside it would count its pages).
        auto time_read = [&] { return bf::bench::MemoryRead(static_cast<size_t>(weights * 1048576.0)).best_seconds(t, 3); };
        bool failed = false;
        auto best = [&](double& slot, double v) {
          if (v < 0) failed = true;
          slot = std::max(slot, v);
        };
        for (int r = 0; r < c.rounds && !failed; ++r) {
          const Child us = run_child([&] { return our_side(ours, t, c); });
          double p = -1, g = -1, k = -1;
          if (us.ok) std::sscanf(us.out.c_str(), "pp %lf tg %lf tg_compute %lf", &p, &g, &k);
          best(pp, p), best(tg, g), best(tgc, k);
          peak_ours = std::max(peak_ours, us.peak_mib);
          read_s = std::min(read_s, time_read());
          if (!c.llama) continue;
          best(ll_pp, llama_rate(c, llama, t, true, true, &peak_llama, r == 0 ? &described : nullptr));
          best(ll_tg, llama_rate(c, llama, t, false, true, &peak_llama));
          best(st_pp, llama_rate(c, llama, t, true, false, &peak_stored));
          best(st_tg, llama_rate(c, llama, t, false, false, &peak_stored));
        }
        const double load1 = loadavg();
        if (failed) ++failures;
        std::printf("%s/%s, %d threads, load %.1f -> %.1f\n", shape.name.c_str(), type_name.c_str(), t, load0, load1);
        if (t == thread_counts.front())
          std::printf("  the llama.cpp file holds %lld values, %.0f MiB; llama-bench read it as: %s\n", values, weights,
                      described.c_str());
        std::printf("  prefill %4d   ours %8.1f tok/s   llama.cpp %8.1f  ratio %5.2f   (matrices as stored: %8.1f, "
                    "ratio %5.2f)\n",
                    c.prefill, pp, ll_pp, pp / ll_pp, st_pp, pp / st_pp);
        std::printf("  step at %4d   ours %8.2f ms      llama.cpp %8.2f  ratio %5.2f   (matrices as stored: %8.2f, "
                    "ratio %5.2f)   ours, compute alone %.2f ms\n",
                    c.depth, 1e3 / tg, 1e3 / ll_tg, tg / ll_tg, 1e3 / st_tg, tg / st_tg, 1e3 / tgc);
        std::printf("  weight read    %8.2f ms (%.0f MiB once, %d threads)   ours at %.2f of it   llama.cpp at %.2f\n",
                    1e3 * read_s, weights, t, read_s * tg, read_s * ll_tg);
        std::printf("  peak memory    ours %6.0f MiB (weights + %.0f)   llama.cpp %6.0f MiB (weights + %.0f; as stored "
                    "%.0f)\n",
                    peak_ours, peak_ours - weights, peak_llama, peak_llama - weights, peak_stored);
        std::fflush(stdout);
      }
    }
  }
  std::printf("ratios are rates, above 1: ours faster\n");
  return failures == 0 ? 0 : 1;
}
