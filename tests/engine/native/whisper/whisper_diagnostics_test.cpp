// The whisper run's diagnostics on a rigged model: the tensor dumps of the first window and of
// the first attempt's prompt pass and twentieth step, checked against the reference encoder and
// the rig's script, and the TRANSCRIBE_PERF_DEBUG timing report.
#include <cmath>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/whisper/reference.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

namespace {

using namespace bf::testing;
namespace ref = bf::reference::whisper;

// Twenty-two words, then the end of text: twenty-two decoder steps after the prompt pass.
std::vector<int32_t> long_script(const bf::fixtures::WhisperIds& I) {
  const auto words = bf::fixtures::make_whisper_fixture({}).words;
  std::vector<int32_t> s;
  for (int i = 0; i < 22; ++i) s.push_back(words[static_cast<size_t>(i) % words.size()]);
  s.push_back(I.eot);
  return s;
}

struct Rig {
  bf::fixtures::WhisperFixture fx;
  std::vector<int32_t> script;
  ModelPtr model;
};

Rig load_rig() {
  transcribe::whisper::register_whisper_arch();
  Rig r;
  const auto I = bf::fixtures::whisper_ids(true);
  r.script = long_script(I);
  // The prompt: start of transcript, language, task, no timestamps.
  r.fx = bf::fixtures::rigged_whisper(r.script, 4, I.first_language + 2);
  const std::string path = temp_model_path("whisper_diag");
  if (!bf::fixtures::write_whisper_gguf(r.fx, path)) return r;
  r.model = load_model_file(path);
  std::filesystem::remove(path);
  return r;
}

transcribe_status run_once(transcribe_session* s, const std::vector<float>& clip) {
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  e.temperature_inc = 0;  // one greedy attempt
  auto p = run_params();
  p.language = "de";
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.ext = &e;
  return transcribe_run(s, clip.data(), static_cast<int32_t>(clip.size()), &p);
}

int32_t argmax_of(const float* v, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return static_cast<int32_t>(best);
}

TEST(WhisperDiagnostics, DumpsTheFirstWindowThePromptPassAndTheTwentiethStep) {
  bf::test::DumpDir dumps;
  Rig rig = load_rig();
  ASSERT_NE(rig.model, nullptr);
  auto& wm = *static_cast<transcribe::whisper::WhisperModel*>(rig.model.get());
  SessionPtr s = new_session(rig.model.get(), 2);
  const auto clip = synthetic_clip(12000, 4);
  ASSERT_EQ(run_once(s.get(), clip), 0);

  const int64_t M = 80, F = 3000, T = 1500, D = 64, P = 4, V = rig.fx.ids.vocab;
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "encoder.mel", {F, M}},
                                 {"enc.conv1.out", "encoder.conv1", {F, D}},
                                 {"enc.conv2.out", "encoder.conv2", {T, D}},
                                 {"enc.pos_emb", "encoder.pos_emb", {T, D}},
                                 {"enc.embed.out", "encoder.embed", {T, D}},
                                 {"enc.block.0.out", "encoder.block0.out", {T, D}},
                                 {"enc.final", "encoder.final", {T, D}},
                                 {"dec.token_emb", "decoder.embedding", {P, D}},
                                 {"dec.pos_emb", "decoder.position_embedding", {P, D}},
                                 {"dec.embed_sum", "decoder.embed_sum", {P, D}},
                                 {"dec.block.0.out", "decoder.block0.out", {P, D}},
                                 {"dec.out_before_head", "decoder.output_before_head", {P, D}},
                                 {"dec.logits_raw", "decoder.logits_raw", {P, V}},
                                 {"dec.logits_raw.gen20", "decoder.logits_raw.gen20", {V}}});
  // The prompt pass stops at the raw logits, so it has no log-probabilities to dump.
  EXPECT_EQ(dumps.names().size(), 14u);
  // The positions' stage is a view: the model's table keeps its own name.
  EXPECT_STREQ(ggml_get_name(wm.w.enc_pos_emb), "enc.pos_emb.weight");

  // The encoder's output is the double-precision reference's on the run's own features.
  std::vector<float> padded(480000, 0.0f), feats;
  std::copy(clip.begin(), clip.end(), padded.begin());
  int nm = 0, frames = 0;
  ASSERT_FALSE(wm.mel->compute(padded.data(), padded.size(), feats, nm, frames, 1));
  ASSERT_EQ(frames, F);
  std::vector<float> mel(feats.size());
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < frames; ++t) mel[static_cast<size_t>(t) * nm + j] = feats[static_cast<size_t>(j) * frames + t];
  const auto mel_in = dumps.read("enc.mel.in");
  const auto fin = dumps.read("enc.final");
  ASSERT_TRUE(mel_in.has_value() && fin.has_value());
  EXPECT_EQ(mel_in->values, mel);
  const ref::Matrix enc = ref::encode(rig.fx, mel, frames);
  ASSERT_EQ(fin->values.size(), static_cast<size_t>(T * D));
  double worst = 0;
  for (size_t t = 0; t < enc.size(); ++t)
    for (size_t c = 0; c < enc[t].size(); ++c)
      worst = std::max(worst, std::abs(fin->values[t * enc[t].size() + c] - enc[t][c]));
  EXPECT_LT(worst, 2e-2);

  // The prompt's last row picks the script's first word; the twentieth step's the 21st.
  const auto prompt_logits = dumps.read("dec.logits_raw");
  const auto gen20 = dumps.read("dec.logits_raw.gen20");
  ASSERT_TRUE(prompt_logits.has_value() && gen20.has_value());
  EXPECT_EQ(argmax_of(prompt_logits->values.data() + (P - 1) * V, static_cast<size_t>(V)), rig.script[0]);
  EXPECT_EQ(argmax_of(gen20->values.data(), gen20->values.size()), rig.script[20]);

  // A later run of the session dumps again, and of a two-window input only the first window.
  dumps.clear();
  const auto longer = synthetic_clip(500000, 6);
  ASSERT_EQ(run_once(s.get(), longer), 0);
  ASSERT_EQ(s->result.full_text.empty(), false);
  EXPECT_EQ(dumps.names().size(), 14u);
  ASSERT_FALSE(wm.mel->compute(longer.data(), longer.size(), feats, nm, frames, 1));
  ASSERT_GT(frames, F);
  std::vector<float> first(static_cast<size_t>(F * M));
  for (int j = 0; j < nm; ++j)
    for (int t = 0; t < F; ++t) first[static_cast<size_t>(t) * nm + j] = feats[static_cast<size_t>(j) * frames + t];
  const auto first_in = dumps.read("enc.mel.in");
  ASSERT_TRUE(first_in.has_value());
  EXPECT_EQ(first_in->values, first);
}

// The report's lines in their formats; the window and pass counts are the run's, and the text
// is the one a run without the report gives.
TEST(WhisperDiagnostics, PerfDebugReportsEveryTimerInItsFormat) {
  Rig rig = load_rig();
  ASSERT_NE(rig.model, nullptr);
  SessionPtr s = new_session(rig.model.get(), 2);
  const auto clip = synthetic_clip(12000, 4);
  {
    PlogCapture log;
    ASSERT_EQ(run_once(s.get(), clip), 0);
    for (const auto& l : log.at(TRANSCRIBE_LOG_DEBUG)) EXPECT_EQ(l.find("[whisper-perf]"), std::string::npos) << l;
  }
  const std::string text = s->result.full_text;
  ASSERT_FALSE(text.empty());
  const std::string f7 = R"( *\d+\.\d\d)", f6 = R"( *\d+\.\d)";
  const std::vector<std::string> base = {
      R"(\[whisper-perf\] chunks=1  encs=1  crosses=1  prompts=1  steps=22)",
      "\\[whisper-perf\\] enc    total=" + f7 + " ms  build=" + f7 + "  alloc=" + f7 + "  compute=" + f7 +
          "  tget=   0\\.00",
      "\\[whisper-perf\\] cross  total=" + f7 + " ms  build=" + f7 + "  alloc=" + f7 + "  compute=" + f7,
      "\\[whisper-perf\\] prompt total=" + f7 + " ms  build=" + f7 + "  alloc=" + f7 + "  compute=" + f7 +
          "  tget=" + f7 + "  cpu=" + f7,
      "\\[whisper-perf\\] step   total=" + f7 + " ms  build=" + f7 + "  alloc=" + f7 + "  compute=" + f7 +
          "  tget=" + f7 + "  cpu=" + f7,
      "\\[whisper-perf\\] step avg us  build=" + f6 + "  alloc=" + f6 + "  compute=" + f6 + "  tget=" + f6 +
          "  cpu=" + f6};
  const std::vector<std::string> cpu = {
      "\\[whisper-perf\\] prompt cpu  suppress=" + f7 + "  ts=" + f7 + "  sample=" + f7 + "  logprob=" + f7 +
          "  \\(ms\\)",
      "\\[whisper-perf\\] step   cpu  suppress=" + f7 + "  ts=" + f7 + "  sample=" + f7 + "  logprob=" + f7 +
          "  \\(ms\\)",
      "\\[whisper-perf\\] step avg us  suppress=" + f6 + "  ts=" + f6 + "  sample=" + f6 + "  logprob=" + f6};
  const struct {
    const char* value;
    bool with_cpu;
  } cases[] = {{"1", false}, {"cpu", true}, {"all", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("TRANSCRIBE_PERF_DEBUG", c.value, 1);
    PlogCapture log;
    const transcribe_status st = run_once(s.get(), clip);
    ::unsetenv("TRANSCRIBE_PERF_DEBUG");
    ASSERT_EQ(st, 0);
    EXPECT_EQ(s->result.full_text, text);
    std::vector<std::string> lines;
    for (const auto& l : log.at(TRANSCRIBE_LOG_DEBUG))
      if (l.rfind("[whisper-perf]", 0) == 0) lines.push_back(l);
    std::vector<std::string> want = base;
    if (c.with_cpu) want.insert(want.end(), cpu.begin(), cpu.end());
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
    // A total is its line's timers added up.
    std::smatch g;
    ASSERT_TRUE(std::regex_search(lines[4], g,
                                  std::regex(R"(total= *([\d.]+) ms  build= *([\d.]+)  alloc= *([\d.]+)  compute= *([\d.]+)  tget= *([\d.]+)  cpu= *([\d.]+))")));
    double parts = 0;
    for (int k = 2; k <= 6; ++k) parts += std::stod(g[k]);
    EXPECT_NEAR(std::stod(g[1]), parts, 0.031);
    EXPECT_GT(std::stod(g[4]), 0.0) << "the steps' compute is timed";
  }
}

}  // namespace
