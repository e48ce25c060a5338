// Sessions: parameter checks, run dispatch, result getters and the stream life with its
// committed and tentative text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/native/core/core.hpp"
#include "engine_log_capture.hpp"
#include "temp_dir.hpp"
#include "tests/fixtures/native_stub_family/stub_family.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace {

using bf::gguf_fixture::GgufBuilder;
using bf::test::stub_control;

// A stub model of architecture `arch` with one session.
class StubSessionTest : public testing::Test {
 protected:
  void open(const std::string& arch, GgufBuilder builder) {
    family_ = std::make_unique<bf::test::ScopedStubFamily>(arch);
    const auto path = bf::test::fresh_dir() / "m.gguf";
    ASSERT_TRUE(builder.set_str("general.architecture", arch).write(path));
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model_), 0);
    ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), 0);
  }
  void open(const std::string& arch) { open(arch, GgufBuilder()); }
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  transcribe_status run(const transcribe_run_params* p = nullptr) { return transcribe_run(session_, pcm_, 160, p); }

  float pcm_[160] = {};
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::unique_ptr<bf::test::ScopedStubFamily> family_;
};

TEST_F(StubSessionTest, SessionParameterChecks) {
  open("canary");
  struct Case {
    uint64_t size;
    int32_t n_threads, kv, n_ctx;
    transcribe_status want;
  } cases[] = {
      {16, 0, 0, -5, 0},   // n_ctx lies outside the record and is not read
      {20, 0, 0, -5, 1},
      {24, -1, 0, 0, 1},
      {24, 0, 3, 0, 1},
      {24, 0, -1, 0, 1},
      {15, 0, 0, 0, 14},
      {24, 4, 2, 512, 0},
  };
  for (const auto& c : cases) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.struct_size = c.size;
    p.n_threads = c.n_threads;
    p.kv_precision = c.kv;
    p.n_ctx = c.n_ctx;
    transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model_, &p, &s), c.want) << c.size << " " << c.n_ctx;
    EXPECT_EQ(s != nullptr, c.want == 0);
    if (s) {
      EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
      transcribe_session_free(s);
    }
  }
}

TEST_F(StubSessionTest, RunChecksInOrder) {
  open("canary", GgufBuilder()
                     .set_u32("stt.stub.granularity", 3)
                     .set_str_array("general.languages", {"en", "de", "fr"})
                     .set_str_array("stt.translation.target_languages", {"en", "de"})
                     .set_str_array("stt.translation.pairs", {"de>en"})
                     .set_bool("stt.capability.translate", true));
  transcribe_whisper_run_ext other_ext;
  transcribe_whisper_run_ext_init(&other_ext);
  transcribe_ext_header small_ext{8, TRANSCRIBE_FOURCC('S', 'T', 'U', 'B')};
  transcribe_ext_header stub_ext{16, TRANSCRIBE_FOURCC('S', 'T', 'U', 'B')};
  struct Case {
    const char* what;
    void (*edit)(transcribe_run_params&);
    const void* ext;
    transcribe_status want;
  } cases[] = {
      {"defaults", [](transcribe_run_params&) {}, nullptr, 0},
      {"short record", [](transcribe_run_params& p) { p.struct_size = 67; }, nullptr, 14},
      {"68 bytes", [](transcribe_run_params& p) { p.struct_size = 68; }, nullptr, 0},
      {"task 2", [](transcribe_run_params& p) { p.task = 2; }, nullptr, 1},
      {"timestamps 5", [](transcribe_run_params& p) { p.timestamps = 5; }, nullptr, 1},
      {"negative pnc", [](transcribe_run_params& p) { p.pnc = -1; }, nullptr, 1},
      {"diarize 3", [](transcribe_run_params& p) { p.diarize = 3; }, nullptr, 1},
      {"token timestamps", [](transcribe_run_params& p) { p.timestamps = 4; }, nullptr, 12},
      {"word timestamps", [](transcribe_run_params& p) { p.timestamps = 3; }, nullptr, 0},
      {"no timestamps", [](transcribe_run_params& p) { p.timestamps = 0; }, nullptr, 0},
      {"unknown language", [](transcribe_run_params& p) { p.language = "xx"; }, nullptr, 10},
      {"known language", [](transcribe_run_params& p) { p.language = "de"; }, nullptr, 0},
      {"target not listed",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.target_language = "fr";
       },
       nullptr, 10},
      {"pair not allowed",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.language = "fr";
         p.target_language = "en";
       },
       nullptr, 10},
      {"pair allowed",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.language = "de";
         p.target_language = "en";
       },
       nullptr, 0},
      {"foreign extension", [](transcribe_run_params&) {}, &other_ext, 1},
      {"tiny extension", [](transcribe_run_params&) {}, &small_ext, 14},
      {"own extension", [](transcribe_run_params&) {}, &stub_ext, 0},
  };
  for (const auto& c : cases) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    c.edit(p);
    p.ext = c.ext;
    const int runs_before = stub_control().runs;
    EXPECT_EQ(run(&p), c.want) << c.what;
    // A refused run never reaches the family.
    EXPECT_EQ(stub_control().runs - runs_before, c.want == 0 ? 1 : 0) << c.what;
  }
  EXPECT_EQ(transcribe_run(session_, nullptr, 160, nullptr), 1);
  EXPECT_EQ(transcribe_run(session_, pcm_, 0, nullptr), 1);
  EXPECT_EQ(transcribe_run(nullptr, pcm_, 160, nullptr), 1);
}

TEST_F(StubSessionTest, TranslationNeedsTheCapabilityAndGranularityOneRefusesNoTimestamps) {
  open("moss", GgufBuilder().set_u32("stt.stub.granularity", 1));
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = 1;
  EXPECT_EQ(run(&p), 11);
  transcribe_run_params_init(&p);
  p.timestamps = 0;
  EXPECT_EQ(run(&p), 12);
}

TEST_F(StubSessionTest, UnsupportedControlsAreWarnedAboutAndTheRunContinues) {
  open("medasr", GgufBuilder().set_u32("stt.stub.features", 1u << TRANSCRIBE_FEATURE_ITN).set_str("stt.variant", "v1"));
  bf::test::EngineLogCapture cap;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.pnc = 2;
  p.itn = 1;
  p.diarize = 1;
  EXPECT_EQ(run(&p), 0);
  EXPECT_TRUE(cap.contains(2,
                           "transcribe_run: caller requested pnc=ON but model 'medasr' (variant 'v1') does not support "
                           "pnc control; output will use the model's default behavior. Use "
                           "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check."));
  EXPECT_TRUE(cap.contains(2,
                           "transcribe_run: caller requested diarize=OFF but model 'medasr' (variant 'v1') does not "
                           "support diarization control; output will use the model's default behavior. Use "
                           "transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION) to pre-check."));
  EXPECT_FALSE(cap.contains("itn="));
  EXPECT_EQ(transcribe_model_supports(model_, TRANSCRIBE_FEATURE_ITN), 1);
  EXPECT_EQ(transcribe_model_supports(model_, TRANSCRIBE_FEATURE_PNC), 0);
  EXPECT_EQ(transcribe_model_supports(model_, 64), 0);
}

TEST_F(StubSessionTest, ResultsReadBackThroughSizedRecords) {
  open("sensevoice");
  EXPECT_STREQ(transcribe_full_text(session_), "");
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = "ja";
  ASSERT_EQ(run(&p), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "heard 160 samples");
  EXPECT_STREQ(transcribe_raw_text(session_), "<raw>heard 160 samples");
  EXPECT_STREQ(transcribe_detected_language(session_), "ja");
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), 3);
  EXPECT_EQ(transcribe_n_segments(session_), 2);
  EXPECT_EQ(transcribe_n_speaker_segments(session_), 1);

  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(session_, 1, &seg), 0);
  EXPECT_EQ(seg.speaker, 2);
  EXPECT_STREQ(seg.text, "samples");
  EXPECT_EQ(seg.start_ms, 100);
  transcribe_segment_init(&seg);
  seg.struct_size = 48;
  seg.speaker = 99;
  ASSERT_EQ(transcribe_get_segment(session_, 1, &seg), 0);
  EXPECT_EQ(seg.speaker, 99);  // beyond the caller's record
  EXPECT_EQ(seg.n_tokens, 1);
  seg.struct_size = 47;
  EXPECT_EQ(transcribe_get_segment(session_, 0, &seg), 14);

  transcribe_token tok;
  transcribe_token_init(&tok);
  tok.id = 5;
  EXPECT_EQ(transcribe_get_token(session_, -1, &tok), 0);
  EXPECT_EQ(tok.id, 0);
  EXPECT_EQ(tok.text, nullptr);
  EXPECT_EQ(tok.struct_size, 48u);
  ASSERT_EQ(transcribe_get_token(session_, 1, &tok), 0);
  EXPECT_EQ(tok.id, 8);
  EXPECT_FLOAT_EQ(tok.probability, 0.8f);
  EXPECT_EQ(tok.end_ms, 250);
  tok.struct_size = 40;
  EXPECT_EQ(transcribe_get_token(session_, 0, &tok), 14);
  EXPECT_EQ(transcribe_get_token(session_, 0, nullptr), 1);

  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_get_word(session_, 0, &w), 0);
  EXPECT_STREQ(w.text, "heard");
  EXPECT_EQ(transcribe_get_word(session_, 2, &w), 0);
  EXPECT_EQ(w.text, nullptr);
  transcribe_speaker_segment sp;
  transcribe_speaker_segment_init(&sp);
  ASSERT_EQ(transcribe_get_speaker_segment(session_, 0, &sp), 0);
  EXPECT_EQ(sp.speaker, 1);
  EXPECT_FLOAT_EQ(sp.score, 0.5f);

  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(session_, &t), 0);
  EXPECT_FLOAT_EQ(t.frontend_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
  EXPECT_GE(t.load_ms, 0.0f);
  t.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(session_, &t), 14);
}

TEST_F(StubSessionTest, AnExceptionInTheFamilyIsContained) {
  open("cohere_asr");
  stub_control().run_throws = true;
  bf::test::EngineLogCapture cap;
  EXPECT_EQ(run(), 8);
  EXPECT_TRUE(cap.contains(3, "transcribe_run: caught backend exception: stub exploded"));
}

// ---- streams ----

struct StreamScript {
  const char* what;
  std::string arch;
  int agreement;
  int commit_mode;
  std::vector<std::string> hypotheses;
  std::vector<std::string> tokens;
  int final_tokens;
  int final_words;
  std::string want_committed;
  std::string want_tentative;
};

class StreamTextTest : public StubSessionTest, public testing::WithParamInterface<StreamScript> {};

TEST_P(StreamTextTest, CommittedAndTentativeText) {
  const StreamScript& s = GetParam();
  open(s.arch, GgufBuilder().set_bool("stt.capability.streaming", true));
  stub_control().hypotheses = s.hypotheses;
  stub_control().tokens = s.tokens;
  stub_control().final_tokens = s.final_tokens;
  stub_control().final_words = s.final_words;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.agreement = s.agreement;
  sp.commit_mode = s.commit_mode;
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 0);
  for (size_t i = 0; i < s.hypotheses.size(); ++i) ASSERT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 0);
  transcribe_stream_text text;
  transcribe_stream_text_init(&text);
  ASSERT_EQ(transcribe_stream_get_text(session_, &text), 0);
  EXPECT_EQ(std::string(text.committed, text.committed_len), s.want_committed);
  EXPECT_EQ(std::string(text.tentative, text.tentative_len), s.want_tentative);
  EXPECT_EQ(std::string(text.full), s.hypotheses.back());
  EXPECT_EQ(text.committed_bytes, s.want_committed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTextTest,
    testing::Values(
        StreamScript{"agreement 3, two hypotheses", "sensevoice", 0, 0, {"hello wor", "hello world"}, {}, 0, 0, "",
                     "hello world"},
        StreamScript{"agreement 3, three hypotheses", "sensevoice", 0, 0,
                     {"hello wor", "hello world", "hello world th"}, {}, 0, 0, "hello wor", "ld th"},
        StreamScript{"agreement 1", "sensevoice", 1, 0, {"hello"}, {}, 0, 0, "hello", ""},
        StreamScript{"agreement 1 rewrite", "sensevoice", 1, 0, {"hello", "yellow"}, {}, 0, 0, "hello", "w"},
        StreamScript{"agreement 2 utf8", "sensevoice", 2, 0, {"caf\xc3\xa9", "caf\xc3\xa8"}, {}, 0, 0, "caf",
                     "\xc3\xa8"},
        StreamScript{"commit only at finalize", "sensevoice", 1, 1, {"hello", "hello there"}, {}, 0, 0, "",
                     "hello there"},
        StreamScript{"parakeet final tokens", "parakeet", 0, 0, {"hello world again"},
                     {" hello", " world", " again"}, 2, 0, "hello world", " again"},
        StreamScript{"parakeet final words", "parakeet", 0, 0, {"all of it"}, {}, 0, 2, "all of it", ""},
        StreamScript{"moonshine nothing final", "moonshine_streaming", 0, 0, {"not yet"}, {}, 0, 0, "", "not yet"}),
    [](const testing::TestParamInfo<StreamScript>& info) {
      std::string n = info.param.what;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(StubSessionTest, FinalizeRules) {
  struct Case {
    int commit_mode;
    std::vector<std::string> hypotheses;
    std::string final_text;
    std::string want;
  } cases[] = {
      {1, {"hello", "hello there"}, "", "hello there"},    // commit mode 1: all at once
      {0, {"hello"}, "hello there", "hello there"},        // extends the committed text
      {0, {"hello"}, "yellow there", "hello"},             // disagrees: committed text kept
  };
  open("voxtral_realtime", GgufBuilder().set_bool("stt.capability.streaming", true));
  for (const auto& c : cases) {
    stub_control().hypotheses = c.hypotheses;
    stub_control().final_text = c.final_text;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.agreement = 1;
    sp.commit_mode = c.commit_mode;
    ASSERT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 0);
    for (size_t i = 0; i < c.hypotheses.size(); ++i) ASSERT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 0);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(session_, &u), 0);
    EXPECT_EQ(u.final, 1);
    transcribe_stream_text text;
    transcribe_stream_text_init(&text);
    ASSERT_EQ(transcribe_stream_get_text(session_, &text), 0);
    EXPECT_EQ(std::string(text.committed), c.want) << c.final_text;
    EXPECT_EQ(text.tentative_len, 0u);
    EXPECT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 1);  // finished
  }
}

TEST_F(StubSessionTest, UpdateRecordsReceiveOnlyTheFieldsTheyHold) {
  open("sensevoice", GgufBuilder().set_bool("stt.capability.streaming", true));
  stub_control().hypotheses = {"one", "one two", "one two"};
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.agreement = 1;
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 0);
  struct Case {
    uint64_t size;
    uint8_t want_changed, want_committed_changed;
  } cases[] = {{48, 1, 1}, {41, 1, 1}, {40, 0, 0}};
  int32_t last_revision = 0;
  for (const auto& c : cases) {
    transcribe_stream_update u;
    std::memset(&u, 0xEE, sizeof u);
    u.struct_size = c.size;
    ASSERT_EQ(transcribe_stream_feed(session_, pcm_, 1600, &u), 0);
    EXPECT_EQ(u.changed, c.want_changed) << c.size;
    EXPECT_EQ(u.audio_ms, u.pending_audio_ms);
    EXPECT_EQ(u.committed_audio_ms, 0);
    if (c.size >= 41) {
      EXPECT_EQ(u.committed_changed, c.want_committed_changed) << c.size;
    } else {
      EXPECT_EQ(u.committed_changed, 0xEE);
    }
    if (c.size >= 42) {
      EXPECT_EQ(u.tentative_changed, 0);
    } else {
      EXPECT_EQ(u.tentative_changed, 0xEE);
    }
    EXPECT_GE(u.revision, last_revision);
    last_revision = u.revision;
  }
  EXPECT_EQ(last_revision, 2);
  transcribe_stream_update small;
  small.struct_size = 39;
  EXPECT_EQ(transcribe_stream_feed(session_, pcm_, 160, &small), 14);
}

TEST_F(StubSessionTest, StreamStateRules) {
  open("voxtral_realtime", GgufBuilder().set_bool("stt.capability.streaming", true)
                               .set_bool("stt.capability.translate", true));
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = 1;
  EXPECT_EQ(transcribe_stream_begin(session_, &rp, nullptr), 11);
  EXPECT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 1);  // idle
  EXPECT_EQ(transcribe_stream_finalize(session_, nullptr), 1);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.commit_mode = 3;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 1);
  sp.commit_mode = 0;
  sp.agreement = 33;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 1);
  sp.struct_size = 20;  // agreement lies outside the record
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), 0);
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 1);  // already streaming

  stub_control().hypotheses = {"kept"};
  ASSERT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 0);
  ASSERT_EQ(transcribe_run(session_, pcm_, 160, nullptr), 1);  // refused during the stream
  EXPECT_STREQ(transcribe_full_text(session_), "kept");

  stub_control().reset_throws = true;
  {
    bf::test::EngineLogCapture cap;
    transcribe_stream_reset(session_);
    EXPECT_TRUE(cap.contains(2, "transcribe_stream_reset: caught backend exception during teardown: reset exploded"));
  }
  EXPECT_EQ(transcribe_run(session_, pcm_, 160, nullptr), 1);  // still streaming
  stub_control().reset_throws = false;
  transcribe_stream_reset(session_);
  EXPECT_STREQ(transcribe_full_text(session_), "");
  EXPECT_EQ(transcribe_run(session_, pcm_, 160, nullptr), 0);

  // A failing family feed leaves the stream failed until a reset or a new begin.
  ASSERT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 0);
  stub_control().run_status = 8;
  EXPECT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 8);
  EXPECT_EQ(session_->stream.state, transcribe::kStreamFailed);
  EXPECT_EQ(session_->stream.failure_status, 8);
  EXPECT_EQ(transcribe_stream_feed(session_, pcm_, 160, nullptr), 1);
  stub_control().run_status = 0;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 0);
}

TEST_F(StubSessionTest, StreamNeedsTheStreamingCapability) {
  open("parakeet");  // the stub has stream slots, the file says no streaming
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, nullptr), 2);
  transcribe_stream_text text;
  transcribe_stream_text_init(&text);
  EXPECT_EQ(transcribe_stream_get_text(session_, &text), 0);
  EXPECT_STREQ(text.committed, "");
  EXPECT_STREQ(text.full, "");
  text.struct_size = 63;
  EXPECT_EQ(transcribe_stream_get_text(session_, &text), 14);
  EXPECT_EQ(transcribe_stream_get_text(session_, nullptr), 1);
}

}  // namespace
