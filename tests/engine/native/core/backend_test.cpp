// Devices, backend selection, guarded teardown, switches, weights in backend buffers, float
// tensors from the file and tensor dumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "engine/native/core/core.hpp"
#include "engine_log_capture.hpp"
#include "ggml-alloc.h"
#include "temp_dir.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace {

using bf::gguf_fixture::GgufBuilder;

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) { setenv(name.c_str(), value, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

ggml_backend_dev_t cpu_device() {
  transcribe_init_backends_default();
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}

TEST(Devices, TheCpuDeviceIsListedWithItsIndex) {
  ASSERT_EQ(transcribe_init_backends_default(), 0);
  ASSERT_EQ(transcribe_init_backends_default(), 0);  // run once, later calls answer at once
  const int32_t n = transcribe_device_count();
  ASSERT_GE(n, 1);
  int cpu_index = -1;
  for (int32_t i = 0; i < n; ++i) {
    transcribe_device d = transcribe_device_get(i);
    ASSERT_NE(d, nullptr);
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    ASSERT_EQ(transcribe_device_get_info(d, &info), 0);
    ASSERT_NE(info.name, nullptr);
    ASSERT_NE(info.description, nullptr);
    if (std::string(info.backend) == "cpu") {
      cpu_index = i;
      EXPECT_EQ(info.type, 0);
      EXPECT_GT(info.memory_total, 0u);
    }
  }
  EXPECT_GE(cpu_index, 0);
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(n), nullptr);

  transcribe_device_info info;
  transcribe_device_info_init(&info);
  int not_a_device = 0;
  EXPECT_EQ(transcribe_device_get_info(&not_a_device, &info), 1);
  EXPECT_EQ(transcribe_device_get_info(nullptr, &info), 1);
  EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), nullptr), 1);
  info.struct_size = 31;
  EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 14);
  info.struct_size = 32;
  info.memory_total = 77;
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(cpu_index), &info), 0);
  EXPECT_STREQ(info.backend, "cpu");
  EXPECT_EQ(info.memory_total, 77u);  // outside the caller's record
}

TEST(Devices, KindsAndNames) {
  struct Case {
    enum ggml_backend_dev_type type;
    const char* reg;
    const char* want;
  } cases[] = {
      {GGML_BACKEND_DEVICE_TYPE_CPU, "CPU", "cpu"},      {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", "accel"},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL", "metal"},    {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", "metal"},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", "vulkan"}, {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", "cuda"},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", "rocm"},    {GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", "sycl"},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL", "gpu"},   {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, "gpu"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(transcribe::backend_kind_name(transcribe::classify_backend_kind(c.type, c.reg)), c.want);
  EXPECT_STREQ(transcribe::backend_kind_name(0), "unknown");
  EXPECT_STREQ(transcribe::backend_kind_name(9), "unknown");
}

TEST(BackendSelection, RequestsAndExplicitDevices) {
  ggml_backend_dev_t cpu = cpu_device();
  ASSERT_NE(cpu, nullptr);
  int bogus = 0;
  struct Case {
    int32_t request;
    ggml_backend_dev_t device;
    transcribe_status want;
    std::string message;
  } cases[] = {
      {0, nullptr, 0, ""},
      {1, nullptr, 0, "sel: using cpu backend (strict)"},
      {4, nullptr, 0, "sel: using cpu backend (with accel)"},
      {3, nullptr, 8, "sel: vulkan backend requested but not available"},
      {2, nullptr, 8, "sel: metal backend requested but not available"},
      {9, nullptr, 1, "sel: invalid transcribe_backend_request value 9"},
      {1, cpu, 0, std::string("sel: using selected cpu device: ") + ggml_backend_dev_name(cpu)},
      {2, cpu, 1, "sel: selected cpu device does not match requested metal backend"},
      {7, cpu, 1, "sel: invalid transcribe_backend_request value 7"},
      {0, reinterpret_cast<ggml_backend_dev_t>(&bogus), 1, "sel: device handle is not registered with this runtime"},
  };
  for (const auto& c : cases) {
    bf::test::EngineLogCapture cap;
    transcribe::BackendSelection sel;
    EXPECT_EQ(transcribe::select_model_backend(c.request, c.device, "sel", &sel), c.want) << c.request;
    if (!c.message.empty()) {
      EXPECT_TRUE(cap.contains(c.message)) << c.message;
    }
    if (c.want == 0) {
      EXPECT_EQ(sel.primary_kind, transcribe::kBackendCpu);
      ASSERT_FALSE(sel.backends.empty());
      EXPECT_EQ(sel.backends.back(), sel.primary);  // the host CPU backend is last
      EXPECT_EQ(sel.cpu(), sel.primary);
    }
  }
}

TEST(BackendSelection, FaultInjectionAndGuardedTeardown) {
  {
    EnvVar e("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
    bf::test::EngineLogCapture cap;
    transcribe::BackendSelection sel;
    EXPECT_EQ(transcribe::select_model_backend(1, nullptr, "fi", &sel), 8);
    EXPECT_TRUE(cap.contains(2, std::string("fi: device \"") + ggml_backend_dev_name(cpu_device()) +
                                    "\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"));
    EXPECT_TRUE(cap.contains(3, "fi: failed to initialize CPU backend"));
  }
  {
    EnvVar e("TRANSCRIBE_TEST_DEV_INIT_THROW", "no-such-device");
    transcribe::BackendSelection sel;
    EXPECT_EQ(transcribe::select_model_backend(1, nullptr, "fi", &sel), 0);
  }
  ggml_backend_t b = transcribe::init_device_guarded(cpu_device(), "td");
  ASSERT_NE(b, nullptr);
  EnvVar e("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
  bf::test::EngineLogCapture cap;
  transcribe::guarded_backend_free(b);
  transcribe::guarded_buffer_free(nullptr);
  EXPECT_TRUE(cap.contains(2, "ggml_backend_free threw during teardown (contained; resource may leak): "
                              "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"));
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(Switches, FlashAttentionAndFlags) {
  struct Case {
    const char* no_flash;
    const char* force_flash;
    bool initial;
    bool want;
  } cases[] = {
      {nullptr, nullptr, true, true}, {"1", "1", false, true},  {"0", nullptr, true, true},
      {"1", nullptr, true, false},    {"", "yes", false, true}, {nullptr, "0", false, false},
  };
  for (const auto& c : cases) {
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1);
    if (c.force_flash) setenv("TRANSCRIBE_FORCE_FLASH", c.force_flash, 1);
    bool a = c.initial, b = c.initial;
    transcribe::apply_flash_attn_env(&a, &b);
    EXPECT_EQ(a, c.want) << (c.no_flash ? c.no_flash : "-") << (c.force_flash ? c.force_flash : "-");
    EXPECT_EQ(b, c.want);
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
  }
  EnvVar empty("TRANSCRIBE_SOME_SWITCH", "");
  EXPECT_EQ(transcribe::getenv_nonempty("TRANSCRIBE_SOME_SWITCH"), nullptr);
  EXPECT_FALSE(transcribe::env_flag("TRANSCRIBE_SOME_SWITCH"));
  EnvVar zero("TRANSCRIBE_OTHER_SWITCH", "0x");
  EXPECT_STREQ(transcribe::getenv_nonempty("TRANSCRIBE_OTHER_SWITCH"), "0x");
  EXPECT_FALSE(transcribe::env_flag("TRANSCRIBE_OTHER_SWITCH"));
}

// True when the CPU backend that was loaded offers the AMX weight buffer: the build has an
// AMX kernel variant and this machine runs it. A build of one plain variant has none.
bool loaded_cpu_offers_amx() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
    auto get = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
    for (ggml_backend_buffer_type_t* b = get ? get(dev) : nullptr; b && *b; ++b)
      if (std::string(ggml_backend_buft_name(*b)) == "AMX") return true;
  }
  return false;
}

class WeightsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = bf::test::fresh_dir();
    ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "w", &sel_), 0);
  }
  std::filesystem::path dir_;
  transcribe::BackendSelection sel_;
};

TEST_F(WeightsTest, QuantisedMatmulWeightsGoToTheExtraBufferAndStillMultiply) {
  const int64_t K = 256, N = 64, M = 4;
  std::vector<float> w(K * N), x(K * M);
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * static_cast<float>(i));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * static_cast<float>(i));
  ASSERT_TRUE(GgufBuilder("t").add_typed("proj.weight", GGML_TYPE_Q8_0, {K, N}, w).add_f32("norm.weight", {4, 2})
                  .add_typed("embed", GGML_TYPE_Q8_0, {K, N}, w).write(dir_ / "w.gguf"));
  transcribe::WeightStore store;
  auto not_embedding = [](const ggml_tensor* t) { return std::string(ggml_get_name(t)) != "embed"; };
  ASSERT_EQ(transcribe::load_weights((dir_ / "w.gguf").c_str(), sel_, "w", &store, not_embedding), 0);
  ggml_tensor* proj = store.get("proj.weight");
  ASSERT_NE(proj, nullptr);
  const std::string plain = ggml_backend_buft_name(ggml_backend_get_default_buffer_type(sel_.primary));
  EXPECT_EQ(transcribe::weight_buffer_name(store.get("norm.weight")), plain);
  EXPECT_EQ(transcribe::weight_buffer_name(store.get("embed")), plain);
  // Where the loaded kernels have AMX, the Q8_0 product runs from the AMX buffer.
  if (loaded_cpu_offers_amx()) {
    EXPECT_STREQ(transcribe::weight_buffer_name(proj), "AMX");
  }

  std::vector<float> norm(8);
  ggml_backend_tensor_get(store.get("norm.weight"), norm.data(), 0, sizeof(float) * 8);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(norm[i], 0.01f * i);

  // y = W x with the weight where it was placed, against a double-precision reference on
  // the dequantised weight.
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
  ggml_tensor* y = ggml_mul_mat(ctx, proj, xt);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(sel_.primary));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g));
  ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_graph_compute(sel_.primary, g), GGML_STATUS_SUCCESS);
  std::vector<float> out(N * M);
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));

  std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, K) * N);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q.data(), 0, N, K, nullptr);
  std::vector<float> wd(K * N);
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), wd.data(), K * N);
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t n = 0; n < N; ++n) {
      double ref = 0;
      for (int64_t k = 0; k < K; ++k) ref += double(wd[n * K + k]) * x[m * K + k];
      EXPECT_NEAR(out[m * N + n], ref, 0.02 * std::max(1.0, std::fabs(ref))) << n << "," << m;
    }
  }
  ggml_gallocr_free(galloc);
  ggml_free(ctx);
}

TEST_F(WeightsTest, UploadNamesAMissingTensor) {
  ASSERT_TRUE(GgufBuilder("t").add_f32("real", {4}).write(dir_ / "w.gguf"));
  gguf_init_params gp{true, nullptr};
  gguf_context* gguf = gguf_init_from_file((dir_ / "w.gguf").c_str(), gp);
  ASSERT_NE(gguf, nullptr);
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "ghost");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel_.primary);
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(transcribe::upload_weights((dir_ / "w.gguf").c_str(), gguf, ctx, "up"), 4);
  EXPECT_TRUE(cap.contains(3, "up: tensor \"ghost\" not in gguf data"));
  EXPECT_EQ(transcribe::upload_weights((dir_ / "gone.gguf").c_str(), gguf, ctx, "up"), 4);
  EXPECT_TRUE(cap.contains(3, "up: failed to reopen " + (dir_ / "gone.gguf").string() + " for tensor data"));
  transcribe::guarded_buffer_free(buf);
  ggml_free(ctx);
  gguf_free(gguf);
}

TEST_F(WeightsTest, ReadTensorF32Codes) {
  ASSERT_TRUE(GgufBuilder("t").add_f32("vec", {6}, {1, 2, 3, 4, 5, 6}).add_typed("half", GGML_TYPE_F16, {6})
                  .add_f32("tail", {300}).write(dir_ / "w.gguf"));
  gguf_init_params gp{true, nullptr};
  gguf_context* gguf = gguf_init_from_file((dir_ / "w.gguf").c_str(), gp);
  ASSERT_NE(gguf, nullptr);
  const std::string path = (dir_ / "w.gguf").string();
  std::vector<float> out = {9};
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(transcribe::read_tensor_f32(gguf, path.c_str(), "absent", 0, "rt", &out), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(transcribe::read_tensor_f32(gguf, path.c_str(), "half", 0, "rt", &out), 2);
  EXPECT_TRUE(cap.contains(3, "rt: tensor \"half\" has type 1, expected F32 (0)"));
  EXPECT_EQ(transcribe::read_tensor_f32(gguf, path.c_str(), "vec", 5, "rt", &out), 3);
  EXPECT_TRUE(cap.contains(3, "rt: tensor \"vec\" has 6 elements, expected 5"));
  EXPECT_EQ(transcribe::read_tensor_f32(gguf, path.c_str(), "vec", 6, "rt", &out), 0);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const uint64_t tail_at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "tail"));
  ASSERT_TRUE(bf::gguf_fixture::truncate_file(dir_ / "w.gguf", tail_at + 1000));
  EXPECT_EQ(transcribe::read_tensor_f32(gguf, path.c_str(), "tail", 0, "rt", &out), 4);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(cap.contains("rt: short read for tensor \"tail\" (got 1000 of 1200 bytes)"));
  gguf_free(gguf);
}

TEST_F(WeightsTest, ChosenF16WeightsAreHeldInAnotherTypeWithoutTheir16BitCopy) {
  // A [1, 64, 4] pointwise kernel next to an F16 tensor that stays as stored.
  std::vector<float> values(64 * 4);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.3f * static_cast<float>(i));
  ASSERT_TRUE(GgufBuilder("t").add_typed("pw", GGML_TYPE_F16, {1, 64, 4}, values).add_typed("other", GGML_TYPE_F16, {8, 2})
                  .write(dir_ / "w.gguf"));
  struct Case {
    ggml_type held;
    std::vector<int64_t> ne;  // as held
    double tolerance;         // against the stored F16 values
  };
  const Case cases[] = {{GGML_TYPE_F32, {1, 64, 4, 1}, 1e-3}, {GGML_TYPE_Q8_0, {64, 4, 1, 1}, 1.5e-2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ggml_type_name(c.held));
    transcribe::WeightStore store;
    bf::test::EngineLogCapture cap;
    auto held = [&](const ggml_tensor* t) { return std::string(ggml_get_name(t)) == "pw" ? c.held : t->type; };
    ASSERT_EQ(transcribe::load_weights((dir_ / "w.gguf").c_str(), sel_, "pwt", &store, {}, held), 0);
    EXPECT_TRUE(cap.contains(1, "pwt: 1 F16 weights held in a faster type for the CPU backend"));
    ggml_tensor* pw = store.get("pw");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(pw->type, c.held);
    EXPECT_EQ(std::vector<int64_t>(pw->ne, pw->ne + 4), c.ne);
    EXPECT_EQ(store.get("other")->type, GGML_TYPE_F16);
    // Read back through a product with the identity: W x for x = e_j is column j of W.
    std::vector<float> got(values.size());
    if (c.held == GGML_TYPE_F32) {
      ggml_backend_tensor_get(pw, got.data(), 0, got.size() * sizeof(float));
    } else {
      ggml_init_params ip{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
      ggml_context* ctx = ggml_init(ip);
      ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
      ggml_tensor* y = ggml_mul_mat(ctx, pw, x);  // [4, 64]
      ggml_cgraph* g = ggml_new_graph(ctx);
      ggml_build_forward_expand(g, y);
      ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(sel_.primary));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g));
      std::vector<float> eye(64 * 64, 0.0f);
      for (int i = 0; i < 64; ++i) eye[static_cast<size_t>(i) * 64 + i] = 1.0f;
      ggml_backend_tensor_set(x, eye.data(), 0, eye.size() * sizeof(float));
      ASSERT_EQ(ggml_backend_graph_compute(sel_.primary, g), GGML_STATUS_SUCCESS);
      std::vector<float> yv(4 * 64);
      ggml_backend_tensor_get(y, yv.data(), 0, yv.size() * sizeof(float));
      for (int o = 0; o < 4; ++o)
        for (int k = 0; k < 64; ++k) got[static_cast<size_t>(o) * 64 + k] = yv[static_cast<size_t>(k) * 4 + o];
      ggml_gallocr_free(galloc);
      ggml_free(ctx);
    }
    for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(got[i], values[i], c.tolerance) << i;
    // The store holds the converted tensor and the untouched F16 one, no 16-bit copy of pw.
    size_t held_bytes = 0;
    for (ggml_backend_buffer_t b : store.buffers) held_bytes += ggml_backend_buffer_get_size(b);
    EXPECT_LT(held_bytes, ggml_nbytes(pw) + 16 * sizeof(ggml_fp16_t) + 512);
  }
}

// A weight larger than one conversion piece, with a last piece of a few rows: what load
// holds is byte for byte the whole tensor converted at once.
TEST_F(WeightsTest, LargeF16WeightsConvertExactlyAsAWhole) {
  const int64_t in = 256, out = 600;  // 153,600 elements
  std::vector<float> values(static_cast<size_t>(in * out));
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.013f * static_cast<float>(i)) * (1 + i % 7);
  ASSERT_TRUE(GgufBuilder("t").add_typed("pw", GGML_TYPE_F16, {1, in, out}, values).write(dir_ / "w.gguf"));
  std::vector<ggml_fp16_t> half(values.size());
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(half.size()));
  std::vector<float> wide(values.size());
  ggml_fp16_to_fp32_row(half.data(), wide.data(), static_cast<int64_t>(wide.size()));
  for (ggml_type held : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(held));
    std::vector<unsigned char> want(ggml_row_size(held, in) * out);
    if (held == GGML_TYPE_F32) std::memcpy(want.data(), wide.data(), want.size());
    else ggml_quantize_chunk(held, wide.data(), want.data(), 0, out, in, nullptr);
    transcribe::WeightStore store;
    auto plain = [](const ggml_tensor*) { return false; };  // readable back on every machine
    auto as = [&](const ggml_tensor*) { return held; };
    ASSERT_EQ(transcribe::load_weights((dir_ / "w.gguf").c_str(), sel_, "big", &store, plain, as), 0);
    ggml_tensor* pw = store.get("pw");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(ggml_nbytes(pw), want.size());
    std::vector<unsigned char> got(want.size());
    ggml_backend_tensor_get(pw, got.data(), 0, got.size());
    EXPECT_TRUE(got == want);
  }
}

// The VmFlags of the mapping that holds `p` in /proc/self/smaps, or "" when none does.
std::string vm_flags_at(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// Weights on the CPU ask for huge pages (the load then faults once per 2 MiB), and read back
// exactly as stored.
TEST_F(WeightsTest, CpuWeightBuffersAskForHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  const int64_t cols = 1024, rows = 1536;  // 6 MiB: whole 2 MiB pages inside the buffer
  std::vector<float> values(static_cast<size_t>(cols * rows));
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 977) * 0.5f;
  ASSERT_TRUE(GgufBuilder("t").add_typed("big", GGML_TYPE_F32, {cols, rows}, values).write(dir_ / "w.gguf"));
  transcribe::WeightStore store;
  ASSERT_EQ(transcribe::load_weights((dir_ / "w.gguf").c_str(), sel_, "huge", &store), 0);
  ggml_tensor* big = store.get("big");
  ASSERT_NE(big, nullptr);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto inner = (reinterpret_cast<uintptr_t>(big->data) + kHuge - 1) & ~(kHuge - 1);
  EXPECT_NE(vm_flags_at(reinterpret_cast<const void*>(inner)).find(" hg"), std::string::npos);
  std::vector<float> got(values.size());
  ggml_backend_tensor_get(big, got.data(), 0, got.size() * sizeof(float));
  EXPECT_TRUE(got == values);
}

// A feed-forward's up matrix lands right after its gate matrix, whatever the file's order, so
// that a decoder can take the pair as one matrix in place; the values are the file's.
TEST_F(WeightsTest, AnUpMatrixIsPlacedRightAfterItsGate) {
  const int64_t K = 64, N = 32;
  auto values = [&](float base) {
    std::vector<float> v(static_cast<size_t>(K * N));
    for (size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i % 61) * 0.25f;
    return v;
  };
  const struct {
    const char* name;
    ggml_type type;
  } cases[] = {{"F32", GGML_TYPE_F32}, {"Q8_0", GGML_TYPE_Q8_0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Up first, other tensors between them and after.
    ASSERT_TRUE(GgufBuilder("t")
                    .add_typed("blk.0.ffn.up.weight", c.type, {K, N}, values(2))
                    .add_typed("blk.0.ffn.down.weight", c.type, {K, N}, values(3))
                    .add_typed("blk.1.ffn.gate.weight", c.type, {K, N}, values(4))
                    .add_typed("blk.0.ffn.gate.weight", c.type, {K, N}, values(1))
                    .add_typed("blk.1.ffn.up.weight", c.type, {K, N}, values(5))
                    .add_typed("blk.2.ffn.up.weight", c.type, {K, N}, values(6))
                    .write(dir_ / "w.gguf"));
    transcribe::WeightStore store;
    auto plain = [](const ggml_tensor*) { return false; };
    ASSERT_EQ(transcribe::load_weights((dir_ / "w.gguf").c_str(), sel_, "pair", &store, plain), 0);
    for (const char* layer : {"blk.0.", "blk.1."}) {
      SCOPED_TRACE(layer);
      ggml_tensor* gate = store.get((std::string(layer) + "ffn.gate.weight").c_str());
      ggml_tensor* up = store.get((std::string(layer) + "ffn.up.weight").c_str());
      ASSERT_NE(gate, nullptr);
      ASSERT_NE(up, nullptr);
      EXPECT_EQ(up->buffer, gate->buffer);
      EXPECT_EQ(static_cast<const char*>(up->data), static_cast<const char*>(gate->data) + ggml_nbytes(gate));
    }
    // Every tensor still holds its own values, an up without a gate too.
    const std::pair<const char*, float> held[] = {{"blk.0.ffn.gate.weight", 1}, {"blk.0.ffn.up.weight", 2},
                                                  {"blk.0.ffn.down.weight", 3}, {"blk.1.ffn.gate.weight", 4},
                                                  {"blk.1.ffn.up.weight", 5},   {"blk.2.ffn.up.weight", 6}};
    for (const auto& [name, base] : held) {
      ggml_tensor* t = store.get(name);
      ASSERT_NE(t, nullptr) << name;
      std::vector<uint8_t> raw(ggml_nbytes(t));
      ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
      std::vector<float> got(static_cast<size_t>(K * N));
      if (t->type == GGML_TYPE_F32)
        std::memcpy(got.data(), raw.data(), raw.size());
      else
        ggml_get_type_traits(t->type)->to_float(raw.data(), got.data(), K * N);
      const auto want = values(base);
      double worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want[i]));
      EXPECT_LT(worst, c.type == GGML_TYPE_F32 ? 1e-7 : 0.2) << name;  // tensors differ by 1
    }
  }
}

// Tensors are read on several threads; a file cut short names the first tensor it cuts, and
// a tensor that cannot be read at all is named only when everything before it was read.
TEST_F(WeightsTest, TheFirstDamagedTensorInFileOrderIsNamed) {
  GgufBuilder b("t");
  for (int i = 0; i < 40; ++i) b.add_f32("t" + std::to_string(i), {1000});
  ASSERT_TRUE(b.write(dir_ / "w.gguf"));
  gguf_init_params gp{true, nullptr};
  gguf_context* gguf = gguf_init_from_file((dir_ / "w.gguf").c_str(), gp);
  ASSERT_NE(gguf, nullptr);
  const uint64_t t10 = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "t10"));
  std::filesystem::copy_file(dir_ / "w.gguf", dir_ / "cut.gguf");
  ASSERT_TRUE(bf::gguf_fixture::truncate_file(dir_ / "cut.gguf", t10 + 100));

  ggml_init_params ip{ggml_tensor_overhead() * 41, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  for (int i = 0; i < 40; ++i) ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000), ("t" + std::to_string(i)).c_str());
  ggml_tensor* odd = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_set_name(odd, "ghost");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel_.primary);
  ASSERT_NE(buf, nullptr);
  struct Case {
    const char* file;
    std::string message;
    bool cut;
  } cases[] = {
      {"cut.gguf", "up: short read for tensor \"t10\" (4000 bytes)", true},
      {"w.gguf", "up: tensor \"ghost\" not in gguf data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bf::test::EngineLogCapture cap;
    // The hook sees a tensor only once its data is whole, and never the damaged one.
    std::mutex mu;
    std::set<std::string> seen;
    bool whole = true;
    auto loaded = [&](ggml_tensor* t) {
      float last = 0;
      ggml_backend_tensor_get(t, &last, ggml_nbytes(t) - sizeof(float), sizeof(float));
      std::lock_guard g(mu);
      seen.insert(ggml_get_name(t));
      whole = whole && last == 0.01f * static_cast<float>(ggml_nelements(t) - 1);
    };
    EXPECT_EQ(transcribe::upload_weights((dir_ / c.file).c_str(), gguf, ctx, "up", loaded), 4);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].second, c.message);
    EXPECT_TRUE(whole);
    EXPECT_EQ(seen.count("t10"), c.cut ? 0u : 1u);
    EXPECT_EQ(seen.count("ghost"), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(seen.count("t" + std::to_string(i)), 1u) << i;
    if (!c.cut) {
      EXPECT_EQ(seen.size(), 40u);
    }
    // The tensors before the damage were read whole.
    std::vector<float> t9(1000, -1.0f);
    ggml_backend_tensor_set(ggml_get_tensor(ctx, "t9"), t9.data(), 0, sizeof(float) * 1000);
    EXPECT_EQ(transcribe::upload_weights((dir_ / c.file).c_str(), gguf, ctx, "up"), 4);
    ggml_backend_tensor_get(ggml_get_tensor(ctx, "t9"), t9.data(), 0, sizeof(float) * 1000);
    EXPECT_FLOAT_EQ(t9[999], 0.01f * 999);
  }
  transcribe::guarded_buffer_free(buf);
  ggml_free(ctx);
  gguf_free(gguf);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(TensorDumps, FilesShapesAndRefusals) {
  const auto dir = bf::test::fresh_dir();
  EnvVar e("TRANSCRIBE_DUMP_DIR", dir.c_str());
  transcribe::debug_dump_reset_for_tests();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(transcribe::debug_dump_init());
  const float data[] = {1, 2, 3, 4, -1, 0.5f, 7, 8, 9, 10, 11, 12};
  const int64_t shape43[] = {3, 4};
  transcribe::debug_dump_push_stage("stage.");
  transcribe::dump_host_f32("mat", data, 12, shape43, 2, "encoder");
  transcribe::debug_dump_pop_stage();
  transcribe::dump_host_f32("bad/name", data, 12, shape43, 2, "");
  transcribe::dump_host_f32("wrong", data, 11, shape43, 2, "");

  transcribe::BackendSelection sel;
  ASSERT_EQ(transcribe::select_model_backend(1, nullptr, "d", &sel), 0);
  ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* v4 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1);
  ggml_tensor* m43 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel.primary);
  ggml_backend_tensor_set(v4, data, 0, 16);
  ggml_backend_tensor_set(m43, data, 0, 48);
  transcribe::dump_tensor("v4", v4, "");
  transcribe::dump_tensor("m43", m43, "");
  transcribe::dump_tensor("nul", nullptr, "");
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("transcribe-debug: dumping tensors to " + dir.string() + "\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_host_f32: rejecting unsafe name \"bad/name\"\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_host_f32(\"wrong\"): shape product 12 != n_elem 11\n"), std::string::npos);
  EXPECT_NE(err.find("transcribe-debug: dump_tensor(\"nul\"): null tensor\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "bad"));
  EXPECT_EQ(slurp(dir / "stage.mat.json"),
            "{\n"
            "  \"name\": \"stage.mat\",\n"
            "  \"stage\": \"encoder\",\n"
            "  \"shape\": [3, 4],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": -1,\n"
            "  \"max\": 12,\n"
            "  \"mean\": 5.54166667,\n"
            "  \"source\": { \"kind\": \"brookfen\" }\n"
            "}\n");
  EXPECT_EQ(slurp(dir / "stage.mat.f32").size(), 48u);
  EXPECT_NE(slurp(dir / "v4.json").find("\"shape\": [4],"), std::string::npos);
  EXPECT_NE(slurp(dir / "m43.json").find("\"shape\": [3, 4],"), std::string::npos);
  EXPECT_EQ(slurp(dir / "m43.json").find("\"stage\""), std::string::npos);
  transcribe::guarded_buffer_free(buf);
  ggml_free(ctx);
  transcribe::debug_dump_reset_for_tests();
}

}  // namespace
