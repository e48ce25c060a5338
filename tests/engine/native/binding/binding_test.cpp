// The application's binding: errors and their texts, the version check, runs and streams on
// a stub family with the per-model Busy rule, device listing and the log bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/log.hpp"
#include "engine/native/binding/binding.hpp"
#include "engine/native/core/log.hpp"
#include "tests/engine/native/core/temp_dir.hpp"
#include "tests/fixtures/native_stub_family/stub_family.hpp"
#include "tools/gguf_fixture/gguf_fixture.hpp"

namespace {

using namespace bf::engine;

TEST(BindingErrors, StatusesBecomeKindsWithReadableTexts) {
  EXPECT_EQ(Error::from_status(3, "load /tmp/x.gguf").display(),
            "model file not found: load /tmp/x.gguf: file not found (status 3)");
  const Error other = Error::from_status(42, "run");
  EXPECT_EQ(other.kind, ErrorKind::Other);
  EXPECT_EQ(other.display(), "run: unknown status (status 42)");
  EXPECT_EQ(Error::from_status(8).display(), "backend error: backend error (status 8)");
  const std::pair<transcribe_status, ErrorKind> kinds[] = {
      {1, ErrorKind::InvalidArgument}, {9, ErrorKind::InvalidArgument}, {2, ErrorKind::NotImplemented},
      {4, ErrorKind::ModelLoad},       {5, ErrorKind::ModelLoad},       {6, ErrorKind::ModelLoad},
      {7, ErrorKind::OutOfMemory},     {10, ErrorKind::Unsupported},    {12, ErrorKind::Unsupported},
      {16, ErrorKind::Unsupported},    {13, ErrorKind::Aborted},        {14, ErrorKind::AbiMismatch},
      {17, ErrorKind::InputTooLong},   {18, ErrorKind::Truncated},      {0, ErrorKind::Other},
  };
  for (auto [status, kind] : kinds) EXPECT_EQ(Error::from_status(status, "x").kind, kind) << status;
  EXPECT_EQ(Error::from_status(14, "c").display(),
            "ABI struct-size mismatch: c: caller-owned struct missing or has bad struct_size (status 14)");
}

TEST(BindingVersion, BaseVersionsMustMatch) {
  const std::pair<const char*, const char*> bases[] = {
      {"0.2.0-dev", "0.2.0"}, {"0.2.0", "0.2.0"}, {"1.2.", "1.2"}, {"v1", ""}, {"0.10.3+g1", "0.10.3"}};
  for (auto [v, base] : bases) EXPECT_EQ(version::base_version(v), base) << v;
  EXPECT_FALSE(version::check("0.2.0-dev").has_value());
  auto e = version::check("0.3.0");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->display(),
            "native library version mismatch: loaded transcribe library is 0.3.0, but these bindings were generated "
            "for 0.2.0 (base versions must match pre-1.0)");
}

TEST(BindingRunParams, OptionsAndExtensions) {
  RunOptions o;
  o.task = Task::Translate;
  o.timestamps = Timestamps::Token;
  o.pnc = Control::On;
  o.language = "de";
  o.target_language = "en";
  o.arch_param = 5;
  WhisperExt w;
  w.initial_prompt = "Glossary:";
  w.seed = 42;
  o.ext = w;
  auto p = build_run_params(o);
  ASSERT_TRUE(p);
  const transcribe_run_params& r = (*p)->params;
  EXPECT_EQ(r.task, 1);
  EXPECT_EQ(r.timestamps, 4);
  EXPECT_EQ(r.pnc, 2);
  EXPECT_STREQ(r.language, "de");
  EXPECT_STREQ(r.target_language, "en");
  EXPECT_EQ(r.arch_param, 5);
  const auto* ext = static_cast<const transcribe_whisper_run_ext*>(r.ext);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(transcribe_ext_check(ext, TRANSCRIBE_EXT_WHRN, 80), 0);
  EXPECT_STREQ(ext->initial_prompt, "Glossary:");
  EXPECT_EQ(ext->seed, 42u);
  EXPECT_FLOAT_EQ(ext->no_speech_threshold, 0.6f);  // unset options keep the defaults

  for (auto [mode, want] : {std::pair{2, 2}, std::pair{5, 0}, std::pair{-1, 0}}) {
    RunOptions s;
    s.ext = SortformerExt{mode};
    auto q = build_run_params(s);
    ASSERT_TRUE(q);
    const auto* sf = static_cast<const transcribe_sortformer_stream_ext*>((*q)->params.ext);
    EXPECT_EQ(sf->mode, want) << mode;
    EXPECT_EQ(sf->tag, TRANSCRIBE_EXT_SFST);
  }

  RunOptions bad;
  bad.language = std::string("e\0n", 3);
  auto err = build_run_params(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ErrorKind::InteriorNul);
  EXPECT_EQ(err.error().display(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 1");
}

TEST(BindingText, InvalidUtf8IsReplaced) {
  EXPECT_EQ(lossy_string(nullptr), "");
  EXPECT_EQ(lossy_string("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy_string("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_string("\xc3"), "\xEF\xBF\xBD");           // cut sequence
  EXPECT_EQ(lossy_string("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate

  // A cut sequence is one replacement however many of its bytes arrived (a byte token of a
  // multi-byte character); a byte that cannot continue the sequence starts afresh.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xe2\x82", R},
      {"\xe2\x82z", R + "z"},
      {"\xf0\x9f\x98", R},
      {"a\xf0\x9f\x98\xe2\x82\xac", "a" + R + "\xe2\x82\xac"},
      {"\xe0\x80", R + R},                    // overlong: E0 needs A0..BF next
      {"\xc0\xaf", R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},    // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_string(in.c_str()), want) << testing::PrintToString(in);
}

class BindingStubTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_backends());
    path_ = (bf::test::fresh_dir() / "stub.gguf").string();
    ASSERT_TRUE(bf::gguf_fixture::GgufBuilder("sensevoice")
                    .set_bool("stt.capability.streaming", true)
                    .set_u32("stt.stub.realtime", 1)
                    .set_str_array("general.languages", {"en", "zh"})
                    .write(path_));
    auto m = Model::load(path_);
    ASSERT_TRUE(m) << m.error().display();
    model_ = *m;
    auto s = model_->new_session();
    ASSERT_TRUE(s) << s.error().display();
    session_.emplace(std::move(*s));
  }
  void TearDown() override {
    session_.reset();
    model_.reset();
    transcribe_log_set(nullptr, nullptr);
  }
  bf::test::ScopedStubFamily family_{"sensevoice"};
  std::string path_;
  std::shared_ptr<Model> model_;
  std::optional<Session> session_;
  std::vector<float> pcm_ = std::vector<float>(320, 0.0f);
};

TEST_F(BindingStubTest, LoadsAndRunsAndReturnsTheResult) {
  auto r = session_->run(pcm_, RunOptions{});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text, "heard 320 samples");
  EXPECT_EQ(r->raw_text, "<raw>heard 320 samples");
  EXPECT_EQ(r->language, "en");
  EXPECT_EQ(r->timestamp_kind, 3);
  // Every field of the stub's records comes through the C getters to its own place.
  EXPECT_EQ(r->tokens, (std::vector<transcribe::Token>{{7, "heard", 0.9f, 0, 100, 0, 0},
                                                       {8, " samples", 0.8f, 100, 250, 1, 1}}));
  EXPECT_EQ(r->words, (std::vector<transcribe::Word>{{"heard", 0, 100, 0, 0, 1}, {"samples", 100, 250, 1, 1, 1}}));
  EXPECT_EQ(r->segments, (std::vector<transcribe::Segment>{{"heard", 0, 100, 0, 1, 0, 1, 1},
                                                           {"samples", 100, 250, 1, 1, 1, 1, 2}}));
  EXPECT_EQ(r->speaker_segments, (std::vector<transcribe::SpeakerSegment>{{0, 100, 1, 0.5f}}));
  EXPECT_FLOAT_EQ(r->timings.encode_ms, 2.5f);

  const Capabilities caps = model_->capabilities();
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", "zh"}));
  EXPECT_TRUE(caps.streaming);
  EXPECT_TRUE(caps.realtime);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.sample_rate, 16000u);
  auto dev = model_->device_info();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->backend, "cpu");
  EXPECT_FALSE(dev->index.has_value());
  EXPECT_STREQ(transcribe_model_arch_string(model_->handle()), "sensevoice");

  RunOptions unknown;
  unknown.language = "xx";
  auto u = session_->run(pcm_, unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(), "unsupported request: run: unsupported language (status 10)");
}

TEST_F(BindingStubTest, PartialResultsAndLengthLimit) {
  bf::test::stub_control().run_status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  auto r = session_->run(pcm_, RunOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Truncated);
  ASSERT_TRUE(r.error().partial.has_value());
  EXPECT_EQ(r.error().partial->text, "heard 320 samples");
  bf::test::stub_control().run_status = TRANSCRIBE_ERR_ABORTED;
  r = session_->run(pcm_, RunOptions{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  EXPECT_TRUE(r.error().partial.has_value());
  bf::test::stub_control().run_status = 0;

  const size_t too_many = size_t{1} << 31;
  auto big = session_->run(pcm_.data(), too_many, RunOptions{});  // refused before any read
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

TEST_F(BindingStubTest, AnOpenStreamMakesTheModelBusy) {
  bf::test::stub_control().hypotheses = {"live", "live text"};
  {
    auto stream = session_->stream_begin(RunOptions{});
    ASSERT_TRUE(stream) << stream.error().display();
    EXPECT_TRUE(stream->active());

    const int runs = bf::test::stub_control().runs;
    auto r = session_->run(pcm_, RunOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Busy);
    EXPECT_EQ(r.error().display(), "model busy: a stream is active on this model; finish or drop it before run()");
    EXPECT_EQ(bf::test::stub_control().runs, runs);

    auto second = session_->stream_begin(RunOptions{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "model busy: a stream is already active on this model");

    auto u = stream->feed(pcm_);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->changed);
    EXPECT_EQ(u->audio_ms, 20);
    ASSERT_TRUE(stream->feed(pcm_));
    EXPECT_EQ(stream->text().full, "live text");
    auto fin = stream->finalize();
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->final);
    EXPECT_EQ(stream->text().committed, "live text");
    EXPECT_FALSE(stream->active());
    EXPECT_TRUE(session_->run(pcm_, RunOptions{}));  // finalize cleared the mark
  }
  {
    auto stream = session_->stream_begin(RunOptions{});
    ASSERT_TRUE(stream);
  }  // dropped: reset, and the mark is cleared
  EXPECT_TRUE(session_->run(pcm_, RunOptions{}));
  {
    auto stream = session_->stream_begin(RunOptions{});
    ASSERT_TRUE(stream);
    bf::test::stub_control().run_status = 8;
    auto fin = stream->finalize();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().display(), "backend error: stream finalize: backend error (status 8)");
    bf::test::stub_control().run_status = 0;
    EXPECT_TRUE(session_->run(pcm_, RunOptions{}));  // a failed finalize also clears it
  }
}

TEST_F(BindingStubTest, DroppingAFinishedStreamLeavesANewerStreamRunning) {
  bf::test::stub_control().hypotheses = {"old", "new text"};
  auto old_stream = session_->stream_begin(RunOptions{});
  ASSERT_TRUE(old_stream);
  ASSERT_TRUE(old_stream->finalize());
  {
    auto newer = session_->stream_begin(RunOptions{});
    ASSERT_TRUE(newer) << newer.error().display();
    ASSERT_TRUE(newer->feed(pcm_));
    { auto gone = std::move(*old_stream); }  // the finished stream is dropped mid-way
    ASSERT_TRUE(newer->feed(pcm_));
    EXPECT_TRUE(newer->active());
    auto fin = newer->finalize();
    ASSERT_TRUE(fin) << fin.error().display();
    EXPECT_EQ(newer->text().committed, "new text");
  }
  EXPECT_TRUE(session_->run(pcm_, RunOptions{}));
}

TEST(BindingLoad, MissingFileAndNotBuiltFamily) {
  ASSERT_TRUE(init_backends());
  const auto dir = bf::test::fresh_dir();
  auto m = Model::load((dir / "x.gguf").string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "model file not found: load " + (dir / "x.gguf").string() + ": file not found (status 3)");
  ASSERT_TRUE(bf::gguf_fixture::GgufBuilder("medasr").write(dir / "m.gguf"));
  m = Model::load((dir / "m.gguf").string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::NotImplemented);
  m = Model::load(std::string("a\0b", 3));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::InteriorNul);
  transcribe_log_set(nullptr, nullptr);
}

TEST(BindingDevices, TheCpuIsListedWithItsIndex) {
  ASSERT_TRUE(init_backends());
  const auto devices = list_devices();
  ASSERT_FALSE(devices.empty());
  const DeviceInfo* cpu = nullptr;
  for (const auto& d : devices)
    if (d.backend == "cpu") cpu = &d;
  ASSERT_NE(cpu, nullptr);
  ASSERT_TRUE(cpu->index.has_value());
  EXPECT_EQ(cpu->type, 0);
  const std::string listing = format_device_listing(devices);
  std::printf("%s", listing.c_str());
  EXPECT_EQ(listing.rfind("transcribe-native compute devices:\n", 0), 0u);
  const std::string line = "  index=" + std::to_string(*cpu->index) + " kind=cpu name=" +
                           (cpu->description.empty() ? cpu->name : cpu->description) +
                           " vram=" + std::to_string(cpu->memory_total >> 20) + "MB\n";
  EXPECT_NE(listing.find(line), std::string::npos) << listing;

  EXPECT_EQ(format_device_listing({}), "No transcribe-native compute devices registered.\n");
  DeviceInfo gpu;
  gpu.name = "GPU0";
  gpu.backend = "metal";
  gpu.memory_total = 3u << 20;
  EXPECT_EQ(format_device_listing({gpu}), "transcribe-native compute devices:\n  index=- kind=metal name=GPU0 vram=3MB\n");
  transcribe_log_set(nullptr, nullptr);
}

TEST(BindingLog, EngineLinesReachTheAppLog) {
  ASSERT_TRUE(init_backends());
  bf::log::ScopedCapture cap;  // after the backends' own load lines
  transcribe::log_printf(TRANSCRIBE_LOG_WARN, "engine says %s\n\n", "hi");
  transcribe::log_printf(TRANSCRIBE_LOG_DEBUG, "detail");
  transcribe::log_printf(TRANSCRIBE_LOG_CONT, "more");
  transcribe::log_printf(0, "never");
  transcribe::log_printf(6, "never either");
  transcribe_log_set(nullptr, nullptr);
  std::vector<bf::log::Record> engine;
  for (const auto& r : cap.records())
    if (r.target == "transcribe_native::logging") engine.push_back(r);
  ASSERT_EQ(engine.size(), 3u);
  EXPECT_EQ(engine[0].level, bf::log::Level::warn);
  EXPECT_EQ(engine[0].message, "engine says hi");
  EXPECT_EQ(engine[1].level, bf::log::Level::debug);
  EXPECT_EQ(engine[2].level, bf::log::Level::info);
  EXPECT_FALSE(cap.contains("never"));
}

}  // namespace
