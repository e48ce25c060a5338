// The pinned dependencies work together in this build: ggml through its backend scheduler
// with the CPU variants loaded from bin/, GGUF files, ONNX Runtime on the Silero VAD model,
// and miniz.
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <miniz.hpp>
#include <onnxruntime_cxx_api.h>

namespace {

namespace fs = std::filesystem;

fs::path executable_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(Smoke, GgmlSchedulerRunsAGraphOnTheLoadedCpuBackend) {
  ggml_backend_load_all_from_path(executable_dir().c_str());
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr) << "no CPU backend variant loaded from " << executable_dir();

  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  constexpr int K = 3, M = 2, N = 4;
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, N);
  ggml_tensor* out = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, a, b), bias));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);

  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  std::vector<float> av{1, 2, 3, -1, 0.5f, 2}, bv(K * N), biasv(M * N);
  for (int i = 0; i < K * N; ++i) bv[i] = 0.25f * static_cast<float>(i) - 1.0f;
  for (int i = 0; i < M * N; ++i) biasv[i] = (i % 3 == 0) ? -4.0f : 0.5f;
  ggml_backend_tensor_set(a, av.data(), 0, av.size() * sizeof(float));
  ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * sizeof(float));
  ggml_backend_tensor_set(bias, biasv.data(), 0, biasv.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(M * N);
  ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));

  bool some_positive = false, some_clipped = false;
  for (int n = 0; n < N; ++n) {
    for (int m = 0; m < M; ++m) {
      float dot = 0;
      for (int k = 0; k < K; ++k) dot += av[m * K + k] * bv[n * K + k];
      float want = std::max(0.0f, dot + biasv[n * M + m]);
      EXPECT_NEAR(got[n * M + m], want, 1e-5f) << "row " << n << " col " << m;
      (want > 0 ? some_positive : some_clipped) = true;
    }
  }
  EXPECT_TRUE(some_positive && some_clipped);  // the fixture exercises both sides of relu
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST(Smoke, GgufWritesAndReadsKeysAndTensors) {
  fs::path path = fs::temp_directory_path() / ("bf-smoke-" + std::to_string(::getpid()) + ".gguf");
  {
    ggml_init_params params{1 << 16, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_set_name(t, "weights");
    auto* data = static_cast<float*>(t->data);
    for (int i = 0; i < 6; ++i) data[i] = static_cast<float>(i) * 1.5f - 2.0f;
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.name", "smoke");
    gguf_set_val_u32(g, "smoke.layers", 7);
    gguf_add_tensor(g, t);
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
  }
  ggml_context* data_ctx = nullptr;
  gguf_init_params params{false, &data_ctx};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  ASSERT_NE(g, nullptr);
  auto name_key = gguf_find_key(g, "general.name");
  ASSERT_GE(name_key, 0);
  EXPECT_STREQ(gguf_get_val_str(g, name_key), "smoke");
  auto layers_key = gguf_find_key(g, "smoke.layers");
  ASSERT_GE(layers_key, 0);
  EXPECT_EQ(gguf_get_val_u32(g, layers_key), 7u);
  EXPECT_LT(gguf_find_key(g, "missing.key"), 0);
  ASSERT_GE(gguf_find_tensor(g, "weights"), 0);
  ggml_tensor* t = ggml_get_tensor(data_ctx, "weights");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ne[0], 3);
  EXPECT_EQ(t->ne[1], 2);
  auto* data = static_cast<const float*>(t->data);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(data[i], static_cast<float>(i) * 1.5f - 2.0f);
  gguf_free(g);
  ggml_free(data_ctx);
  fs::remove(path);
}

// 16 kHz 16-bit mono speech from Debian's pocketsphinx-testdata ("go forward ten meters").
std::vector<float> speech_clip() {
  std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, &bytes[2 * i], 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

TEST(Smoke, SileroVadTellsSpeechFromSilence) {
  constexpr std::size_t kWindow = 512, kSilence = 16000;
  std::vector<float> clip = speech_clip();
  ASSERT_GT(clip.size(), 16000u) << "pocketsphinx-testdata is not installed";
  std::vector<float> audio(kSilence, 0.0f);
  const std::size_t speech_begin = audio.size();
  audio.insert(audio.end(), clip.begin(), clip.end());
  const std::size_t speech_end = audio.size();
  audio.insert(audio.end(), 2 * kSilence, 0.0f);

  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);  // no usage records for ONNX Runtime to send
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  const std::string model = BF_SOURCE_DIR "/resources/models/silero_vad_v4.onnx";
  Ort::Session session(env, model.c_str(), opts);
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  std::vector<float> h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  std::int64_t sr = 16000;
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kWindow)};
  const std::array<std::int64_t, 3> state_shape{2, 1, 64};
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  std::vector<float> lead, speech, tail;
  for (std::size_t at = 0; at + kWindow <= audio.size(); at += kWindow) {
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(mem, audio.data() + at, kWindow, input_shape.data(), 2),
        Ort::Value::CreateTensor<std::int64_t>(mem, &sr, 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 3);
    float p = outputs[0].GetTensorData<float>()[0];
    std::copy_n(outputs[1].GetTensorData<float>(), h.size(), h.begin());
    std::copy_n(outputs[2].GetTensorData<float>(), c.size(), c.begin());
    if (at + kWindow <= speech_begin) lead.push_back(p);
    else if (at >= speech_begin && at + kWindow <= speech_end) speech.push_back(p);
    else if (at >= speech_end + kSilence) tail.push_back(p);  // after a second of hangover
  }
  ASSERT_FALSE(lead.empty() || speech.empty() || tail.empty());
  EXPECT_LT(*std::max_element(lead.begin(), lead.end()), 0.1f);
  EXPECT_LT(*std::max_element(tail.begin(), tail.end()), 0.1f);
  EXPECT_GT(*std::max_element(speech.begin(), speech.end()), 0.9f);
  auto loud = std::count_if(speech.begin(), speech.end(), [](float p) { return p > 0.5f; });
  EXPECT_GT(loud, static_cast<long>(speech.size() / 4)) << "speech windows above 0.5";
}

TEST(Smoke, MinizRoundTrip) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "brook fen " + std::to_string(i % 7) + " ";
  duckdb_miniz::mz_ulong packed_len = duckdb_miniz::mz_compressBound(text.size());
  std::vector<unsigned char> packed(packed_len);
  ASSERT_EQ(duckdb_miniz::mz_compress2(packed.data(), &packed_len, reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), 6),
            duckdb_miniz::MZ_OK);
  EXPECT_LT(packed_len, text.size() / 4);
  std::vector<unsigned char> back(text.size());
  duckdb_miniz::mz_ulong back_len = back.size();
  ASSERT_EQ(duckdb_miniz::mz_uncompress(back.data(), &back_len, packed.data(), packed_len), duckdb_miniz::MZ_OK);
  EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(back_len)), text);
}

}  // namespace
