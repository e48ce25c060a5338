// moss on tiny synthetic files: a rigged answer with times and speaker tags becomes timed,
// diarized segments as the caller asks; a random model matches the double-precision
// reference over seven windows with a time marker in the prompt; the answer parser, the
// marker layout and the load refusals.
#include <cmath>
#include <regex>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm/moss/moss.hpp"
#include "engine/native/speechlm/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::MossFixture;
using bf::fixtures::MossSpec;
using transcribe::moss::MossModel;
using transcribe::moss::MossSession;
namespace ref = bf::reference::speechlm;

ModelPtr load(const MossFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::moss::register_moss_arch();
  const std::string path = temp_model_path("moss_" + stem);
  EXPECT_TRUE(bf::fixtures::write_moss_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

transcribe_status run(transcribe_session* s, const std::vector<float>& pcm, int diarize = TRANSCRIBE_CONTROL_DEFAULT,
                      int timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
  auto rp = run_params();
  rp.diarize = diarize;
  rp.timestamps = timestamps;
  return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

struct Seg {
  std::string text;
  int64_t start, end;
  int32_t speaker;
  bool operator==(const Seg&) const = default;
};
std::vector<Seg> segs(const transcribe::ResultSet& r) {
  std::vector<Seg> out;
  for (const auto& s : r.segments) out.push_back({s.text, s.start_ms, s.end_ms, s.speaker});
  return out;
}

TEST(Moss, RiggedAnswerBecomesTimedSpeakerSegmentsAsAsked) {
  ModelPtr m = load(bf::fixtures::rigged_moss(), "rigged");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "moss-transcribe-diarize");
  EXPECT_EQ(m->features, 0x48u);
  EXPECT_EQ(m->caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(4000, 1);
  ASSERT_EQ(run(s.get(), clip, TRANSCRIBE_CONTROL_ON), 0);
  const auto& r = s->result;
  EXPECT_EQ(r.raw_text, "[0.00][S1] hello[1.5][2.0][S2] world[3.25]");
  EXPECT_EQ(r.full_text, "hello world");
  EXPECT_EQ(segs(r), (std::vector<Seg>{{"hello", 0, 1500, 1}, {"world", 2000, 3250, 2}}));
  ASSERT_EQ(r.speaker_segments.size(), 2u);
  EXPECT_EQ(r.speaker_segments[1].start_ms, 2000);
  EXPECT_EQ(r.speaker_segments[1].speaker, 2);
  EXPECT_TRUE(std::isnan(r.speaker_segments[0].score));
  EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);

  ASSERT_EQ(run(s.get(), clip), 0);
  EXPECT_EQ(segs(s->result), (std::vector<Seg>{{"hello", 0, 1500, 0}, {"world", 2000, 3250, 0}}));
  EXPECT_TRUE(s->result.speaker_segments.empty());

  ASSERT_EQ(run(s.get(), clip, TRANSCRIBE_CONTROL_ON, TRANSCRIBE_TIMESTAMPS_NONE), 0);
  EXPECT_EQ(segs(s->result), (std::vector<Seg>{{"hello", 0, 0, 1}, {"world", 0, 0, 2}}));
  EXPECT_EQ(s->result.speaker_segments[1].end_ms, 0);
  EXPECT_EQ(s->result.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST(Moss, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const MossFixture fx = bf::fixtures::rigged_moss();
  ModelPtr m = load(fx, "held_once");
  ASSERT_NE(m, nullptr);
  const auto& model = *static_cast<const MossModel*>(m.get());
  expect_weights_held_once(fx, model.weights, model.packed);
  for (size_t i = 0; i < model.w.dec.layers.size(); ++i)
    expect_packed_in_place(model.w.dec.gate[i], model.w.dec.up[i], model.w.dec.layers[i].gate_up);
}

TEST(Moss, AnswerParsing) {
  struct {
    const char* text;
    std::vector<Seg> want;
    const char* full;
    bool found;
  } cases[] = {
      {"plain words", {{"plain words", 0, 4000, 0}}, "plain words", false},
      {"[S1] a [S2] b", {{"a", 0, 0, 1}, {"b", 0, 4000, 2}}, "a b", true},
      {"[1.2345][S3] x", {{"x", 1235, 4000, 3}}, "x", true},
      {"[1.2344][S3] x [2][S1]", {{"x", 1234, 2000, 3}, {"", 2000, 4000, 1}}, "x", true},
      {"intro [0.5][1.0][S1] y", {{"intro [0.5]", 0, 1000, 0}, {"y", 1000, 4000, 1}}, "intro [0.5] y", true},
      {"[S0] [x] [99999999999999999999][S1] z", {{"[S0] [x] [99999999999999999999]", 0, 0, 0}, {"z", 0, 4000, 1}},
       "[S0] [x] [99999999999999999999] z", true},
      {"[S1] late [0.9] early [0.2]", {{"late [0.9] early", 0, 200, 1}}, "late [0.9] early", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<transcribe::Segment> seg;
    std::vector<transcribe::SpeakerSegment> spk;
    std::string full;
    EXPECT_EQ(transcribe::moss::parse_answer(c.text, 4000, seg, spk, full), c.found);
    std::vector<Seg> got;
    for (const auto& s : seg) got.push_back({s.text, s.start_ms, s.end_ms, s.speaker});
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(full, c.full);
  }
}

TEST(Moss, TimeMarkersBetweenTheAudioTokensAndTheBudget) {
  transcribe::moss::MossHParams hp;
  hp.audio_token_id = 99;
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 1;
  for (int d = 0; d < 10; ++d) hp.digit_tokens.push_back(200 + d);
  std::vector<int32_t> pos;
  const auto seq = transcribe::moss::layout_audio_tokens(hp, 130, &pos);
  ASSERT_EQ(seq.size(), 141u);
  ASSERT_EQ(pos.size(), 130u);
  EXPECT_EQ(seq[12], 201);   // "1" after 12 audio tokens
  EXPECT_EQ(seq[25], 202);   // "2" after 24
  EXPECT_EQ(seq[129], 201);  // "10" after 120: digits 1 and 0
  EXPECT_EQ(seq[130], 200);
  EXPECT_EQ(pos[12], 13);
  EXPECT_EQ(seq.back(), 99);
  hp.enable_time_marker = false;
  EXPECT_EQ(transcribe::moss::layout_audio_tokens(hp, 130, nullptr), std::vector<int32_t>(130, 99));
  EXPECT_EQ(transcribe::moss::generation_budget(64), 256);
  EXPECT_EQ(transcribe::moss::generation_budget(65), 258);
}

TEST(Moss, AdaptorVectorsAndGreedyTextMatchTheReference) {
  MossFixture fx = bf::fixtures::make_moss_fixture(MossSpec{});
  ModelPtr m = load(fx, "ref");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(17000, 5);  // six full windows and 1640 samples: 67 audio tokens
  const transcribe_status st = run(s.get(), clip);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;

  auto& mm = *static_cast<MossModel*>(m.get());
  std::vector<ref::Frames> windows;
  std::vector<int> keep;
  for (size_t at = 0; at < clip.size(); at += 2560) {
    std::vector<float> w(2560, 0.0f);
    const size_t real = std::min<size_t>(2560, clip.size() - at);
    std::copy(clip.begin() + static_cast<long>(at), clip.begin() + static_cast<long>(at + real), w.begin());
    std::vector<float> mel;
    int nm = 0, nf = 0;
    ASSERT_FALSE(mm.frontend->compute(w.data(), w.size(), mel, nm, nf, 1));
    ref::Frames frames(static_cast<size_t>(nf), ref::Vec(static_cast<size_t>(nm)));
    for (int t = 0; t < nf; ++t)
      for (int b = 0; b < nm; ++b) frames[t][b] = mel[static_cast<size_t>(b) * nf + t];
    windows.push_back(frames);
    keep.push_back(static_cast<int>((real + 255) / 256));
  }
  const ref::Frames audio = ref::moss_encode(fx, windows, keep);
  ASSERT_EQ(audio.size(), 67u);
  const auto& got = static_cast<MossSession*>(s.get())->audio;
  ASSERT_EQ(got.size(), audio.size() * 32);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < 32; ++k) worst = std::max(worst, std::abs(audio[t][k] - got[t * 32 + k]));
  EXPECT_LT(worst, 3e-2);  // flash attention holds K and V in F16

  std::vector<int32_t> positions;
  const auto ids = transcribe::moss::build_prompt(mm.hp, 67, positions);
  ASSERT_EQ(ids.size(), 3u + 67u + 1u + 5u);  // one marker, "1", after 62 audio tokens
  ref::Decoder dec(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()));
  ref::Frames rows;
  size_t next = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (next < positions.size() && positions[next] == static_cast<int32_t>(i)) rows.push_back(audio[next++]);
    else rows.push_back(dec.embed(ids[i]));
  }
  std::vector<int> out = ref::greedy(dec, rows, fx.eos, 16);
  if (out.back() == fx.eos) out.pop_back();
  const std::string want = ref::byte_level_text(fx.pieces, out);
  ASSERT_GE(want.size(), 8u);
  EXPECT_EQ(s->result.raw_text.substr(0, want.size()), want);
}

// With dumps on, one window's run writes the encoder's, the adaptor's and the prefill's taps
// and the eighth step's logits under their names, stages and shapes; the adaptor's output is
// the reference's.
TEST(Moss, DumpsEncoderAdaptorPrefillAndTheEighthStep) {
  bf::test::DumpDir dumps;
  MossFixture fx = bf::fixtures::make_moss_fixture(MossSpec{});
  ModelPtr m = load(fx, "dumps");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(2560, 5);  // one window: 80 frames, 10 audio tokens
  const transcribe_status st = run(s.get(), clip);
  ASSERT_TRUE(st == 0 || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  auto& mm = *static_cast<MossModel*>(m.get());
  std::vector<int32_t> positions;
  const int64_t P = static_cast<int64_t>(transcribe::moss::build_prompt(mm.hp, 10, positions).size()),
                V = static_cast<int64_t>(fx.pieces.size()), D = 32, H = 32;
  std::vector<bf::test::ExpectedDump> want = {{"enc.mel.in", "frontend.mel.norm", {16, 80}},
                                              {"enc.pos_add.out", "enc", {40, D}},
                                              {"enc.block.0.out", "enc", {40, D}},
                                              {"enc.block.1.out", "enc", {40, D}},
                                              {"enc.ln_post.out", "enc", {40, D}},
                                              {"enc.merge.out", "enc.merge", {10, 4 * D}},
                                              {"enc.adaptor.out", "enc.adaptor", {10, H}},
                                              {"dec.token_emb", "dec", {P, H}},
                                              {"dec.audio_injected", "dec", {P, H}},
                                              {"dec.block.0.out", "dec", {P, H}},
                                              {"dec.block.1.out", "dec", {P, H}},
                                              {"dec.out_before_head", "dec", {P, H}},
                                              {"dec.logits_raw", "dec", {V}}};
  ASSERT_GT(static_cast<MossSession*>(s.get())->n_generated, 8);
  want.push_back({"dec.logits_raw.gen8", "dec.logits_raw.gen", {V}});
  bf::test::expect_dumps(dumps, want);
  EXPECT_EQ(dumps.names().size(), want.size());

  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(mm.frontend->compute(clip.data(), clip.size(), mel, nm, nf, 1));
  ref::Frames frames(static_cast<size_t>(nf), ref::Vec(static_cast<size_t>(nm)));
  for (int t = 0; t < nf; ++t)
    for (int b = 0; b < nm; ++b) frames[t][b] = mel[static_cast<size_t>(b) * nf + t];
  const ref::Frames audio = ref::moss_encode(fx, {frames}, {10});
  const auto got = dumps.read("enc.adaptor.out");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->values.size(), audio.size() * H);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < static_cast<size_t>(H); ++k) worst = std::max(worst, std::abs(audio[t][k] - got->values[t * H + k]));
  EXPECT_LT(worst, 3e-2);  // flash attention holds K and V in F16
}

// With TRANSCRIBE_PERF_DEBUG the run's report gives its stage times, the steps' spread and,
// per phase, where the node-by-node time went, in the report's own line formats; the text is
// the one the run gives without it.
TEST(Moss, PerfDebugReportsStepsAndPerOperationTimes) {
  MossFixture fx = bf::fixtures::make_moss_fixture(MossSpec{});
  ModelPtr m = load(fx, "profile");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(2560, 5);
  const transcribe_status plain = run(s.get(), clip);
  const std::string text = s->result.raw_text;
  ::setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  PlogCapture log;
  EXPECT_EQ(run(s.get(), clip), plain);
  ::unsetenv("TRANSCRIBE_PERF_DEBUG");
  EXPECT_EQ(s->result.raw_text, text);
  std::vector<std::string> lines;
  for (const auto& l : log.at(TRANSCRIBE_LOG_DEBUG))
    if (l.rfind("[profile]", 0) == 0) lines.push_back(l);
  const std::string num = R"(\d+\.\d)";
  const std::vector<std::string> heads = {
      "\\[profile\\] === MOSS run: mel=" + num + " ms  encode\\(graph\\)=" + num + " ms  decode=" + num +
          " ms  \\(decoder_use_flash=[01] encoder_use_flash=[01]\\)",
      "\\[profile\\] decode: prefill=" + num + " ms  steps=\\d+  T_prompt=\\d+  T_enc=10",
      "\\[profile\\] step compute total=" + num + " ms  per-step mean=" + num + "\\d\\d p50=" + num +
          "\\d\\d p90=" + num + "\\d\\d p99=" + num + "\\d\\d max=" + num + "\\d\\d ms",
      "\\[profile\\] step overhead: input_set total=" + num + " ms \\(" + num + "\\d\\d/step\\)  argmax_get total=" +
          num + " ms \\(" + num + "\\d\\d/step\\)"};
  ASSERT_GE(lines.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(heads[i]))) << lines[i];
  const std::regex phase(R"(\[profile\] (ENCODE|DECODE) per-op wall \(node-by-node\) total=(\d+\.\d\d) ms:)");
  const std::regex op(R"(\[profile\]   ([A-Z_0-9]+) +(\d+\.\d\d) ms  +(\d+\.\d)%  x(\d+))");
  std::vector<std::string> phases;
  bool matmul = false;
  double last = 1e300;
  for (size_t i = heads.size(); i < lines.size(); ++i) {
    std::smatch g;
    if (std::regex_match(lines[i], g, phase)) {
      phases.push_back(g[1]);
      last = 1e300;
    } else {
      ASSERT_TRUE(std::regex_match(lines[i], g, op)) << lines[i];
      const double ms = std::stod(g[2]);
      EXPECT_LE(ms, last) << "longest first: " << lines[i];
      last = ms;
      EXPECT_GT(std::stoll(g[4]), 0);
      matmul = matmul || g[1] == "MUL_MAT";
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"ENCODE", "DECODE"}));
  EXPECT_TRUE(matmul);
}

TEST(Moss, LoadRefusesBadArraysTokenIdsAndWidths) {
  const MossFixture fx = bf::fixtures::make_moss_fixture(MossSpec{});
  const int n = static_cast<int>(fx.pieces.size());
  auto ints = [](gguf_context* g, const char* k, std::vector<int32_t> v) {
    gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size());
  };
  struct Bad {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string message;
  } cases[] = {
      {"nine digits",
       [&](gguf_context* g) {
         ints(g, "stt.moss.digit_tokens", {1, 2, 3, 4, 5, 6, 7, 8, 9});
         gguf_remove_key(g, "stt.frontend.type");
       },
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"empty prefix", [&](gguf_context* g) { ints(g, "stt.moss.prompt_prefix_tokens", {}); },
       "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
      {"prefix as text", [](gguf_context* g) { gguf_set_val_str(g, "stt.moss.prompt_suffix_tokens", "1 2"); },
       "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"},
      {"suffix id", [&](gguf_context* g) { ints(g, "stt.moss.prompt_suffix_tokens", {3, n}); },
       "moss: stt.moss.prompt_suffix_tokens entry " + std::to_string(n) + " outside the vocabulary (" +
           std::to_string(n) + " pieces)"},
      {"digit id", [&](gguf_context* g) { ints(g, "stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 8, -4}); },
       "moss: stt.moss.digit_tokens entry -4 outside the vocabulary (" + std::to_string(n) + " pieces)"},
      {"adaptor", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.adaptor.input_dim", 100); },
       "moss: adaptor_input_dim (100) != dec_hidden (32) * merge (4)"},
      {"window", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_samples", 1000000); },
       "moss: window of 1000000 samples gives 15625 encoder frames > max_source_positions (40)"},
      {"widths", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.encoder.d_model", 16); },
       "moss: encoder d_model (16) != decoder hidden_size (32); the adaptor needs equal widths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(fx, "bad", &st, c.edit), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), c.message);
  }
}

TEST(Moss, CancelStopsTheDecodeWithinOneStep) {
  MossFixture fx = bf::fixtures::make_moss_fixture(MossSpec{});
  const int nl = bf::fixtures::piece_id(fx.pieces, "\xC4\x8A");
  bf::fixtures::rig_decoder_chain(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()), {nl, 8, 12});  // never ends
  ModelPtr m = load(fx, "cancel");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  int calls = 0;
  s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 9; };
  s->abort_user = &calls;
  EXPECT_EQ(run(s.get(), synthetic_clip(2000, 1)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 9);  // before the work, before the one window, then once per step
  s->abort_callback = nullptr;
  PlogCapture log;
  EXPECT_EQ(run(s.get(), synthetic_clip(2000, 1)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(log.at(transcribe::log_warn).back(), "moss run: output truncated at 256 tokens");
  EXPECT_EQ(s->result.full_text.substr(0, 18), " hello world world");
}

}  // namespace
