// The whisper family end to end on rigged models (GGUF and the same model as a legacy .bin),
// its load refusals, the run's argument checks and the fallback with miniz's golden ratios.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gguf.h>
#include <gtest/gtest.h>
#include <miniz.hpp>

#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::testing;
using bf::fixtures::WhisperFixture;

struct TempDir {
  fs::path dir;
  TempDir() {
    static int serial = 0;
    dir = fs::temp_directory_path() / ("bf-whisper-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

struct Outcome {
  SessionPtr session;
  transcribe_status status = 0;
  transcribe::whisper::WhisperSession& ws() { return *static_cast<transcribe::whisper::WhisperSession*>(session.get()); }
  const transcribe::ResultSet& result() { return session->result; }
};

Outcome run(transcribe_model* m, const std::vector<float>& clip, int timestamps, const char* language,
        const transcribe_whisper_run_ext* ext = nullptr, int task = 0) {
  Outcome r;
  r.session = new_session(m, 2);
  auto p = run_params();
  p.timestamps = timestamps;
  p.language = language;
  p.ext = ext;
  p.task = task;
  r.status = transcribe_run(r.session.get(), clip.data(), static_cast<int32_t>(clip.size()), &p);
  return r;
}

// T(0.00) Hello T(1.20) T(1.20) world T(2.40), then the end of text.
WhisperFixture timestamp_rig() {
  const auto I = bf::fixtures::whisper_ids(true);
  const int32_t hello = 256 + 9, world = 256 + 10;
  return bf::fixtures::rigged_whisper({I.ts(0.0), hello, I.ts(1.2), I.ts(1.2), world, I.ts(2.4), I.eot}, 3,
                                      I.first_language + 2 /* de */);
}

TEST(WhisperRigged, GgufAndLegacyFilesPrintTheSameTimedSegments) {
  transcribe::whisper::register_whisper_arch();
  TempDir t;
  const WhisperFixture fx = timestamp_rig();
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, t.path("rig.gguf")));
  // The legacy file is told apart by its bytes, not by its name.
  ASSERT_TRUE(bf::fixtures::write_whisper_bin(fx, t.path("rig-legacy.gguf")));
  const auto clip = synthetic_clip(16000, 1);
  for (const char* name : {"rig.gguf", "rig-legacy.gguf"}) {
    SCOPED_TRACE(name);
    transcribe_status st = 0;
    ModelPtr m = load_model_file(t.path(name), &st);
    ASSERT_EQ(st, 0);
    Outcome r = run(m.get(), clip, TRANSCRIBE_TIMESTAMPS_SEGMENT, nullptr);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.result().full_text, "Hello world");
    EXPECT_EQ(r.result().language, "de");
    ASSERT_EQ(r.result().segments.size(), 2u);
    EXPECT_EQ(r.result().segments[0].text, "Hello");
    EXPECT_EQ(r.result().segments[0].start_ms, 0);
    EXPECT_EQ(r.result().segments[0].end_ms, 1200);
    EXPECT_EQ(r.result().segments[1].text, "world");
    EXPECT_EQ(r.result().segments[1].start_ms, 1200);
    EXPECT_EQ(r.result().segments[1].end_ms, 2400);
    EXPECT_EQ(r.result().raw_text, "<|0.00|> Hello<|1.20|><|1.20|> world<|2.40|>");
    ASSERT_EQ(r.ws().chunk_traces.size(), 1u);
    EXPECT_EQ(r.ws().chunk_traces[0].temperature_index, 0);
  }
}

TEST(WhisperRigged, RepetitiveOutputFallsBackThroughEveryTemperatureWithMinizRatios) {
  transcribe::whisper::register_whisper_arch();
  TempDir t;
  const auto I = bf::fixtures::whisper_ids(true);
  const int32_t the = 256;
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(bf::fixtures::rigged_whisper({the}, 4, I.sot), t.path("rep.gguf")));
  ModelPtr m = load_model_file(t.path("rep.gguf"));
  ASSERT_NE(m, nullptr);
  Outcome r = run(m.get(), synthetic_clip(8000, 2), TRANSCRIBE_TIMESTAMPS_NONE, "en");
  ASSERT_EQ(r.status, 0);
  // 256 kept ids and no end of text; two bytes per id for this vocabulary.
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<unsigned char>(the & 0xFF));
    bytes.push_back(static_cast<unsigned char>(the >> 8));
  }
  duckdb_miniz::mz_ulong len = duckdb_miniz::mz_compressBound(bytes.size());
  std::vector<unsigned char> out(len);
  ASSERT_EQ(duckdb_miniz::mz_compress(out.data(), &len, bytes.data(), bytes.size()), duckdb_miniz::MZ_OK);
  const float golden = 512.0f / static_cast<float>(len);
  ASSERT_GT(golden, 2.4f);
  ASSERT_EQ(r.ws().chunk_traces.size(), 1u);
  const auto& tr = r.ws().chunk_traces[0];
  EXPECT_EQ(tr.temperature_index, 5);
  EXPECT_FLOAT_EQ(tr.temperature, 1.0f);
  EXPECT_FLOAT_EQ(tr.compression_ratio, golden);
  EXPECT_FALSE(tr.skipped);
  std::string want;
  for (int i = 0; i < 256; ++i) want += i ? " the" : "the";
  EXPECT_EQ(r.result().full_text, want);
  ASSERT_EQ(r.result().segments.size(), 1u);
  EXPECT_EQ(r.result().segments[0].end_ms, 0);
}

TEST(WhisperRigged, RunArgumentsAreChecked) {
  transcribe::whisper::register_whisper_arch();
  TempDir t;
  ASSERT_TRUE(bf::fixtures::write_whisper_gguf(timestamp_rig(), t.path("rig.gguf")));
  ModelPtr m = load_model_file(t.path("rig.gguf"));
  ASSERT_NE(m, nullptr);
  const auto clip = synthetic_clip(4000, 3);
  const auto I = bf::fixtures::whisper_ids(true);
  struct Case {
    const char* what;
    std::function<void(transcribe_whisper_run_ext&)> edit;
    transcribe_status want;
    const char* line;
  };
  static const int32_t bad_ids[] = {5, 60000};
  static const int32_t negative[] = {-3};
  static const int32_t starts_prev[] = {50361, 5};
  const Case cases[] = {
      {"all segments without conditioning", [](auto& e) { e.prompt_condition = 1; }, 1,
       "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
      {"prompt id past the vocabulary", [](auto& e) { e.prompt_tokens = bad_ids, e.n_prompt_tokens = 2; }, 1,
       "whisper run: prompt_tokens[1]=60000 is outside the vocabulary (51865)"},
      {"negative prompt id", [](auto& e) { e.prompt_tokens = negative, e.n_prompt_tokens = 1; }, 1,
       "whisper run: prompt_tokens[0]=-3 is outside the vocabulary (51865)"},
      {"prompt starting with startofprev", [](auto& e) { e.prompt_tokens = starts_prev, e.n_prompt_tokens = 2; }, 1,
       "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the library prepends it. "
       "See transcribe_whisper_run_ext docs."},
      {"special token in the prompt", [](auto& e) { e.initial_prompt = "say <|en|> now"; }, 1,
       "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 50259)"},
  };
  (void)I;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    c.edit(e);
    PlogCapture log;
    Outcome r = run(m.get(), clip, 0, "en", &e);
    EXPECT_EQ(r.status, c.want);
    const auto errs = log.errors();
    EXPECT_NE(std::find(errs.begin(), errs.end(), c.line), errs.end()) << (errs.empty() ? "" : errs.back());
    EXPECT_EQ(r.result().present, 0);
  }
  PlogCapture log;
  Outcome r = run(m.get(), clip, 0, "xx");
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// Each damaged GGUF key is refused at load with its own line and status 4.
TEST(WhisperLoad, BadKeysAreRefusedWithTheirLine) {
  transcribe::whisper::register_whisper_arch();
  TempDir t;
  bf::fixtures::WhisperSpec s;
  s.real_vocab = false;
  s.n_samples = 16000;
  s.nb_max_frames = 100;
  s.n_audio_ctx = 50;
  s.n_text_ctx = 32;
  const WhisperFixture fx = bf::fixtures::make_whisper_fixture(s);
  struct Case {
    std::function<void(gguf_context*)> edit;
    const char* line;
  };
  const Case cases[] = {
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann_symmetric"); },
       "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {[](gguf_context* g) { gguf_set_val_bool(g, "stt.frontend.center", false); },
       "whisper: non-centered STFT is not supported"},
      {[](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.dither", 0.5f); },
       "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 320); },
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {[](gguf_context* g) { gguf_set_val_str(g, "stt.capability.timestamps", "yes"); },
       "whisper: optional KV \"stt.capability.timestamps\" has wrong type"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.decoder.d_model", 16); },
       "whisper: encoder d_model (32) != decoder d_model (16); cross-attention would mismatch"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.translate_token_id", 5000); },
       "whisper: translate_token_id (5000) is outside the vocabulary (428)"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", 428); },
       "whisper: no_timestamps_token_id (428) is outside the vocabulary (428)"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 3000); },
       "whisper: a window of 3000 frames exceeds the encoder's 50 positions"},
      {[](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_samples", 1u << 30); },
       "whisper: a window of 1073741824 samples exceeds its 100 frames"},
      {[](gguf_context* g) {
         const char* langs[] = {"en", "fr"};
         gguf_set_arr_str(g, "general.languages", langs, 2);
       },
       "whisper: language 'fr' has no '<|fr|>' token in tokenizer vocab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(bf::fixtures::write_whisper_gguf(fx, t.path("bad.gguf"), c.edit));
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load_model_file(t.path("bad.gguf"), &st);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto errs = log.errors();
    EXPECT_NE(std::find(errs.begin(), errs.end(), c.line), errs.end()) << (errs.empty() ? "" : errs.back());
  }
}

TEST(WhisperLoad, LegacyFilesAreMappedAndDefectsRefused) {
  transcribe::whisper::register_whisper_arch();
  TempDir t;
  bf::fixtures::WhisperSpec s;
  s.matrix_type = GGML_TYPE_F16;
  const WhisperFixture fx = bf::fixtures::make_whisper_fixture(s);
  ASSERT_TRUE(bf::fixtures::write_whisper_bin(fx, t.path("ok.bin")));
  {
    ModelPtr m = load_model_file(t.path("ok.bin"));
    ASSERT_NE(m, nullptr);
    auto* wm = static_cast<transcribe::whisper::WhisperModel*>(m.get());
    EXPECT_EQ(wm->variant, "whisper");
    EXPECT_EQ(wm->language_codes.size(), 99u);
    EXPECT_EQ(wm->language_codes.back(), "su");
    EXPECT_EQ(wm->hp.no_timestamps_token_id + 1, 50364);
    EXPECT_EQ(wm->hp.translate_token_id, 50358);
    EXPECT_EQ(wm->hp.suppress_tokens.size(), 88u);
    EXPECT_EQ(wm->tok.find_token("<|1.50|>"), 50364 + 75);
  }
  const auto bytes = [&] {
    std::ifstream in(t.path("ok.bin"), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }();
  auto write = [&](const std::vector<char>& b) {
    std::ofstream out(t.path("bad.bin"), std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  };
  // Unequal widths: the audio state (header field 3) is doubled.
  {
    std::vector<char> b = bytes;
    const int32_t wide = 64;
    std::memcpy(b.data() + 12, &wide, 4);
    write(b);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load_model_file(t.path("bad.bin"), &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto errs = log.errors();
    EXPECT_NE(std::find(errs.begin(), errs.end(),
                        "whisper: encoder d_model (64) != decoder d_model (32); cross-attention would mismatch"),
              errs.end());
  }
  // One extra record (an alignment-head table) is named and refused.
  {
    std::vector<char> b = bytes;
    auto put = [&](int32_t v) { b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4); };
    const std::string name = "alignment_heads";
    put(1), put(static_cast<int32_t>(name.size())), put(0), put(2);
    b.insert(b.end(), name.begin(), name.end());
    for (int i = 0; i < 8; ++i) b.push_back(0);
    write(b);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load_model_file(t.path("bad.bin"), &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    const auto info = log.at(TRANSCRIBE_LOG_INFO);
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "whisper-bin: unconsumed .bin tensor \"alignment_heads\" — this loader does not yet support it"),
              info.end());
  }
}

}  // namespace
