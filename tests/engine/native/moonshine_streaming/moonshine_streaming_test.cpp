#include <algorithm>
#include <cmath>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/encdec/moonshine_streaming/moonshine_streaming.hpp"
#include "engine/native/moonshine/held_weights.hpp"
#include "engine/native/moonshine/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::MoonshineStreamingFixture;
using bf::fixtures::MoonshineStreamingSpec;
using transcribe::moonshine_streaming::MoonshineStreamingModel;
using transcribe::moonshine_streaming::MoonshineStreamingSession;
namespace ref = bf::reference::moonshine_streaming;
namespace mref = bf::reference::moonshine;

constexpr const char* kSentence = "the quick brown fox jumps over a lazy dog";

ModelPtr load(const MoonshineStreamingFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::moonshine_streaming::register_moonshine_streaming_arch();
  const std::string path = temp_model_path("mss_" + stem);
  EXPECT_TRUE(bf::fixtures::write_moonshine_streaming_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

MoonshineStreamingSession& session_of(const SessionPtr& s) { return *static_cast<MoonshineStreamingSession*>(s.get()); }

transcribe_status run(const SessionPtr& s, const std::vector<float>& pcm) {
  auto rp = run_params();
  return transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

std::string text_of(const transcribe::Tokenizer& tok, const std::vector<int>& ids) {
  std::vector<int32_t> v(ids.begin(), ids.end());
  std::string raw = tok.decode(v);
  return !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
}

int budget(const MoonshineStreamingSpec& s, int T) {
  int g = T * s.frame_len * 13 / 8000 + 24;
  return g >= s.max_positions ? s.max_positions : g;
}

// One decoder step at position n_past over the session's caches: its log-probabilities beside
// the reference's over `adapted` (D per frame), after the prefix of `tokens`.
double step_error(MoonshineStreamingSession& ss, const MoonshineStreamingFixture& fx, const std::vector<float>& adapted,
                  const std::vector<int>& tokens, int32_t n_past) {
  const auto& m = ss.mmodel();
  const size_t D = static_cast<size_t>(m.hp.dec_d_model);
  mref::Frames frames(adapted.size() / D, mref::Frames::value_type(D));
  for (size_t t = 0; t < frames.size(); ++t)
    for (size_t k = 0; k < D; ++k) frames[t][k] = adapted[t * D + k];
  std::vector<int> seq{bf::fixtures::kMoonshineStart};
  seq.insert(seq.end(), tokens.begin(), tokens.begin() + n_past);
  const auto want = mref::last_logits(ref::decoder_of(fx), frames, seq);
  const double top = *std::max_element(want.begin(), want.end());
  double sum = 0;
  for (double w : want) sum += std::exp(w - top);
  ggml_init_params ip{16u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const auto g = transcribe::moonshine::build_decoder_graph(ctx, m.decoder, ss.cache, 1, n_past, ss.cross_T, false, true);
  std::vector<float> got(want.size());
  bool ok = g.graph != nullptr && ggml_nelements(g.logits) == static_cast<int64_t>(got.size());
  if (ok) {
    ggml_backend_sched_reset(ss.sched);
    ok = ggml_backend_sched_alloc_graph(ss.sched, g.graph);
  }
  if (ok) {
    const int32_t token = seq.back();
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    ok = ggml_backend_sched_graph_compute(ss.sched, g.graph) == GGML_STATUS_SUCCESS;
    ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
  }
  ggml_free(ctx);
  if (!ok) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - (want[i] - top - std::log(sum))));
  return worst;
}

struct Stream {
  transcribe_session* s;
  explicit Stream(transcribe_session* session, int32_t agreement = 0, const void* ext = nullptr,
                  transcribe_status* begun = nullptr)
      : s(session) {
    auto rp = run_params();
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.agreement = agreement;
    sp.ext = ext;
    const transcribe_status st = transcribe_stream_begin(s, &rp, &sp);
    if (begun != nullptr) *begun = st;
    else EXPECT_EQ(st, 0);
  }
  transcribe_status feed(const float* pcm, size_t n, transcribe_stream_update* u) {
    transcribe_stream_update_init(u);
    return transcribe_stream_feed(s, pcm, static_cast<int32_t>(n), u);
  }
  transcribe_status finalize(transcribe_stream_update* u) {
    transcribe_stream_update_init(u);
    return transcribe_stream_finalize(s, u);
  }
  std::pair<std::string, std::string> text() const {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(s, &t), 0);
    return {t.committed ? t.committed : "", t.tentative ? t.tentative : ""};
  }
};

// Feeds `pcm` in blocks of `block` samples; returns the feed statuses' first failure.
transcribe_status feed_all(Stream& st, const std::vector<float>& pcm, size_t block, std::vector<std::string>* committed = nullptr) {
  for (size_t at = 0; at < pcm.size(); at += block) {
    transcribe_stream_update u;
    const auto rc = st.feed(pcm.data() + at, std::min(block, pcm.size() - at), &u);
    if (rc != 0) return rc;
    if (committed) committed->push_back(st.text().first);
  }
  return TRANSCRIBE_OK;
}

struct Case {
  const char* name;
  ggml_type type;
  bool proj;
  int pad_head_to;
  bool flash;
};

class StreamingVsReference : public ::testing::TestWithParam<Case> {};

// A whole-buffer run: the adapted frames stay within rounding of the double reference and
// the text is the reference's greedy decode within the token budget.
TEST_P(StreamingVsReference, AdaptedFramesAndTextMatch) {
  const Case c = GetParam();
  MoonshineStreamingSpec spec;
  spec.matrix_type = c.type;
  spec.adapter_proj = c.proj;
  spec.pad_head_to = c.pad_head_to;
  if (c.proj) spec.enc_d_model = 24, spec.enc_head_dim = 6;
  auto fx = bf::fixtures::make_moonshine_streaming_fixture(spec);
  ModelPtr model = load(fx, c.name);
  ASSERT_NE(model, nullptr);
  const auto& m = *static_cast<MoonshineStreamingModel*>(model.get());
  if (c.type == GGML_TYPE_Q8_0) expect_weights_held_as_loaded(m.w.enc, m.w.dec);
  SessionPtr s = new_session(model.get());
  session_of(s).enc_flash = session_of(s).dec_flash = c.flash;
  for (const auto& pcm0 : {synthetic_clip(4000, 1), speech_clip(11000), std::vector<float>(100, 0.2f)}) {
    ASSERT_FALSE(pcm0.empty());
    const transcribe_status st = run(s, pcm0);
    std::vector<float> pcm = pcm0;
    pcm.resize((pcm.size() + spec.frame_len - 1) / spec.frame_len * spec.frame_len, 0.0f);
    const auto want_frames = ref::adapt(fx, ref::encode(fx, pcm), 0);
    const auto& got = session_of(s).adapted;
    ASSERT_EQ(got.size(), want_frames.size() * want_frames[0].size());
    double worst = 0;
    mref::Frames own = want_frames;
    for (size_t t = 0; t < want_frames.size(); ++t)
      for (size_t k = 0; k < want_frames[t].size(); ++k) {
        own[t][k] = got[t * want_frames[t].size() + k];
        worst = std::max(worst, std::abs(own[t][k] - want_frames[t][k]));
      }
    EXPECT_LT(worst, c.type == GGML_TYPE_F32 ? 2e-3 : 5e-2) << pcm.size();
    const int g = budget(spec, static_cast<int>(want_frames.size()));
    const auto want = mref::greedy(ref::decoder_of(fx), c.type == GGML_TYPE_F32 ? want_frames : own, g);
    EXPECT_EQ(st, static_cast<int>(want.size()) == g ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_full_text(s.get()), text_of(m.tok, want));
    ASSERT_EQ(s->result.tokens.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s->result.tokens[i].id, want[i]);
  }
  EXPECT_EQ(session_of(s).cross_T, 1);  // 100 samples pad to 2 input frames, one encoder frame
}

INSTANTIATE_TEST_SUITE_P(Shapes, StreamingVsReference,
                         ::testing::Values(Case{"f32", GGML_TYPE_F32, false, 0, true},
                                           Case{"f32_explicit_padded", GGML_TYPE_F32, false, 12, false},
                                           Case{"f16_proj", GGML_TYPE_F16, true, 0, true},
                                           Case{"q8", GGML_TYPE_Q8_0, false, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// On the CPU every Q8_0 weight goes to the engine's own product: the encoder's, the adapter's,
// the cross projections' and the decoder steps'.
TEST(MoonshineStreaming, Q8WeightsRunThroughTheEnginesOwnProduct) {
  MoonshineStreamingSpec spec;
  spec.matrix_type = GGML_TYPE_Q8_0;
  spec.dec_ffn = 64;
  auto fx = bf::fixtures::make_moonshine_streaming_fixture(spec);
  ModelPtr model = load(fx, "own_products");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(8000, 3);
  expect_q8_0_weights_in_own_products(session_of(s).sched, [&] { run(s, pcm); });
}

// The live stream, fed in blocks of several sizes, commits the same frames the whole recording
// encodes to, and after finalize its text is the whole-buffer text of the same audio.
TEST(MoonshineStreamingStream, FinalizedStreamEqualsTheWholeBufferRun) {
  auto fx = bf::fixtures::make_moonshine_streaming_fixture(MoonshineStreamingSpec{});
  ModelPtr model = load(fx, "equal");
  ASSERT_NE(model, nullptr);
  SessionPtr whole = new_session(model.get());
  SessionPtr live = new_session(model.get());
  struct Row {
    std::vector<float> pcm;
    size_t block;
    int32_t agreement;
  };
  for (const Row& r : {Row{synthetic_clip(12000, 2), 700, 0}, Row{speech_clip(16003), 1600, 1},
                       Row{synthetic_clip(5001, 3), 5001, 2}}) {
    SCOPED_TRACE(r.pcm.size());
    const transcribe_status ws = run(whole, r.pcm);
    ASSERT_TRUE(ws == 0 || ws == 18);
    const std::string want = transcribe_full_text(whole.get());
    const std::vector<float> want_frames = session_of(whole).adapted;
    Stream st(live.get(), r.agreement);
    ASSERT_EQ(feed_all(st, r.pcm, r.block), 0);
    transcribe_stream_update u;
    ASSERT_EQ(st.finalize(&u), 0);
    EXPECT_EQ(u.final, 1);
    EXPECT_EQ(u.committed_audio_ms, u.audio_ms);
    const auto& got = session_of(live).stream_adapted;
    ASSERT_EQ(got.size(), want_frames.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(got[i] - want_frames[i])));
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(transcribe_full_text(live.get()), want);
    EXPECT_EQ(st.text().first, want);
    EXPECT_EQ(st.text().second, "");
    EXPECT_FALSE(want.empty());
  }
}

// After a whole-buffer run and after a finalized live stream (whose cross keys and values are
// committed from the host), a decoder step over the session's caches at position 0 and at
// position 20 gives the reference's log-probabilities: the text alone can follow the token
// embeddings whatever the cross-attention reads, the probabilities cannot.
TEST(MoonshineStreamingStream, DecoderStepsOverTheCachesMatchTheReference) {
  MoonshineStreamingSpec spec;
  spec.weight_scale = 3.0f;  // the blocks, not the token embedding alone, pick the tokens
  auto fx = bf::fixtures::make_moonshine_streaming_fixture(spec);
  ModelPtr model = load(fx, "steps");
  ASSERT_NE(model, nullptr);
  SessionPtr whole = new_session(model.get());
  SessionPtr live = new_session(model.get());
  const auto pcm = synthetic_clip(12000, 2);
  const transcribe_status ws = run(whole, pcm);
  ASSERT_TRUE(ws == 0 || ws == 18);
  Stream st(live.get());
  ASSERT_EQ(feed_all(st, pcm, 700), 0);
  transcribe_stream_update u;
  ASSERT_EQ(st.finalize(&u), 0);
  for (auto* s : {&whole, &live}) {
    auto& ss = session_of(*s);
    const auto& adapted = s == &whole ? ss.adapted : ss.stream_adapted;
    std::vector<int> tokens;
    for (const auto& t : (*s)->result.tokens) tokens.push_back(t.id);
    ASSERT_GE(tokens.size(), 20u);
    for (int32_t n_past : {0, 20})
      EXPECT_LT(step_error(ss, fx, adapted, tokens, n_past), 1e-3) << (s == &whole ? "whole" : "live") << " " << n_past;
  }
}


TEST(MoonshineStreamingStream, RiggedStreamCommitsTheSentenceAsItGrows) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  Stream st(s.get(), 1);
  std::vector<std::string> committed;
  ASSERT_EQ(feed_all(st, synthetic_clip(9600, 1), 800, &committed), 0);
  // Agreement 1 commits every decoded token: the whole sentence once a decode has run.
  EXPECT_EQ(committed.front(), "");
  EXPECT_EQ(committed.back(), kSentence);
  transcribe_stream_update u;
  ASSERT_EQ(st.finalize(&u), 0);
  EXPECT_EQ(st.text().first, kSentence);
  EXPECT_STREQ(transcribe_full_text(s.get()), kSentence);
  EXPECT_EQ(s->stream.final_tokens, 10);
}

// frame_len 80 and a right context of 8 frames: 1 s of audio commits frames 0..41 (840 ms);
// 200 ms with a right context of 10 commits nothing until finalize, which commits everything.
TEST(MoonshineStreamingStream, CommitsWaitForRightContext) {
  struct Row {
    std::vector<int> windows;
    int samples;
    int committed_frames;
    int64_t committed_ms;
  };
  for (const Row& r : {Row{{16, 5, 16, 5}, 16000, 42, 840}, Row{{16, 6, 16, 6}, 3200, 0, 0}}) {
    MoonshineStreamingSpec spec;
    spec.frame_len = 80;
    spec.windows = r.windows;
    ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(spec), "ctx");
    ASSERT_NE(model, nullptr);
    SessionPtr s = new_session(model.get());
    Stream st(s.get(), 3);
    std::vector<std::string> committed;
    transcribe_stream_update u;
    const auto pcm = synthetic_clip(r.samples, 2);
    ASSERT_EQ(st.feed(pcm.data(), pcm.size(), &u), 0);
    EXPECT_EQ(session_of(s).E, r.committed_frames);
    EXPECT_EQ(u.committed_audio_ms, r.committed_ms);
    EXPECT_EQ(u.audio_ms, r.samples / 16);
    EXPECT_EQ(st.text().first, "");
    const int32_t rev = u.revision;
    ASSERT_EQ(st.finalize(&u), 0);
    EXPECT_GT(u.revision, rev);
    EXPECT_EQ(st.text().first, kSentence);
    EXPECT_EQ(u.committed_audio_ms, r.samples / 16);
  }
}

TEST(MoonshineStreamingStream, AStreamWithoutAudioFinalizesEmpty) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(), "empty");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  Stream st(s.get());
  transcribe_stream_update u;
  ASSERT_EQ(st.finalize(&u), 0);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(s->result.present, 0);
  EXPECT_EQ(st.text().first, "");
}

TEST(MoonshineStreamingStream, AgreementOfHypotheses) {
  ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(), "agree");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto& ms = session_of(s);
  using V = std::vector<int32_t>;
  ms.stream.agreement = 1;
  EXPECT_EQ(transcribe::moonshine_streaming::committed_token_count(ms, V{5, 7, 9}), 3);
  ms.stream.agreement = 0;  // 3
  EXPECT_EQ(transcribe::moonshine_streaming::committed_token_count(ms, V{5, 7, 9}), 0);
  EXPECT_EQ(transcribe::moonshine_streaming::committed_token_count(ms, V{5, 7, 8}), 0);
  EXPECT_EQ(transcribe::moonshine_streaming::committed_token_count(ms, V{5, 7}), 2);
  EXPECT_EQ(transcribe::moonshine_streaming::committed_token_count(ms, V{5, 6, 6}), 1);
  // The stream keeps the largest count: a later shorter agreement does not take commits back.
  Stream st(s.get(), 3);
  ASSERT_EQ(feed_all(st, synthetic_clip(16000, 1), 800), 0);
  EXPECT_EQ(s->stream.final_tokens, 10);
  EXPECT_EQ(st.text().first, kSentence);
}

TEST(MoonshineStreamingStream, DecodeIntervalFromTheExtension) {
  MoonshineStreamingSpec spec;
  spec.frame_len = 80;
  ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(spec), "interval");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  transcribe_moonshine_streaming_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.tag = TRANSCRIBE_EXT_MSST;
  struct Row {
    int32_t ms;
    transcribe_status status;
    int32_t frames;
  };
  for (const Row& r : {Row{-2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}, Row{-1, 0, 12}, Row{0, 0, 1}, Row{100, 0, 5}}) {
    ext.decode_interval_ms = r.ms;
    transcribe_status begun = 0;
    Stream st(s.get(), 0, &ext, &begun);
    EXPECT_EQ(begun, r.status) << r.ms;
    if (begun == 0) {
      EXPECT_EQ(session_of(s).interval_frames, r.frames) << r.ms;
      transcribe_stream_reset(s.get());
    }
  }
  ext.tag = TRANSCRIBE_EXT_SFST;
  transcribe_status begun = 0;
  Stream wrong(s.get(), 0, &ext, &begun);
  EXPECT_EQ(begun, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Audio past the adapter's position table is refused with status 17 and a clear message,
// never read past the table's last row; audio that fills it exactly is transcribed.
TEST(MoonshineStreamingStream, AudioPastThePositionTableIsRefused) {
  MoonshineStreamingSpec spec;
  spec.max_positions = 64;  // 640 ms of 10 ms frames
  ModelPtr model = load(bf::fixtures::rigged_moonshine_streaming(spec), "table");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->caps.max_audio_ms, 640u);
  SessionPtr s = new_session(model.get());
  EXPECT_EQ(run(s, synthetic_clip(64 * 160, 1)), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), kSentence);
  {
    PlogCapture log;
    EXPECT_EQ(run(s, synthetic_clip(64 * 160 + 1, 1)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(),
              "moonshine_streaming run: 10241 samples make 65 encoder frames but the position table has 64 rows (640 "
              "ms of audio); transcribe shorter audio. See transcribe_capabilities.max_audio_ms.");
    EXPECT_EQ(s->result.present, 0);
  }
  {
    Stream st(s.get());
    PlogCapture log;
    EXPECT_EQ(feed_all(st, synthetic_clip(16000, 2), 800), TRANSCRIBE_ERR_INPUT_TOO_LONG);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_NE(log.errors().back().find("but the position table has 64 rows (640 ms of audio); the stream is refused"),
              std::string::npos)
        << log.errors().back();
    EXPECT_LE(session_of(s).E, 64);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_NE(transcribe_stream_finalize(s.get(), &u), 0);  // the stream failed
    transcribe_stream_reset(s.get());
  }
  {
    // Exactly the table in a stream: fed, finalized, every frame adapted.
    Stream st(s.get(), 1);
    ASSERT_EQ(feed_all(st, synthetic_clip(64 * 160 - 7, 2), 1000), 0);
    transcribe_stream_update u;
    ASSERT_EQ(st.finalize(&u), 0);
    EXPECT_EQ(session_of(s).E, 64);
    EXPECT_EQ(st.text().first, kSentence);
  }
}

// With dumps on, a whole-buffer run writes the encoder's stem, blocks and output, the
// adapter's positions and output, the first step's decoder stages and the twentieth step's
// logits, each under its stage as 32-bit floats; the adapted frames are the reference's.
TEST(MoonshineStreaming, DumpsEveryStageOfAWholeBufferRun) {
  bf::test::DumpDir dumps;
  MoonshineStreamingSpec spec;
  // The rigged chain never reaches its end id, so the decode runs past step 20.
  const auto fx = bf::fixtures::rigged_moonshine_streaming(spec);
  ModelPtr model = load(fx, "dumps", nullptr,
                        [](gguf_context* g) { gguf_set_val_u32(g, "stt.moonshine_streaming.eos_token_id", 0); });
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto pcm = synthetic_clip(8000, 3);
  ASSERT_EQ(run(s, pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const int64_t T = session_of(s).cross_T, D = spec.dec_d_model, E = spec.enc_d_model;
  ASSERT_GT(T, 0);
  const std::vector<std::pair<const char*, const char*>> staged = {
      {"enc.audio.in", "encoder.audio.in"},
      {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
      {"enc.embedder.comp.out", "encoder.embedder.comp"},
      {"enc.embedder.linear.out", "encoder.embedder.linear"},
      {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
      {"enc.embedder.conv2.out", "encoder.embedder.conv2"},
      {"enc.block.0.out", "encoder.block0.out"},
      {"enc.block.1.out", "encoder.block1.out"},
      {"enc.final", "encoder.final"},
      {"adapter.pos_emb", "adapter.pos_emb"},
      {"adapter.out", "adapter.out"},
      {"dec.token_emb", "decoder.embedding"},
      {"dec.embed_sum", "decoder.embed_sum"},
      {"dec.block.0.out", "decoder.block0.out"},
      {"dec.block.1.out", "decoder.block1.out"},
      {"dec.out_before_head", "decoder.output_before_head"},
      {"dec.logits_raw", "decoder.logits_raw"},
      {"dec.logits", "decoder.logits"},
      {"dec.logits_raw.gen20", "decoder.logits_raw.gen"}};
  for (const auto& [name, stage] : staged) {
    const auto d = dumps.read(name);
    ASSERT_TRUE(d.has_value()) << name;
    EXPECT_EQ(d->stage, stage) << name;
    EXPECT_EQ(d->dtype, "f32") << name;
    int64_t n = 1;
    for (int64_t v : d->shape) n *= v;
    EXPECT_EQ(static_cast<int64_t>(d->values.size()), n) << name;
  }
  EXPECT_EQ(dumps.names().size(), staged.size());
  bf::test::expect_dumps(dumps, {{"enc.final", "encoder.final", {T, E}},
                                 {"adapter.pos_emb", "adapter.pos_emb", {T, D}},
                                 {"adapter.out", "adapter.out", {T, D}},
                                 {"dec.logits_raw.gen20", "decoder.logits_raw.gen",
                                  {static_cast<int64_t>(fx.pieces.size())}}});
  const auto adapted = dumps.read("adapter.out");
  EXPECT_EQ(adapted->values, session_of(s).adapted);
  pcm.resize((pcm.size() + spec.frame_len - 1) / spec.frame_len * spec.frame_len, 0.0f);
  const auto want = ref::adapt(fx, ref::encode(fx, pcm), 0);
  ASSERT_EQ(static_cast<int64_t>(want.size()), T);
  double worst = 0;
  for (size_t t = 0; t < want.size(); ++t)
    for (size_t k = 0; k < want[t].size(); ++k)
      worst = std::max(worst, std::abs(adapted->values[t * want[t].size() + k] - want[t][k]));
  EXPECT_LT(worst, 2e-3);
}

TEST(MoonshineStreaming, TokenBudgetAndPositionCapWarnings) {
  struct Row {
    int frame_len, positions, samples;
    const char* warning;
  };
  // 5 s of 20 ms frames: 250 x 80 x 13 / 8000 + 24 = 56 tokens; 400-sample frames make the
  // budget of 40 frames pass a 40-row table, which caps it.
  for (const Row& r : {Row{80, 300, 80000,
                           "moonshine run: output truncated at 56 tokens — decode reached the generation budget (56) "
                           "before end-of-stream; the transcript may be incomplete. See "
                           "transcribe_capabilities.max_audio_ms."},
                       Row{400, 40, 64000,
                           "moonshine run: output truncated at 40 tokens — decode reached the position cap (40) "
                           "before end-of-stream; the transcript may be incomplete. See "
                           "transcribe_capabilities.max_audio_ms."}}) {
    MoonshineStreamingSpec spec;
    spec.frame_len = r.frame_len;
    spec.max_positions = r.positions;
    // The rigged chain ends on "</s>", which repeats itself; with the end id moved to "<unk>"
    // the decode never ends.
    const auto fx = bf::fixtures::rigged_moonshine_streaming(spec);
    ModelPtr model = load(fx, "budget" + std::to_string(r.frame_len), nullptr, [](gguf_context* g) {
      gguf_set_val_u32(g, "stt.moonshine_streaming.eos_token_id", 0);
    });
    ASSERT_NE(model, nullptr);
    SessionPtr s = new_session(model.get());
    PlogCapture log;
    const auto rc = run(s, synthetic_clip(r.samples, 3));
    const auto warn = log.at(TRANSCRIBE_LOG_WARN);
    if (rc == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0], r.warning);
    } else {
      ADD_FAILURE() << "decode ended before the budget, status " << rc;
    }
  }
}

TEST(MoonshineStreaming, WindowMaskAndNamedBlocks) {
  std::vector<float> m(9);
  transcribe::moonshine_streaming::fill_window_mask(3, 1, 1, m.data());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(std::isinf(m[static_cast<size_t>(i * 3 + j)]), i != j) << i << j;
  transcribe::moonshine_streaming::fill_window_mask(3, 2, 2, m.data());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(std::isinf(m[static_cast<size_t>(i * 3 + j)]), std::abs(i - j) > 1) << i << j;
  using V = std::vector<int32_t>;
  EXPECT_EQ(transcribe::moonshine_streaming::named_blocks(12), (V{0, 3, 6, 8, 11}));
  EXPECT_EQ(transcribe::moonshine_streaming::named_blocks(10), (V{0, 2, 4, 7, 9}));
  EXPECT_EQ(transcribe::moonshine_streaming::named_blocks(3), (V{0, 1, 2}));
  using H = transcribe::moonshine_streaming::MoonshineStreamingHparams;
  EXPECT_EQ(H::encoder_frames(10), 3);  // 3200 samples of 80-sample frames: 10 -> 5 -> 3
  EXPECT_EQ(H::encoder_frames(2), 1);
}

struct LoadError {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::string message;  // empty: loads
};

TEST(MoonshineStreaming, LoadRefusesBadKeysWithExactMessages) {
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  const std::vector<LoadError> cases = {
      {"windows", [](gguf_context* g) {
         const int32_t w[3] = {4, 2, 3};
         gguf_set_arr_data(g, "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_INT32, w, 3);
       },
       "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
      {"tied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.moonshine_streaming.decoder.tie_word_embeddings", true); },
       "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
       "proj_out.weight)"},
      {"hidden", u32("stt.moonshine_streaming.encoder_hidden_size", 16),
       "moonshine_streaming: encoder_hidden_size (16) disagrees with encoder.d_model (32)"},
      {"dec_width", u32("stt.moonshine_streaming.decoder.head_dim", 6),
       "moonshine_streaming: decoder d_model (32) != n_heads (4) * head_dim (6)"},
      {"enc_width", u32("stt.moonshine_streaming.encoder.head_dim", 9),
       "moonshine_streaming: encoder d_model (32) < n_heads (4) * head_dim (9)"},
      {"frame_len", u32("stt.moonshine_streaming.encoder.frame_len", 0),
       "moonshine_streaming: invalid encoder frame_len=0"},
      {"frame_ms_type", u32("stt.moonshine_streaming.encoder.frame_ms", 5),
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
      {"start_past_vocab", u32("stt.moonshine_streaming.decoder_start_token_id", 99),
       "moonshine_streaming: special token IDs must be below vocab_size (13)"},
      {"huge_table", u32("stt.moonshine_streaming.decoder.max_position_embeddings", 1u << 30),
       "moonshine_streaming: max_position_embeddings=1073741824 exceeds 4096"},
  };
  const auto fx = bf::fixtures::make_moonshine_streaming_fixture(MoonshineStreamingSpec{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(fx, c.name, &st, c.edit);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().back(), c.message);
  }
}

TEST(MoonshineStreaming, UnequalWidthsWithoutProjectionLoadButCannotAdapt) {
  MoonshineStreamingSpec spec;
  spec.enc_d_model = 24;
  spec.enc_head_dim = 6;
  auto fx = bf::fixtures::make_moonshine_streaming_fixture(spec);
  ModelPtr model = load(fx, "widths");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->variant, "moonshine-streaming");
  EXPECT_EQ(model->caps.streaming, 1);
  SessionPtr s = new_session(model.get());
  PlogCapture log;
  EXPECT_EQ(run(s, synthetic_clip(3200, 1)), TRANSCRIBE_ERR_GGUF_LOAD);
  ASSERT_FALSE(log.errors().empty());
  EXPECT_EQ(log.errors().back(), "moonshine_streaming adapter: enc_h (24) != dec_h (32) but adapter_has_proj=false");
}

}  // namespace
