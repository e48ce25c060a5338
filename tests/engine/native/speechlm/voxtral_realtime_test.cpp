// voxtral_realtime on tiny synthetic files: a rigged decoder emits its sentence; a random
// model matches the double-precision reference (embeddings and plain greedy text), the
// speculative decode equals the plain one, a live stream after finalize equals the one-shot
// run, and the stream extension, the delay conditioning and the position cap behave.
#include <cmath>
#include <regex>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/speechlm/reference.hpp"
#include "engine/native/speechlm/voxtral_realtime/voxtral_realtime.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/speechlm/held_weights.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::VoxtralRealtimeFixture;
using bf::fixtures::VoxtralRealtimeSpec;
namespace vr = transcribe::voxtral_realtime;
namespace ref = bf::reference::speechlm;

ModelPtr load(const VoxtralRealtimeFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  vr::register_voxtral_realtime_arch();
  const std::string path = temp_model_path("vr_" + stem);
  EXPECT_TRUE(bf::fixtures::write_voxtral_realtime_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

transcribe_status run(transcribe_session* s, const std::vector<float>& pcm, int32_t n_spec = -1) {
  auto rp = run_params();
  rp.arch_param = n_spec;
  return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

// Streams the clip in pieces and returns the final text; `texts` gets the text after each feed.
std::string stream(transcribe_session* s, const std::vector<float>& pcm, int piece, vr::StreamExt* ext,
                   std::vector<std::string>* texts = nullptr) {
  auto rp = run_params();
  transcribe_stream_params sp{};
  sp.struct_size = sizeof sp;
  sp.ext = ext;
  EXPECT_EQ(transcribe_stream_begin(s, &rp, &sp), 0);
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(piece)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, pcm.size() - at));
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    EXPECT_EQ(transcribe_stream_feed(s, pcm.data() + at, n, &u), 0);
    if (texts != nullptr) texts->push_back(s->result.full_text);
  }
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  EXPECT_EQ(transcribe_stream_finalize(s, &u), 0);
  return s->result.full_text;
}

vr::StreamExt ext(int32_t delay, int32_t interval) {
  return vr::StreamExt{sizeof(vr::StreamExt), vr::kStreamTag, 0, delay, interval};
}

TEST(VoxtralRealtime, ReportsItsFourCapabilityFlagsThroughThePublicRecord) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral_realtime(), "caps");
  ASSERT_NE(m, nullptr);
  // A caller whose record ends at the streaming flag keeps its own byte after it.
  struct Case {
    uint64_t size;
    uint8_t realtime;
  };
  for (const Case c : {Case{31, 0xAB}, Case{32, 1}, Case{sizeof(transcribe_capabilities), 1}}) {
    SCOPED_TRACE(c.size);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    caps.struct_size = c.size;
    caps.realtime = 0xAB;
    ASSERT_EQ(transcribe_model_get_capabilities(m.get(), &caps), 0);
    EXPECT_EQ(caps.streaming, 1);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.lang_detect, 0);
    EXPECT_EQ(caps.realtime, c.realtime);
  }
}

TEST(VoxtralRealtime, RiggedModelEmitsItsSentenceOneShotAndStreamed) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral_realtime(), "rigged");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(m->caps.streaming, 1);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(6000, 1);
  for (int32_t spec : {-1, 0, 4}) {
    SCOPED_TRACE(spec);
    ASSERT_EQ(run(s.get(), clip, spec), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over a lazy dog");
  }
  EXPECT_EQ(static_cast<vr::Session*>(s.get())->ada_builds, 1);  // one delay, one conditioning
  auto e = ext(-1, 0);
  std::vector<std::string> texts;
  EXPECT_EQ(stream(s.get(), clip, 500, &e, &texts), "the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(texts.front(), "");  // fewer than 33 + n_delay audio tokens: nothing yet
  auto e2 = ext(3, 0);
  EXPECT_EQ(stream(s.get(), clip, 1500, &e2), "the quick brown fox jumps over a lazy dog");
  EXPECT_EQ(static_cast<vr::Session*>(s.get())->ada_builds, 2);
}

TEST(VoxtralRealtime, HoldsTheFeedForwardGateAndUpOnlyAsTheirPackedPair) {
  const VoxtralRealtimeFixture fx = bf::fixtures::rigged_voxtral_realtime();
  ModelPtr m = load(fx, "held_once");
  ASSERT_NE(m, nullptr);
  const auto& model = *static_cast<const vr::Model*>(m.get());
  expect_weights_held_once(fx, model.weights, model.packed);
  for (size_t i = 0; i < model.w.dec.layers.size(); ++i)
    expect_packed_in_place(model.w.dec.gate[i], model.w.dec.up[i], model.w.dec.layers[i].gate_up);
}

TEST(VoxtralRealtime, EmbeddingsAndGreedyTextMatchTheReference) {
  VoxtralRealtimeFixture fx = bf::fixtures::make_voxtral_realtime_fixture(VoxtralRealtimeSpec{});
  ModelPtr m = load(fx, "ref");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(3000, 6);
  ASSERT_EQ(run(s.get(), clip, 0), 0);
  const std::string plain = s->result.raw_text;

  auto& vm = *static_cast<vr::Model*>(m.get());
  const int64_t spt = 128, n_tok = (3000 + spt - 1) / spt + 32 + 6 + 11;
  std::vector<float> padded(static_cast<size_t>(n_tok * spt), 0.0f);
  std::copy(clip.begin(), clip.end(), padded.begin() + 32 * spt);
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(vm.frontend->compute(padded.data(), padded.size(), mel, nm, nf, 1));
  ref::Frames frames(static_cast<size_t>(nf), ref::Vec(static_cast<size_t>(nm)));
  for (int t = 0; t < nf; ++t)
    for (int b = 0; b < nm; ++b) frames[t][b] = mel[static_cast<size_t>(b) * nf + t];
  const ref::Frames audio = ref::voxtral_realtime_encode(fx, frames);
  const auto& got = static_cast<vr::Session*>(s.get())->audio;
  ASSERT_GE(got.size(), audio.size() * 32);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < 32; ++k) worst = std::max(worst, std::abs(audio[t][k] - got[t * 32 + k]));
  EXPECT_LT(worst, 2e-2);

  ref::Decoder dec(fx, fx.spec.lm, static_cast<int>(fx.pieces.size()));
  dec.set_ffn_norms(ref::voxtral_realtime_ffn_norms(fx, 6));
  auto row = [&](int token, size_t p) {
    ref::Vec x = dec.embed(token);
    for (size_t c = 0; c < x.size(); ++c) x[c] += audio[p][c];
    return x;
  };
  ref::Vec logits;
  for (int p = 0; p < 39; ++p) logits = dec.feed(row(p == 0 ? fx.bos : fx.pad, static_cast<size_t>(p)));
  std::vector<int> ids = {ref::argmax(logits)};
  for (size_t p = 39; p < audio.size() && ids.back() != fx.eos && ids.size() < 30; ++p)
    ids.push_back(ref::argmax(dec.feed(row(ids.back(), p))));
  if (ids.back() == fx.eos) ids.pop_back();
  const std::string want = ref::byte_level_text(fx.pieces, ids);
  ASSERT_GE(want.size(), 10u);
  EXPECT_EQ(plain.substr(0, want.size()), want);

  // Speculative decoding and the live stream reach the same tokens (over the reference's span:
  // later random-weight argmaxes may sit on near ties that the graphs round differently).
  ASSERT_EQ(run(s.get(), clip, 3), 0);
  EXPECT_EQ(s->result.raw_text.substr(0, want.size()), want);
  auto e = ext(-1, 0);
  stream(s.get(), clip, 700, &e);
  EXPECT_EQ(s->result.raw_text.substr(0, want.size()), want);
}

// With dumps on, a run writes the whole clip's encoder taps and the decoder's taps from its
// teacher-forced pass under their names, stages and shapes; the projection is the reference
// encoder's and the prompt's logits pick the reference's first token. A stream's final step
// writes its buffered embeddings and its priming and eighth-step logits.
TEST(VoxtralRealtime, DumpsEncoderTeacherForcedDecoderAndStreamLogits) {
  bf::test::DumpDir dumps;
  VoxtralRealtimeFixture fx = bf::fixtures::make_voxtral_realtime_fixture(VoxtralRealtimeSpec{});
  ModelPtr m = load(fx, "dumps");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(3000, 6);
  ASSERT_EQ(run(s.get(), clip, 0), 0);
  const std::string plain = s->result.raw_text;
  auto& vm = *static_cast<vr::Model*>(m.get());
  const int64_t spt = 128, n_tok = (3000 + spt - 1) / spt + 32 + 6 + 11;
  std::vector<float> padded(static_cast<size_t>(n_tok * spt), 0.0f);
  std::copy(clip.begin(), clip.end(), padded.begin() + 32 * spt);
  std::vector<float> mel;
  int nm = 0, nf = 0;
  ASSERT_FALSE(vm.frontend->compute(padded.data(), padded.size(), mel, nm, nf, 1));
  const int64_t T = (nf - 2) / 2 + 1, A = T / 2, V = static_cast<int64_t>(fx.pieces.size()), d = 16, H = 32;
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "frontend.mel", {nm, nf}},
                                 {"enc.embedder.out", "enc", {T, d}},
                                 {"enc.block.0.out", "enc.block", {T, d}},
                                 {"enc.block.1.out", "enc.block", {T, d}},
                                 {"enc.out", "enc", {T, d}},
                                 {"proj.out", "proj", {A, H}},
                                 {"dec.token_emb", "dec", {A, H}},
                                 {"dec.audio_injected", "dec", {A, H}},
                                 {"dec.block.0.out", "dec", {A, H}},
                                 {"dec.block.1.out", "dec", {A, H}},
                                 {"dec.out_before_head", "dec", {A, H}},
                                 {"dec.logits_raw", "dec", {V}},
                                 {"dec.logits_raw.gen8", "dec", {V}}});
  EXPECT_EQ(dumps.names().size(), 13u);
  EXPECT_EQ(s->result.raw_text, plain);  // the dump pass leaves the text alone

  ref::Frames frames(static_cast<size_t>(nf), ref::Vec(static_cast<size_t>(nm)));
  for (int t = 0; t < nf; ++t)
    for (int b = 0; b < nm; ++b) frames[t][b] = mel[static_cast<size_t>(b) * nf + t];
  const ref::Frames audio = ref::voxtral_realtime_encode(fx, frames);
  const auto proj = dumps.read("proj.out");
  ASSERT_TRUE(proj.has_value());
  ASSERT_EQ(proj->values.size(), audio.size() * H);
  double worst = 0;
  for (size_t t = 0; t < audio.size(); ++t)
    for (size_t k = 0; k < static_cast<size_t>(H); ++k) worst = std::max(worst, std::abs(audio[t][k] - proj->values[t * H + k]));
  EXPECT_LT(worst, 2e-2);
  ref::Decoder dec(fx, fx.spec.lm, static_cast<int>(V));
  dec.set_ffn_norms(ref::voxtral_realtime_ffn_norms(fx, 6));
  ref::Vec logits;
  for (int p = 0; p < 39; ++p) {
    ref::Vec x = dec.embed(p == 0 ? fx.bos : fx.pad);
    for (size_t c = 0; c < x.size(); ++c) x[c] += audio[static_cast<size_t>(p)][c];
    logits = dec.feed(x);
  }
  const auto raw = dumps.read("dec.logits_raw");
  ASSERT_TRUE(raw.has_value());
  const auto best = std::max_element(raw->values.begin(), raw->values.end()) - raw->values.begin();
  EXPECT_EQ(best, ref::argmax(logits));

  dumps.clear();
  auto e = ext(-1, 0);
  stream(s.get(), clip, 700, &e);
  const auto names = dumps.names();
  EXPECT_EQ(names, (std::set<std::string>{"proj.out", "stream.logits_raw", "stream.logits_raw.gen8"}));
  bf::test::expect_dumps(dumps, {{"stream.logits_raw", "stream", {V}}, {"stream.logits_raw.gen8", "stream", {V}}});
  const auto primed = dumps.read("stream.logits_raw");
  ASSERT_TRUE(primed.has_value());
  EXPECT_EQ(std::max_element(primed->values.begin(), primed->values.end()) - primed->values.begin(), best);
  const auto buffered = dumps.read("proj.out");
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->stage, "proj");
  EXPECT_EQ(buffered->values.size() % H, 0u);
}

// With TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING the stream's finalize logs its stage times
// and shares and what it keeps, in their formats; the shares add up to the whole and the
// retained samples' seconds are theirs at 16 kHz. A stream without it logs neither line.
TEST(VoxtralRealtime, StreamTimingLinesAtFinalize) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral_realtime(), "timing");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  const auto clip = synthetic_clip(6000, 1);
  auto e = ext(-1, 0);
  const auto lines_of = [](const PlogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.at(TRANSCRIBE_LOG_DEBUG))
      if (l.rfind("[stream-", 0) == 0) out.push_back(l);
    return out;
  };
  {
    PlogCapture log;
    stream(s.get(), clip, 1500, &e);
    EXPECT_TRUE(lines_of(log).empty());
  }
  ::setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
  PlogCapture log;
  const std::string text = stream(s.get(), clip, 1500, &e);
  ::unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
  EXPECT_EQ(text, "the quick brown fox jumps over a lazy dog");
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  std::smatch g;
  ASSERT_TRUE(std::regex_match(lines[0], g,
                               std::regex(R"(\[stream-timing\] mel=(\d+)ms \((\d+\.\d)%\)  conv=(\d+)ms \((\d+\.\d)%\)  )"
                                          R"(enc=(\d+)ms \((\d+\.\d)%\) \[compute=(\d+) overhead=(-?\d+)\]  )"
                                          R"(dec=(\d+)ms \((\d+\.\d)%\)  sum=(\d+)ms)")))
      << lines[0];
  const double shares = std::stod(g[2]) + std::stod(g[4]) + std::stod(g[6]) + std::stod(g[10]);
  if (std::stoi(g[11]) > 0) {
    EXPECT_NEAR(shares, 100.0, 0.25);
  }
  EXPECT_NEAR(std::stoi(g[1]) + std::stoi(g[3]) + std::stoi(g[5]) + std::stoi(g[9]), std::stoi(g[11]), 2.0);
  EXPECT_NEAR(std::stoi(g[7]) + std::stoi(g[8]), std::stoi(g[5]), 1.0) << "compute and overhead make the encoder";
  ASSERT_TRUE(std::regex_match(
      lines[1], g,
      std::regex(R"(\[stream-mem\] retained PCM=(\d+) samples \((\d+\.\d)s\)  audio-embeds=(\d+) frames  \(vs (\d+) total tokens\))")))
      << lines[1];
  EXPECT_NEAR(std::stod(g[2]), std::stod(g[1]) / 16000.0, 0.051);
  EXPECT_LE(std::stoll(g[3]), std::stoll(g[4]));
  EXPECT_GT(std::stoll(g[4]), 0);
}

TEST(VoxtralRealtime, LongStreamCompactsItsEncoderCacheAndStillEqualsTheOneShotRun) {
  VoxtralRealtimeFixture fx = bf::fixtures::make_voxtral_realtime_fixture(VoxtralRealtimeSpec{});
  ModelPtr m = load(fx, "long");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const auto clip = synthetic_clip(112000, 8);  // 1750 encoder frames: past the 1536 slots
  ASSERT_EQ(run(s.get(), clip, 0), 0);
  const std::string once = s->result.raw_text;
  auto e = ext(-1, 250);
  stream(s.get(), clip, 4000, &e);
  const auto& st = static_cast<vr::Session*>(s.get())->st;
  EXPECT_GT(st.slot_offset, 0);                 // the cache was compacted ...
  EXPECT_GT(st.enc_frames, 1536);               // ... while positions stayed absolute
  EXPECT_LT(st.pcm.size(), 20000u);             // consumed audio was dropped
  // Every audio token was made and decoded; over some 900 random-weight tokens a near tie may
  // fall either way on another CPU variant, so the texts are compared over their first tokens.
  EXPECT_EQ(st.embeds_made, st.final_tokens);
  ASSERT_GE(once.size(), 64u);
  EXPECT_EQ(s->result.raw_text.substr(0, 64), once.substr(0, 64));
}

TEST(VoxtralRealtime, StreamExtensionIsChecked) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral_realtime(), "ext");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  auto rp = run_params();
  struct {
    vr::StreamExt e;
    transcribe_status want;
  } cases[] = {
      {ext(0, -1), TRANSCRIBE_ERR_INVALID_ARGUMENT}, {ext(16, -1), TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {ext(30, -1), TRANSCRIBE_OK},                 {ext(-1, -1), TRANSCRIBE_OK},
      {ext(5, -2), TRANSCRIBE_ERR_INVALID_ARGUMENT}, {vr::StreamExt{20, vr::kStreamTag, 0, -1, -1}, TRANSCRIBE_ERR_STRUCT_SIZE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.e.num_delay_tokens);
    transcribe_stream_params sp{};
    sp.struct_size = sizeof sp;
    sp.ext = &c.e;
    EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), c.want);
    transcribe_stream_reset(s.get());
  }
  EXPECT_EQ(vr::spec_count(nullptr), 1);
  transcribe_run_params p = run_params();
  for (const auto& [v, want] : {std::pair{0, 0}, std::pair{20, 8}, std::pair{-1, 1}, std::pair{3, 3}}) {
    p.arch_param = v;
    EXPECT_EQ(vr::spec_count(&p), want);
  }
  p.struct_size = 64;
  p.arch_param = 0;
  EXPECT_EQ(vr::spec_count(&p), 1);
}

TEST(VoxtralRealtime, AudioBeyondThePositionCapIsRefusedBeforeAnyWork) {
  VoxtralRealtimeSpec spec;
  spec.lm.max_pos = 512;
  ModelPtr m = load(bf::fixtures::make_voxtral_realtime_fixture(spec), "cap");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  PlogCapture log;
  const std::vector<float> clip(512 * 128, 0.01f);
  EXPECT_EQ(run(s.get(), clip), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_EQ(log.errors().back(),
            "voxtral_realtime run: clip needs 561 positions > model max 512 (dec_max_position, ~2.9 h). See "
            "transcribe_capabilities.max_audio_ms.");
  EXPECT_TRUE(static_cast<vr::Session*>(s.get())->mel.empty());  // no features were computed
}

transcribe_status run_batch(transcribe_session* s, const std::vector<const std::vector<float>*>& clips) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto* c : clips) {
    ptrs.push_back(c != nullptr ? c->data() : nullptr);
    counts.push_back(c != nullptr ? static_cast<int32_t>(c->size()) : 0);
  }
  return s->model->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(clips.size()), nullptr);
}

// Clips of different lengths in one batch: each utterance's text, raw decoding (every token,
// control ones included) and segment equal its own plain run's; a missing clip gets status 1
// and leaves the others alone; a batch of one takes the serial path.
TEST(VoxtralRealtime, BatchEqualsSingleRuns) {
  struct Case {
    const char* name;
    VoxtralRealtimeFixture fx;
  } cases[] = {{"rigged", bf::fixtures::rigged_voxtral_realtime()},
               {"random", bf::fixtures::make_voxtral_realtime_fixture(VoxtralRealtimeSpec{})}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelPtr m = load(c.fx, std::string("batch_") + c.name);
    ASSERT_NE(m, nullptr);
    SessionPtr s = new_session(m.get(), 2);
    const std::vector<std::vector<float>> clips = {synthetic_clip(3000, 6), synthetic_clip(6000, 1),
                                                   synthetic_clip(1500, 3)};
    std::vector<std::string> text, raw;
    std::vector<int64_t> end;
    for (const auto& clip : clips) {
      ASSERT_EQ(run(s.get(), clip, 0), 0);
      text.push_back(s->result.full_text);
      raw.push_back(s->result.raw_text);
      ASSERT_EQ(s->result.segments.size(), 1u);
      end.push_back(s->result.segments[0].end_ms);
    }
    ASSERT_FALSE(raw[1].empty());
    if (std::string(c.name) == "random") {
      EXPECT_NE(raw[0], raw[1]);  // the rigged one says its sentence whatever it hears
    }
    ASSERT_EQ(run_batch(s.get(), {&clips[0], &clips[1], &clips[2]}), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto& r = s->batch_results[i];
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.result.full_text, text[i]);
      EXPECT_EQ(r.result.raw_text, raw[i]);
      ASSERT_EQ(r.result.segments.size(), 1u);
      EXPECT_EQ(r.result.segments[0].text, text[i]);
      EXPECT_EQ(r.result.segments[0].end_ms, end[i]);
    }
    // The cache of the first batch serves the second; the missing clip is a dead slot.
    ASSERT_EQ(run_batch(s.get(), {&clips[1], nullptr, &clips[0]}), 0);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].result.raw_text, raw[1]);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    EXPECT_EQ(s->batch_results[2].result.raw_text, raw[0]);
    ASSERT_EQ(run_batch(s.get(), {&clips[2]}), 0);
    ASSERT_EQ(s->batch_results.size(), 1u);
    EXPECT_EQ(s->batch_results[0].result.raw_text, raw[2]);
  }
}

// On the CPU a run's steps, the verification graph's output head and a batch's among them,
// hand every Q8_0 weight they read to the engine's products.
TEST(VoxtralRealtime, Q8WeightsRunThroughTheEnginesOwnProducts) {
  VoxtralRealtimeSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  // Widths of whole Q8_0 blocks, so that the encoder's weights take the type too.
  spec.d_model = 32, spec.enc_head_dim = 16, spec.ffn_dim = 64;
  ModelPtr m = load(bf::fixtures::make_voxtral_realtime_fixture(spec), "batch_q8");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  auto& sched = static_cast<vr::Session*>(s.get())->sched;
  const std::vector<std::vector<float>> clips = {synthetic_clip(3000, 6), synthetic_clip(6000, 1),
                                                 synthetic_clip(1500, 3)};
  for (const int32_t n_spec : {-1, 0}) {
    SCOPED_TRACE(n_spec);
    expect_q8_0_weights_in_own_products(sched, [&] { ASSERT_EQ(run(s.get(), clips[1], n_spec), 0); });
  }
  expect_q8_0_weights_in_own_products(sched, [&] { ASSERT_EQ(run_batch(s.get(), {&clips[0], &clips[1], &clips[2]}), 0); });
}

// An utterance beyond the decoder's position cap fails alone with status 17; an abort between
// two batched steps ends the batch with 13 and the aborted flag.
TEST(VoxtralRealtime, BatchRefusesTheLongUtteranceAndStopsOnAbort) {
  VoxtralRealtimeSpec spec;
  spec.lm.max_pos = 512;
  ModelPtr m = load(bf::fixtures::make_voxtral_realtime_fixture(spec), "batch_cap");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 2);
  const std::vector<float> longer(512 * 128, 0.01f);
  const auto clip = synthetic_clip(3000, 6);
  ASSERT_EQ(run(s.get(), clip, 0), 0);
  const std::string alone = s->result.raw_text;
  {
    PlogCapture log;
    ASSERT_EQ(run_batch(s.get(), {&clip, &longer}), 0);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, 0);
    EXPECT_EQ(s->batch_results[0].result.raw_text, alone);
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s->batch_results[1].result.present, 0);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(),
              "voxtral_realtime run_batch: utterance 1 input too long \xE2\x80\x94 561 audio tokens exceed the model's "
              "512-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
              "transcribe_capabilities.max_audio_ms.");
  }
  {
    // Far beyond the cap (800 s): refused from its length alone, before the shared encoder
    // graph would size its mask by the square of this clip's frames.
    PlogCapture log;
    const std::vector<float> huge(static_cast<size_t>(100000) * 128, 0.01f);
    ASSERT_EQ(run_batch(s.get(), {&huge, &clip}), 0);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(s->batch_results[1].status, 0);
    EXPECT_EQ(s->batch_results[1].result.raw_text, alone);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_NE(log.errors().front().find("utterance 0 input too long \xE2\x80\x94 100049 audio tokens"), std::string::npos);
  }
  int calls = 0;
  s->abort_user = &calls;
  s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 5; };
  EXPECT_EQ(run_batch(s.get(), {&clip, &clip}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(s->aborted, 1);
  s->abort_callback = nullptr;
}

// The batched graphs refuse a cache made for another batch size, a window beyond the cache and
// the path without fused attention, each with its own line and no graph.
TEST(VoxtralRealtime, BatchedGraphRefusals) {
  ModelPtr m = load(bf::fixtures::rigged_voxtral_realtime(), "batch_refuse");
  ASSERT_NE(m, nullptr);
  SessionPtr s = new_session(m.get(), 1);
  auto& vs = *static_cast<vr::Session*>(s.get());
  auto& vm = *static_cast<vr::Model*>(m.get());
  ASSERT_EQ(vr::ensure_ada_scale(vs, vm, vm.hp.default_num_delay_tokens), 0);
  transcribe::causal_lm::KvCache two;
  const auto& d = vm.hp.dec;
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(two, vm.backends.primary, 64, d.n_kv_heads, d.head_dim, d.n_layers, 2, 1));
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const auto layers = vr::ada_layers(ctx, vs, vm);
  PlogCapture log;
  EXPECT_EQ(vr::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, layers, 39, 3, true).graph, nullptr);
  EXPECT_EQ(vr::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, layers, 65, 2, true).graph, nullptr);
  EXPECT_EQ(vr::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, layers, 39, 2, false).graph, nullptr);
  EXPECT_EQ(vr::build_step_graph_batched(ctx, vm.w, vm.hp, two, layers, 64, 3, true).graph, nullptr);
  EXPECT_EQ(vr::build_step_graph_batched(ctx, vm.w, vm.hp, two, layers, 65, 2, true).graph, nullptr);
  EXPECT_EQ(vr::build_encoder_graph_batched(ctx, vm.w, vm.hp, 4, 2, true).graph, nullptr);
  EXPECT_EQ(vr::build_encoder_graph_batched(ctx, vm.w, vm.hp, 40, 0, true).graph, nullptr);
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "voxtral_realtime prefill(batched): invalid arg (T_prompt=39, n_batch=3)",
                              "voxtral_realtime prefill(batched): invalid arg (T_prompt=65, n_batch=2)",
                              "voxtral_realtime prefill(batched): invalid arg (T_prompt=39, n_batch=2)",
                              "voxtral_realtime step(batched): invalid arg (max_n_kv=64, n_batch=3)",
                              "voxtral_realtime step(batched): invalid arg (max_n_kv=65, n_batch=2)",
                              "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=4, n_batch=2)",
                              "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=40, n_batch=0)",
                          }));
  // The graphs that fit build.
  EXPECT_NE(vr::build_prefill_graph_batched(ctx, vm.w, vm.hp, two, layers, 39, 2, true).graph, nullptr);
  EXPECT_NE(vr::build_step_graph_batched(ctx, vm.w, vm.hp, two, layers, 64, 2, true).graph, nullptr);
  ggml_free(ctx);
  two.reset();
}

TEST(VoxtralRealtime, LoadRefusals) {
  const VoxtralRealtimeFixture fx = bf::fixtures::make_voxtral_realtime_fixture(VoxtralRealtimeSpec{});
  const int n = static_cast<int>(fx.pieces.size());
  struct Bad {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string message;
  } cases[] = {
      {"gqa encoder", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral_realtime.encoder.n_kv_heads", 1); },
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.voxtral_realtime.decoder.tie_word_embeddings", false); },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"pad type", [](gguf_context* g) { gguf_set_val_str(g, "stt.voxtral_realtime.streaming_pad_token_id", "32"); },
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"pad id", [n](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", 900); },
       "voxtral_realtime: streaming_pad_token_id 900 outside the vocabulary (" + std::to_string(n) + " pieces)"},
      {"time dim", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral_realtime.time.embed_dim", 16); },
       "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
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
  // Without the key the pad id is 32.
  ModelPtr m = load(fx, "nopad", nullptr, [](gguf_context* g) { gguf_remove_key(g, "stt.voxtral_realtime.streaming_pad_token_id"); });
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(static_cast<vr::Model*>(m.get())->pad, 32);
}

}  // namespace
