#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/sortformer/reference.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/sortformer/sortformer.hpp"
#include "tools/sortformer_fixture/sortformer_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::SortformerFixture;
using bf::fixtures::SortformerSpec;
using transcribe::sortformer::SortformerModel;
using transcribe::sortformer::SortformerSession;
using Turn = bf::reference::sortformer::Turn;
namespace sf = transcribe::sortformer;

ModelPtr load(const SortformerFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  sf::register_sortformer_arch();
  const std::string path = temp_model_path("sf_" + stem);
  EXPECT_TRUE(bf::fixtures::write_sortformer_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

// Sets environment variables for one scope.
struct Env {
  std::vector<std::string> names;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      ::setenv(k, v, 1);
      names.emplace_back(k);
    }
  }
  ~Env() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

std::vector<Turn> turns_of(transcribe_session* s) {
  std::vector<Turn> out;
  for (const auto& g : s->result.speaker_segments) out.push_back({g.start_ms, g.end_ms, g.speaker});
  return out;
}

std::vector<float> mel_of(const SortformerModel& m, const std::vector<float>& pcm, int& frames) {
  std::vector<float> mel;
  int nm = 0;
  EXPECT_FALSE(m.d.mel->compute(pcm.data(), pcm.size(), mel, nm, frames, 1));
  return mel;
}

// Alternating turns of the two rigged tone voices: 1, 2, 1 for a second each, 0.5 s apart.
std::vector<float> tone_turns() {
  std::vector<float> pcm(8000, 0.0f);
  for (int speaker : {1, 2, 1}) {
    bf::fixtures::append_tone(pcm, bf::fixtures::rigged_voice_hz(speaker), 1.0);
    pcm.insert(pcm.end(), 8000, 0.0f);
  }
  return pcm;
}

// Two espeak-ng voices (low and high pitch) speaking in turns, resampled to 16 kHz.
std::vector<float> espeak(const char* voice, const char* pitch, const char* text) {
  const std::string cmd = std::string("espeak-ng -v ") + voice + " -p " + pitch + " --stdout \"" + text + "\"";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::vector<char> bytes;
  if (f != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    ::pclose(f);
  }
  std::vector<float> out;
  size_t at = 12;
  uint32_t rate = 22050;
  while (at + 8 <= bytes.size()) {
    uint32_t len = 0;
    std::memcpy(&len, &bytes[at + 4], 4);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0) std::memcpy(&rate, &bytes[at + 12], 4);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      at += 8;
      break;
    }
    at += 8 + len;
  }
  std::vector<float> in;
  for (; at + 1 < bytes.size(); at += 2) {
    int16_t v = 0;
    std::memcpy(&v, &bytes[at], 2);
    in.push_back(v / 32768.0f);
  }
  for (double t = 0; t < in.size() - 1.0; t += rate / 16000.0) {
    const size_t i = static_cast<size_t>(t);
    const double a = t - static_cast<double>(i);
    out.push_back(static_cast<float>(in[i] * (1 - a) + in[i + 1] * a));
  }
  return out;
}

std::vector<float> two_voices() {
  std::vector<float> pcm(4000, 0.0f);
  for (auto [voice, pitch, text] : {std::tuple{"en", "10", "the quick brown fox"}, std::tuple{"en+f3", "90", "jumps over"},
                                    std::tuple{"en", "10", "the lazy dog"}}) {
    const auto part = espeak(voice, pitch, text);
    pcm.insert(pcm.end(), part.begin(), part.end());
    pcm.insert(pcm.end(), 6400, 0.0f);
  }
  return pcm;
}

double worst_diff(const std::vector<float>& got, int S, const std::vector<std::vector<double>>& want, size_t rows) {
  double w = 0;
  for (size_t t = 0; t < rows; ++t)
    for (int s = 0; s < S; ++s) w = std::max(w, std::abs(got[t * S + static_cast<size_t>(s)] - want[t][static_cast<size_t>(s)]));
  return w;
}

// With one chunk holding the whole buffer the engine computes the whole network at once: its
// probabilities stay within float rounding of the double reference and its turns are the
// reference's. The default streaming settings are then measured against that.
TEST(Sortformer, WholeBufferEqualsTheReferenceAndStreamingIsMeasured) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SortformerSpec spec;
    spec.matrix_type = type;
    spec.chunk_len = 6;  // small chunks, FIFO and cache: the streaming path moves and compresses
    spec.fifo_len = 4;
    spec.spkcache_len = 16;
    spec.update_period = 4;
    const auto fx = bf::fixtures::make_sortformer_fixture(spec);
    ModelPtr model = load(fx, std::string("ref_") + ggml_type_name(type));
    ASSERT_NE(model, nullptr);
    SessionPtr s = new_session(model.get());
    const auto& m = *static_cast<SortformerModel*>(model.get());
    for (const auto& pcm : {synthetic_clip(48000, 1), speech_clip(48000)}) {
      int frames = 0;
      const auto mel = mel_of(m, pcm, frames);
      const auto want = bf::reference::sortformer::probabilities(fx, mel, frames);
      auto rp = run_params();
      {
        Env whole{{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "100000"},
                  {"TRANSCRIBE_SORTFORMER_STREAM_LC", "0"},
                  {"TRANSCRIBE_SORTFORMER_STREAM_RC", "0"}};
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
      }
      const auto& st = static_cast<SortformerSession*>(s.get())->state;
      ASSERT_EQ(static_cast<size_t>(st.produced), want.size());
      EXPECT_LT(worst_diff(st.probs, spec.speakers, want, want.size()), type == GGML_TYPE_F32 ? 2e-3 : 2e-2);
      if (type == GGML_TYPE_F32) {
        EXPECT_EQ(turns_of(s.get()), bf::reference::sortformer::turns(want));
      }
      ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
      ASSERT_EQ(static_cast<size_t>(st.produced), want.size());
      EXPECT_GT(st.compressions, 0);
      const double diff = worst_diff(st.probs, spec.speakers, want, want.size());
      std::printf("streaming (chunk 6, fifo 4, cache 16) vs whole buffer, %s: largest probability difference %.4f, "
                  "turns %s\n",
                  ggml_type_name(type), diff,
                  turns_of(s.get()) == bf::reference::sortformer::turns(want) ? "equal" : "differ");
      RecordProperty(std::string("streaming_vs_whole_") + ggml_type_name(type), std::to_string(diff));
    }
  }
}

// With dumps on and the offline check asked for, a streamed run also puts the whole buffer
// through one graph and dumps its stages; its probabilities are the double reference's, while
// the run's own result still comes from the small streamed chunks. Without the switch only the
// streamed probabilities are dumped.
TEST(Sortformer, OfflineCheckDumpsTheWholeBufferForward) {
  SortformerSpec spec;
  spec.chunk_len = 6;
  spec.fifo_len = 4;
  spec.spkcache_len = 16;
  spec.update_period = 4;
  const auto fx = bf::fixtures::make_sortformer_fixture(spec);
  ModelPtr model = load(fx, "offline");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = speech_clip(48000);
  int frames = 0;
  const auto mel = mel_of(*static_cast<SortformerModel*>(model.get()), pcm, frames);
  const auto want = bf::reference::sortformer::probabilities(fx, mel, frames);
  const auto T = static_cast<int64_t>(want.size());
  auto rp = run_params();
  {
    bf::test::DumpDir dumps;
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
    EXPECT_EQ(dumps.names(), std::set<std::string>{"diar.probs"});
  }
  bf::test::DumpDir dumps;
  Env offline{{"TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "1"}};
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  bf::test::expect_dumps(dumps, {{"enc.mel.in", "frontend", {spec.num_mels, frames}},
                                 {"enc.fastconformer.out", "encoder", {T, spec.d_model}},
                                 {"enc.encoder_proj.out", "encoder", {T, spec.tf_d_model}},
                                 {"enc.transformer.out", "encoder", {T, spec.tf_d_model}},
                                 {"diar.preds_offline", "encoder", {T, spec.speakers}}});
  const auto in = dumps.read("enc.mel.in");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->values, mel);
  const auto preds = dumps.read("diar.preds_offline");
  ASSERT_TRUE(preds.has_value());
  EXPECT_LT(worst_diff(preds->values, spec.speakers, want, want.size()), 2e-3);
  // The streamed result is not the offline one: its small chunks and cache see less context.
  const auto& st = static_cast<SortformerSession*>(s.get())->state;
  EXPECT_GT(st.compressions, 0);
}

// The rigged diarizer follows its two tone voices through their turns, streaming or not.
TEST(Sortformer, RiggedDiarizerFindsTheTurnsOfTwoVoices) {
  ModelPtr model = load(bf::fixtures::rigged_sortformer(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = tone_turns();
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  const auto got = turns_of(s.get());
  ASSERT_EQ(got.size(), 3u);
  const Turn want[3] = {{500, 1500, 1}, {3500, 4500, 1}, {2000, 3000, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    EXPECT_NEAR(static_cast<double>(got[i].start_ms), static_cast<double>(want[i].start_ms), 160.0) << i;
    EXPECT_NEAR(static_cast<double>(got[i].end_ms), static_cast<double>(want[i].end_ms), 160.0) << i;
  }
  transcribe_speaker_segment seg;
  transcribe_speaker_segment_init(&seg);
  ASSERT_EQ(transcribe_get_speaker_segment(s.get(), 0, &seg), 0);
  EXPECT_TRUE(std::isnan(seg.score));
  EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
  // The same turns as the reference, on the tones and on two espeak-ng voices in turns.
  const auto voices = two_voices();
  ASSERT_GT(voices.size(), 32000u);
  const auto fx = bf::fixtures::rigged_sortformer();
  for (const auto& clip : {pcm, voices}) {
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), static_cast<int32_t>(clip.size()), &rp), 0);
    int frames = 0;
    const auto mel = mel_of(*static_cast<SortformerModel*>(model.get()), clip, frames);
    const auto ref = bf::reference::sortformer::turns(bf::reference::sortformer::probabilities(fx, mel, frames));
    EXPECT_EQ(turns_of(s.get()), ref);
    EXPECT_FALSE(ref.empty());
  }
}

TEST(SortformerStream, PresetsEnvironmentAndClamps) {
  sf::SortformerHParams hp;
  hp.max_speakers = 4;
  hp.chunk_len = 0;
  hp.fifo_len = 188;
  auto c = sf::build_stream_config(hp, 0);
  EXPECT_EQ(c.chunk_len, 188);
  EXPECT_EQ(c.spkcache_len, 188);
  c = sf::build_stream_config(hp, 2);
  EXPECT_EQ(c.chunk_len, 124);
  EXPECT_EQ(c.fifo_len, 124);
  {
    Env e{{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}, {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "64abc"}};
    c = sf::build_stream_config(hp, 2);
    EXPECT_EQ(c.chunk_len, 64);
    EXPECT_EQ(c.fifo_len, 10);
    EXPECT_EQ(c.spkcache_len, 24);
  }
  {
    Env e{{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}, {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc"}};
    c = sf::build_stream_config(hp, 1);
    EXPECT_EQ(c.chunk_len, 340);
  }
  PlogCapture log;
  {
    Env e{{"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "-5"},
          {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "3"},
          {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "0"},
          {"TRANSCRIBE_SORTFORMER_STREAM_LC", "-1"}};
    c = sf::build_stream_config(hp, 0);
  }
  EXPECT_EQ(c.fifo_len, 0);
  EXPECT_EQ(c.spkcache_len, 16);  // one frame and three silence slots per speaker
  EXPECT_EQ(c.spkcache_update_period, 1);
  EXPECT_EQ(c.lc, 0);
  EXPECT_EQ(log.at(transcribe::log_warn),
            (std::vector<std::string>{"sortformer streaming: fifo_len=-5 raised to 0",
                                      "sortformer streaming: spkcache_len=3 raised to 16",
                                      "sortformer streaming: spkcache_update_period=0 raised to 1",
                                      "sortformer streaming: lc=-1 raised to 0"}));
  // A chunk length of 0 is refused by the loop.
  ModelPtr model = load(bf::fixtures::make_sortformer_fixture(SortformerSpec{}), "chunk0");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(8000, 2);
  auto rp = run_params();
  Env e{{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0"}};
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, &rp), 1);
}

TEST(SortformerStream, SilentFramesFeedTheSilenceMeanBelowTheThreshold) {
  sf::StreamConfig cfg;
  cfg.fifo_len = 0;
  cfg.spkcache_update_period = 1;
  cfg.spkcache_len = 100;
  const int E = 2, S = 2;
  for (auto [sum, silent] : {std::pair{0.19f, true}, std::pair{0.2f, false}}) {
    sf::StreamState st;
    st.reset(E);
    const float frames[2] = {3.0f, -1.0f};
    const float probs[2] = {sum / 2, sum / 2};
    sf::update_state(st, cfg, E, S, frames, 1, probs, 0, 0);
    EXPECT_EQ(st.silence_count, silent ? 1 : 0) << sum;
    EXPECT_EQ(st.mean_silence[0], silent ? 3.0f : 0.0f) << sum;
    EXPECT_EQ(st.f, 1);
    EXPECT_EQ(st.produced, 1);
  }
}

// A cache of 200 frames over 188 slots for 4 speakers: speaker 1 loud in frames 0..99, speaker 2
// in 100..199, speakers 3 and 4 never. Each speaker keeps three silence slots filled with the
// silence mean; the silent speakers get no frames; unused slots come last, disabled.
TEST(SortformerStream, CompressionKeepsEachSpeakersBestFramesAndItsSilenceSlots) {
  sf::StreamConfig cfg;
  const int E = 1, S = 4, f = 200;
  sf::StreamState st;
  st.reset(E);
  st.mean_silence = {-7.0f};
  st.f = f;
  st.preds_valid = true;
  for (int t = 0; t < f; ++t) {
    st.spkcache.push_back(static_cast<float>(t));
    const float a = t < 100 ? 0.9f - 0.001f * t : 0.05f, b = t >= 100 ? 0.9f - 0.001f * (t - 100) : 0.05f;
    for (float p : {a, b, 0.1f, 0.1f}) st.spkcache_preds.push_back(p);
  }
  sf::compress_cache(st, cfg, E, S);
  ASSERT_EQ(st.f, 188);
  ASSERT_EQ(st.spkcache.size(), 188u);
  // Quota 44 per speaker: 44 frames each of speakers 1 and 2, every frame in time order.
  int from_1 = 0, from_2 = 0, silence = 0;
  float last = -1;
  for (int i = 0; i < 188; ++i) {
    const float v = st.spkcache[static_cast<size_t>(i)];
    if (v == -7.0f) {
      ++silence;
      continue;
    }
    (v < 100 ? from_1 : from_2)++;
    if (v >= 0) {
      EXPECT_GT(v, last);
      last = v;
    }
  }
  EXPECT_EQ(from_1 + from_2, 188 - silence);
  EXPECT_GE(from_1, 44);
  EXPECT_GE(from_2, 44);
  EXPECT_GE(silence, 3 * 4);
  // The first kept frames are speaker 1's earliest (highest, and earlier on ties).
  EXPECT_EQ(st.spkcache[0], 0.0f);
  EXPECT_EQ(st.compressions, 1);
}

TEST(SortformerStream, SpeakerSegmentsFromProbabilities) {
  std::vector<transcribe::SpeakerSegment> out;
  const float one[4] = {0.2f, 0.6f, 0.7f, 0.4f};
  sf::speaker_segments(out, one, 4, 1, 80.0, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start_ms, 80);
  EXPECT_EQ(out[0].end_ms, 240);
  EXPECT_EQ(out[0].speaker, 1);
  out.clear();
  const float half[3] = {0.5f, 0.51f, 0.9f};  // exactly 0.5 is inactive; active to the end
  sf::speaker_segments(out, half, 3, 1, 80.0, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start_ms, 80);
  EXPECT_EQ(out[0].end_ms, 240);
  out.clear();
  const float two[4] = {0.9f, 0.9f, 0.9f, 0.9f};  // two slots, two frames, both active
  sf::speaker_segments(out, two, 2, 2, 80.0, 0.5f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speaker, 1);
  EXPECT_EQ(out[1].speaker, 2);
  EXPECT_EQ(out[1].start_ms, 0);
}

TEST(Sortformer, ExtensionsStreamsAndBatchesAreRefusedAsDocumented) {
  ModelPtr model = load(bf::fixtures::make_sortformer_fixture(SortformerSpec{}), "ext");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = synthetic_clip(16000, 1);
  auto rp = run_params();
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  rp.ext = &ext;
  struct Row {
    int mode;
    uint64_t size;
    uint32_t tag;
    transcribe_status want;
  };
  for (const Row& r : {Row{2, 24, TRANSCRIBE_EXT_SFST, 0}, Row{4, 24, TRANSCRIBE_EXT_SFST, 1},
                       Row{0, 16, TRANSCRIBE_EXT_SFST, 14}, Row{0, 24, TRANSCRIBE_FOURCC('P', 'K', 'S', 'T'), 1}}) {
    ext.mode = r.mode;
    ext.struct_size = r.size;
    ext.tag = r.tag;
    EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 16000, &rp), r.want) << r.mode << " " << r.size;
  }
  rp.ext = nullptr;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 2);
  EXPECT_EQ(transcribe_model_supports(model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
  EXPECT_STREQ(transcribe_model_variant_string(model.get()), "diar_streaming_sortformer_4spk-v2.1");
}

struct LoadError {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::function<void(SortformerFixture&)> damage;
  std::string message;
};

TEST(Sortformer, LoadRefusesBadKeysAndTensorsWithExactMessagesButNotAMissingSpeakerHead) {
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  const std::vector<LoadError> cases = {
      {"pre_ln", [](gguf_context* g) { gguf_set_val_bool(g, "stt.sortformer.transformer.pre_ln", true); }, {},
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"tf_heads", u32("stt.sortformer.transformer.n_heads", 6), {}, "sortformer: tf_d_model 32 not divisible by tf_n_heads 6"},
      {"missing", [](gguf_context* g) { gguf_remove_key(g, "stt.sortformer.frame_hop"); }, {},
       "sortformer: missing KV stt.sortformer.frame_hop"},
      {"speakers", u32("stt.sortformer.max_speakers", 0), {}, "sortformer: stt.sortformer.max_speakers=0 must be at least 1"},
      {"hop", u32("stt.frontend.hop_length", 0), {}, "sortformer: stt.frontend.hop_length=0 must be at least 1"},
      {"n_fft", u32("stt.frontend.n_fft", 0x00FF0200), {}, "sortformer: stt.frontend.n_fft=16712192 exceeds 16384"},
      {"window", u32("stt.frontend.win_length", 513), {},
       "sortformer: stt.frontend.win_length (513) must not exceed stt.frontend.n_fft (512)"},
      {"conformer", {}, [](SortformerFixture& fx) { fx.erase("enc.blocks.1.conv.bn.running_var"); },
       "sortformer: missing conformer tensor enc.blocks.1.conv.bn.running_var"},
      {"head", {}, [](SortformerFixture& fx) { fx.erase("diar.fc1.bias"); }, "sortformer: missing tensor diar.fc1.bias"},
      {"shape", {},
       [](SortformerFixture& fx) {
         auto* t = fx.find("diar.single_spk_head.weight");
         t->ne = {32, 3};
         t->values.resize(96);
       },
       "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [32,3] want [32,4]"},
  };
  for (const auto& c : cases) {
    auto fx = bf::fixtures::make_sortformer_fixture(SortformerSpec{});
    if (c.damage) c.damage(fx);
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(fx, c.name, &st, c.edit), nullptr) << c.name;
    EXPECT_EQ(st, 4) << c.name;
    ASSERT_FALSE(log.errors().empty()) << c.name;
    EXPECT_EQ(log.errors().back(), c.message) << c.name;
  }
  SortformerSpec no_head;
  no_head.spk_head = false;
  EXPECT_NE(load(bf::fixtures::make_sortformer_fixture(no_head), "no_spk_head"), nullptr);
}

}  // namespace
