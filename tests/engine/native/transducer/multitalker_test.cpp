#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "engine/native/transducer/reference.hpp"
#include "tools/multitalker_fixture/multitalker_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::MultitalkerFixture;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

ModelPtr load(const MultitalkerFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::parakeet::register_parakeet_arch();
  const std::string path = temp_model_path("mt_" + stem);
  EXPECT_TRUE(bf::fixtures::write_multitalker_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

// Sets environment variables for one scope (an empty value unsets).
struct Env {
  std::vector<std::string> names;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      if (v == nullptr)
        ::unsetenv(k);
      else
        ::setenv(k, v, 1);
      names.emplace_back(k);
    }
  }
  ~Env() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

// Voice 2, voice 1, voice 2: a second each, half a second apart.
std::vector<float> turns_212() {
  std::vector<float> pcm(8000, 0.0f);
  for (int voice : {2, 1, 2}) {
    bf::fixtures::append_tone(pcm, bf::fixtures::rigged_voice_hz(voice), 1.0);
    pcm.insert(pcm.end(), 8000, 0.0f);
  }
  return pcm;
}

struct Seg {
  long long start, end;
  int speaker;
  std::string text;
};

std::vector<Seg> segments_of(transcribe_session* s) {
  std::vector<Seg> out;
  for (int i = 0; i < transcribe_n_segments(s); ++i) {
    transcribe_segment g;
    transcribe_segment_init(&g);
    EXPECT_EQ(transcribe_get_segment(s, i, &g), 0);
    out.push_back({g.start_ms, g.end_ms, g.speaker, g.text != nullptr ? g.text : ""});
  }
  return out;
}

transcribe_run_params diarize_params(int timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
  auto p = run_params();
  p.diarize = TRANSCRIBE_CONTROL_ON;
  p.timestamps = timestamps;
  return p;
}

struct Tok {
  int id;
  long long start, end;
  bool operator==(const Tok&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Tok& t) {
    return o << t.id << "@" << t.start << "-" << t.end;
  }
};

std::vector<Tok> tokens_of_segment(transcribe_session* s, int segment) {
  std::vector<Tok> out;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), 0);
    if (t.segment == segment) out.push_back({t.id, t.start_ms, t.end_ms});
  }
  return out;
}

// The speaker segments a session holds, in its order.
std::vector<Seg> turns_of(transcribe_session* s) {
  std::vector<Seg> out;
  for (int i = 0; i < transcribe_n_speaker_segments(s); ++i) {
    transcribe_speaker_segment g;
    transcribe_speaker_segment_init(&g);
    EXPECT_EQ(transcribe_get_speaker_segment(s, i, &g), 0);
    out.push_back({g.start_ms, g.end_ms, g.speaker, ""});
  }
  return out;
}

int run(transcribe_session* s, const std::vector<float>& pcm, const transcribe_run_params& p) {
  return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

TEST(MultitalkerLoad, EmbeddedDiarizerAndItsErrors) {
  const auto fx = bf::fixtures::rigged_multitalker();
  ModelPtr model = load(fx, "load");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(transcribe_model_supports(model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  ASSERT_NE(pm.diarizer, nullptr);
  EXPECT_EQ(pm.diarizer->hp.max_speakers, 4);
  EXPECT_TRUE(pm.diarizer->mel.has_value());
  EXPECT_NE(pm.diarizer->blocks.at(0).conv_bn_scale, nullptr);

  // A named prefix is followed; "embedded" false leaves the tensors unused and the bit clear.
  auto renamed = fx;
  renamed.prefix = "diar.";
  ModelPtr other = load(renamed, "prefix");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(static_cast<ParakeetModel*>(other.get())->diarizer, nullptr);
  ModelPtr off = load(fx, "off", nullptr, [](gguf_context* g) { gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", false); });
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(static_cast<ParakeetModel*>(off.get())->diarizer, nullptr);
  EXPECT_EQ(transcribe_model_supports(off.get(), TRANSCRIBE_FEATURE_DIARIZATION), 0);
  {
    // Asking such a model for diarization gives the single-speaker run.
    SessionPtr s = new_session(off.get());
    const auto pcm = turns_212();
    ASSERT_EQ(run(s.get(), pcm, diarize_params()), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "fox the fox");
    EXPECT_EQ(transcribe_n_speaker_segments(s.get()), 0);
  }

  struct Case {
    const char* name;
    std::function<void(MultitalkerFixture&)> damage;
    std::function<void(gguf_context*)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"missing tensor", [](MultitalkerFixture& f) { f.diar.erase("enc.blocks.1.norm_ff1.weight"); }, {},
       "sortformer: missing conformer tensor sortformer.enc.blocks.1.norm_ff1.weight"},
      {"wrong prefix", {}, [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.diarizer.tensor_prefix", "spk."); },
       "sortformer: missing conformer tensor spk.enc.pre_encode.conv.0.weight"},
      {"missing key", {}, [](gguf_context* g) { gguf_remove_key(g, "stt.sortformer.max_speakers"); },
       "sortformer: missing KV stt.sortformer.max_speakers"},
      {"mistyped prefix", {}, [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.diarizer.tensor_prefix", 3); }, ""},
  };
  for (const Case& c : cases) {
    auto f = fx;
    if (c.damage) c.damage(f);
    PlogCapture log;
    transcribe_status st = TRANSCRIBE_OK;
    ModelPtr m = load(f, "bad", &st, c.edit);
    EXPECT_EQ(m, nullptr) << c.name;
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
    if (!c.message.empty()) {
      const auto errors = log.errors();
      EXPECT_NE(std::find(errors.begin(), errors.end(), c.message), errors.end()) << c.name;
    }
  }
}

// Voice 2 talks first: its record (slot 1) comes after slot 0's but its segment leads. Every
// path and mode gives the same words at the voices' onsets, speaker numbers, consistent
// indices, and the diarizer's turns.
TEST(Multitalker, RiggedTurnsGiveSegmentsInStartOrderWithSpeakers) {
  ModelPtr model = load(bf::fixtures::rigged_multitalker(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = turns_212();
  struct Case {
    const char *offline, *mode;
  };
  for (const Case c : {Case{nullptr, nullptr}, Case{nullptr, "masked"}, Case{"1", nullptr}, Case{"1", "masked"},
                       Case{"", "Masked"}}) {
    const std::string name = std::string("offline=") + (c.offline ? c.offline : "-") + " mode=" + (c.mode ? c.mode : "-");
    Env e{{"TRANSCRIBE_MULTITALKER_OFFLINE", c.offline}, {"TRANSCRIBE_MULTITALKER_MODE", c.mode}};
    ASSERT_EQ(run(s.get(), pcm, diarize_params()), 0) << name;
    EXPECT_STREQ(transcribe_full_text(s.get()), "fox the") << name;
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN) << name;
    const auto segs = segments_of(s.get());
    ASSERT_EQ(segs.size(), 2u) << name;
    EXPECT_EQ(segs[0].speaker, 2) << name;
    EXPECT_EQ(segs[0].text, "fox") << name;
    EXPECT_NEAR(segs[0].start, 500, 160) << name;
    EXPECT_EQ(segs[1].speaker, 1) << name;
    EXPECT_EQ(segs[1].text, "the") << name;
    EXPECT_NEAR(segs[1].start, 2000, 160) << name;
    EXPECT_EQ(tokens_of_segment(s.get(), 0).size(), 1u) << name;
    ASSERT_EQ(tokens_of_segment(s.get(), 1).size(), 1u) << name;
    EXPECT_EQ(tokens_of_segment(s.get(), 1)[0].id, bf::fixtures::kRiggedVoiceWord[1]) << name;
    ASSERT_EQ(transcribe_n_words(s.get()), 2) << name;
    for (int i = 0; i < 2; ++i) {
      transcribe_word w;
      transcribe_word_init(&w);
      ASSERT_EQ(transcribe_get_word(s.get(), i, &w), 0);
      EXPECT_EQ(w.segment, i) << name;
      EXPECT_EQ(w.first_token, i) << name;
      transcribe_segment g;
      transcribe_segment_init(&g);
      ASSERT_EQ(transcribe_get_segment(s.get(), i, &g), 0);
      EXPECT_EQ(g.first_word, i) << name;
      EXPECT_EQ(g.first_token, i) << name;
    }
    const std::string raw = transcribe_raw_text(s.get());
    EXPECT_LT(raw.find("fox"), raw.find("the")) << name;
    // The diarizer's own turns, slot by slot.
    const auto turns = turns_of(s.get());
    ASSERT_EQ(turns.size(), 3u) << name;
    const Seg want[3] = {{2000, 3000, 1, ""}, {500, 1500, 2, ""}, {3500, 4500, 2, ""}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(turns[i].speaker, want[i].speaker) << name << " " << i;
      EXPECT_NEAR(turns[i].start, want[i].start, 160) << name << " " << i;
      EXPECT_NEAR(turns[i].end, want[i].end, 160) << name << " " << i;
    }
  }
}

// The caller's timestamp request applies to the merged result: speakers always stay.
TEST(Multitalker, TimestampRequestTrimsTheMergedResult) {
  ModelPtr model = load(bf::fixtures::rigged_multitalker(), "ts");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = turns_212();
  struct Case {
    int request, tokens, words;
    bool times;
  };
  for (const Case c : {Case{TRANSCRIBE_TIMESTAMPS_TOKEN, 2, 2, true}, Case{TRANSCRIBE_TIMESTAMPS_WORD, 0, 2, true},
                       Case{TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, true}, Case{TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, false}}) {
    ASSERT_EQ(run(s.get(), pcm, diarize_params(c.request)), 0) << c.request;
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), c.request);
    EXPECT_EQ(transcribe_n_tokens(s.get()), c.tokens) << c.request;
    EXPECT_EQ(transcribe_n_words(s.get()), c.words) << c.request;
    const auto segs = segments_of(s.get());
    ASSERT_EQ(segs.size(), 2u) << c.request;
    EXPECT_EQ(segs[0].speaker, 2) << c.request;
    EXPECT_EQ(segs[1].speaker, 1) << c.request;
    EXPECT_EQ(segs[1].start > 0, c.times) << c.request;
    for (int i = 0; i < 2; ++i) {
      transcribe_segment g;
      transcribe_segment_init(&g);
      ASSERT_EQ(transcribe_get_segment(s.get(), i, &g), 0);
      EXPECT_EQ(g.n_tokens, c.tokens / 2) << c.request;
      EXPECT_EQ(g.n_words, c.words / 2) << c.request;
    }
    EXPECT_EQ(transcribe_n_speaker_segments(s.get()), 3) << c.request;
  }
}

// Silence and a voice the diarizer does not know: nobody is active, the result is present and
// empty with timestamp kind 0, and the diarization time is the encoder time.
TEST(Multitalker, NoActiveSpeakerGivesAnEmptyPresentResult) {
  ModelPtr model = load(bf::fixtures::rigged_multitalker(), "silent");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  std::vector<float> quiet(16000, 0.0f);
  bf::fixtures::append_tone(quiet, 1500.0, 1.0);
  quiet.insert(quiet.end(), 8000, 0.0f);
  for (const char* offline : {static_cast<const char*>(nullptr), "1"}) {
    Env e{{"TRANSCRIBE_MULTITALKER_OFFLINE", offline}};
    ASSERT_EQ(run(s.get(), quiet, diarize_params(TRANSCRIBE_TIMESTAMPS_TOKEN)), 0);
    EXPECT_EQ(s->result.present, 1);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    EXPECT_EQ(transcribe_n_speaker_segments(s.get()), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "");
    EXPECT_EQ(s->frontend_us, 0);
    EXPECT_EQ(s->decode_us, 0);
  }
}

// Only exactly "masked" selects masked mode: on a model without speaker kernels the
// speaker-kernel mode is refused, with the message of the path that ran.
TEST(Multitalker, ModeSwitchIsExactAndKernelModeNeedsKernels) {
  auto fx = bf::fixtures::rigged_multitalker();
  for (const char* t : {"0.weight", "0.bias", "3.weight", "3.bias"}) fx.asr.erase(std::string("enc.spk_kernel.0.") + t);
  ModelPtr model = load(fx, "nokernel", nullptr, [](gguf_context* g) {
    gguf_remove_key(g, "stt.parakeet.encoder.spk_kernel_layers");
  });
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = turns_212();
  struct Case {
    const char *mode, *offline;
    int status;
    const char* message;
  };
  for (const Case c : {Case{"masked", "1", 0, nullptr}, Case{"masked", nullptr, 0, nullptr},
                       Case{"Masked", "1", 1, "parakeet run: speaker supervision requested but model has no spk kernel"},
                       Case{"MASKED", nullptr, 1, "parakeet stream: speaker supervision requested but model has no spk kernel"},
                       Case{nullptr, "1", 1, "parakeet run: speaker supervision requested but model has no spk kernel"}}) {
    Env e{{"TRANSCRIBE_MULTITALKER_MODE", c.mode}, {"TRANSCRIBE_MULTITALKER_OFFLINE", c.offline}};
    PlogCapture log;
    EXPECT_EQ(run(s.get(), pcm, diarize_params()), c.status) << (c.mode ? c.mode : "-");
    if (c.message != nullptr) {
      EXPECT_EQ(log.errors(), std::vector<std::string>{c.message}) << (c.mode ? c.mode : "-");
      EXPECT_EQ(s->result.present, 0);
      EXPECT_EQ(transcribe_n_segments(s.get()), 0);
    } else {
      EXPECT_STREQ(transcribe_full_text(s.get()), "fox the");
    }
  }
}

// Batches and streams stay single-speaker and say so; the chunked path needs an RNN-T head.
TEST(Multitalker, BatchesStreamsAndHeadsWithoutAStreamingDecoder) {
  ModelPtr model = load(bf::fixtures::rigged_multitalker(), "batch");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = turns_212();
  const float* bufs[2] = {pcm.data(), pcm.data()};
  const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size())};
  auto p = diarize_params();
  {
    PlogCapture log;
    ASSERT_EQ(transcribe::parakeet::parakeet_run_batch(s.get(), bufs, counts, 2, &p), 0);
    EXPECT_EQ(log.at(transcribe::log_warn),
              std::vector<std::string>{"parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances "
                                       "are decoded single-speaker (use transcribe_run for multitalker)"});
  }
  {
    PlogCapture log;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    ASSERT_EQ(transcribe_stream_begin(s.get(), &p, &sp), 0);
    transcribe_stream_reset(s.get());
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    transcribe_stream_finalize(s.get(), &u);
    const auto warns = log.at(transcribe::log_warn);
    EXPECT_NE(std::find(warns.begin(), warns.end(),
                        "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                        "single-speaker (use transcribe_run for multitalker)"),
              warns.end());
  }
  bf::fixtures::ParakeetSpec ctc;
  ctc.style = "chunked_limited";
  ctc.att_left = 8;
  ctc.att_right = 1;
  ctc.conv_context_left = ctc.conv_kernel - 1;
  ctc.conv_context_right = 0;
  ctc.spk_layers = {0};
  ctc.normalize = "none";
  auto fx = bf::fixtures::make_multitalker_fixture(ctc, bf::fixtures::SortformerSpec{});
  fx.diar = bf::fixtures::rigged_sortformer();
  ModelPtr cm = load(fx, "ctc");
  ASSERT_NE(cm, nullptr);
  SessionPtr cs = new_session(cm.get());
  PlogCapture log;
  EXPECT_EQ(run(cs.get(), pcm, diarize_params()), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet decoder (rnnt-stream): streaming decode requires an RNN-T "
                                                    "head; this model's head is not RNN-T"});
  Env e{{"TRANSCRIBE_MULTITALKER_OFFLINE", "1"}};
  EXPECT_EQ(run(cs.get(), pcm, diarize_params()), 0);
  EXPECT_EQ(transcribe_n_speaker_segments(cs.get()), 3);
}

// --- The independent reference: the speaker inputs of the encoder, and the time line of a
// speaker decoded over its kept frames only.

int encoder_length(int mel_frames) {
  int t = mel_frames;
  for (int i = 0; i < 3; ++i) t = t / 2 + 1;  // the causal subsampling of chunked-limited models
  return t;
}

// An activity vector over T encoder frames, its end on the last frame.
std::vector<double> laid_over(const std::vector<float>& v, int T, double pad) {
  std::vector<double> out(static_cast<size_t>(T), pad);
  for (int t = 0; t < T; ++t) {
    const long i = static_cast<long>(t) - (T - static_cast<long>(v.size()));
    if (i >= 0 && i < static_cast<long>(v.size())) out[static_cast<size_t>(t)] = v[static_cast<size_t>(i)];
  }
  return out;
}

bf::reference::SpeakerInputs speaker_inputs(const std::vector<int>& kept, const std::vector<float>& target,
                                            const std::vector<float>& background, int T) {
  bf::reference::SpeakerInputs in;
  const auto spk = laid_over(target, T, 1.0), bg = laid_over(background, T, 0.0);
  for (int k : kept) {
    if (k < 0 || k >= T) continue;
    in.kept.push_back(k);
    in.speaker.push_back(spk[static_cast<size_t>(k)]);
    in.background.push_back(bg[static_cast<size_t>(k)]);
  }
  return in;
}

double max_diff(const std::vector<float>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// A recogniser with random weights, speaker and background kernels and a CTC head whose bias
// cancels the mean frame of the clip, so that tokens and blanks mix; the rigged diarizer.
MultitalkerFixture random_multitalker(const std::vector<float>& pcm) {
  bf::fixtures::ParakeetSpec a;
  a.style = "chunked_limited";
  a.att_left = 8;
  a.att_right = 1;
  a.conv_context_left = a.conv_kernel - 1;
  a.conv_context_right = 0;
  a.spk_layers = {0};
  a.add_bg_spk = true;
  a.normalize = "none";
  a.weight_scale = 2.0f;
  auto fx = bf::fixtures::make_multitalker_fixture(a, bf::fixtures::SortformerSpec{});
  fx.diar = bf::fixtures::rigged_sortformer();
  ModelPtr probe = load(fx, "probe");
  EXPECT_NE(probe, nullptr);
  if (probe == nullptr) return fx;
  std::vector<float> mel;
  int nm = 0, frames = 0;
  EXPECT_FALSE(static_cast<ParakeetModel*>(probe.get())->mel->compute(pcm.data(), pcm.size(), mel, nm, frames, 1));
  const auto enc = bf::reference::encode(fx.asr, mel, frames);
  std::vector<double> mean(static_cast<size_t>(enc.width), 0.0);
  for (int t = 0; t < enc.T; ++t)
    for (int c = 0; c < enc.width; ++c) mean[static_cast<size_t>(c)] += enc.at(t, c) / enc.T;
  std::vector<float> w = fx.asr.find("head.ctc.weight")->values;
  const size_t rows = w.size() / static_cast<size_t>(enc.width);
  std::vector<float> b(rows, 0.0f);
  for (size_t r = 0; r < rows; ++r)
    for (int c = 0; c < enc.width; ++c) {
      float& v = w[r * static_cast<size_t>(enc.width) + static_cast<size_t>(c)];
      v *= 4.0f;
      b[r] -= static_cast<float>(v * mean[static_cast<size_t>(c)]);
    }
  fx.asr.set("head.ctc.weight", w);
  for (float shift : {3.0f, 2.0f, 1.0f, 0.5f, 0.0f, -1.0f}) {
    auto x = b;
    x[rows - 1] += shift;
    fx.asr.set("head.ctc.bias", x);
    const size_t n = bf::reference::decode(fx.asr, enc).size();
    if (n * 6 >= static_cast<size_t>(enc.T) && n * 2 <= static_cast<size_t>(enc.T)) break;
  }
  return fx;
}

std::vector<float> noisy_turns() {
  auto pcm = turns_212();
  const auto noise = synthetic_clip(static_cast<int>(pcm.size()), 3);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] += 0.05f * noise[i];
  return pcm;
}

// The single-buffer run conditioned on one speaker: the encoder frames kept after the
// subsampling (frames past the end dropped), the speaker and background kernels fed with
// activity vectors of other lengths than the encoder's (aligned at the end) agree with the
// double reference; the speaker inputs do change the frames.
TEST(MultitalkerReference, SpeakerKernelInputsAndKeptFramesMatchTheReference) {
  const auto pcm = noisy_turns();
  const auto fx = random_multitalker(pcm);
  ModelPtr model = load(fx, "ref");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  auto& ps = *static_cast<ParakeetSession*>(s.get());
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  std::vector<float> mel;
  int nm = 0, frames = 0;
  ASSERT_FALSE(pm.mel->compute(pcm.data(), pcm.size(), mel, nm, frames, 1));
  const int T = encoder_length(frames);
  transcribe::parakeet::SpeakerSupervision sup;
  for (int i = 0; i < T - 2; ++i) sup.target.push_back(i % 7 < 3 ? 0.9f : 0.2f);
  for (int i = 0; i < T + 1; ++i) sup.background.push_back(i % 5 == 0 ? 1.0f : 0.0f);
  sup.kept = {0, 1, 2, 3, 6, 7, 10, 11, 12, 13, 14, 15, 30, 31, T - 1, T, T + 4};
  const auto in = speaker_inputs(sup.kept, sup.target, sup.background, T);
  ASSERT_EQ(in.kept.size(), sup.kept.size() - 2);
  auto p = run_params();
  transcribe::reset_result_set(s.get());
  ASSERT_EQ(transcribe::parakeet::run_single(ps, pcm.data(), static_cast<int32_t>(pcm.size()), &p, &sup), 0);
  const auto want = bf::reference::encode(fx.asr, mel, frames, -1, &in);
  const auto enc = ps.encoder_frames();
  ASSERT_EQ(enc.size(), want.data.size());
  EXPECT_LT(max_diff(enc, want.data), 2e-3);
  auto plain = in;
  std::fill(plain.speaker.begin(), plain.speaker.end(), 1.0);
  std::fill(plain.background.begin(), plain.background.end(), 0.0);
  EXPECT_GT(max_diff(enc, bf::reference::encode(fx.asr, mel, frames, -1, &plain).data), 0.05);
}

// A whole offline multitalker run in speaker-kernel mode: per active speaker the reference
// keeps the diarizer chunks near the speaker's activity, encodes and decodes only those
// frames, and puts the tokens back on the buffer's time line; the merged result holds exactly
// those tokens under the speaker's number.
TEST(MultitalkerReference, OfflineSpeakersFollowTheReferenceTimeLine) {
  const auto pcm = noisy_turns();
  const auto fx = random_multitalker(pcm);
  ModelPtr model = load(fx, "timeline");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  Env e{{"TRANSCRIBE_MULTITALKER_OFFLINE", "1"}};
  ASSERT_EQ(run(s.get(), pcm, diarize_params()), 0);
  const auto& ps = *static_cast<ParakeetSession*>(s.get());
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  std::vector<float> dmel, mel;
  int nm = 0, dframes = 0, frames = 0;
  ASSERT_FALSE(pm.diarizer->mel->compute(pcm.data(), pcm.size(), dmel, nm, dframes, 1));
  ASSERT_FALSE(pm.mel->compute(pcm.data(), pcm.size(), mel, nm, frames, 1));
  const int S = 4, V = std::min((dframes + 7) / 8, ps.diar_state.produced), T = encoder_length(frames);
  auto prob = [&](int r, int k) { return ps.diar_state.probs[static_cast<size_t>(r) * S + static_cast<size_t>(k)]; };
  std::vector<int> active;
  for (int k = 0; k < S; ++k) {
    float m = 0;
    for (int r = 0; r < V; ++r) m = std::max(m, prob(r, k));
    if (m > 0.5f) active.push_back(k);
  }
  ASSERT_EQ(active, (std::vector<int>{0, 1}));
  const int g = 2;  // right context 1: chunks of two diarizer frames
  const double Y = 80.0;
  size_t total = 0;
  for (int k : active) {
    std::vector<float> target(static_cast<size_t>(V)), background(static_cast<size_t>(V), 0.0f);
    for (int r = 0; r < V; ++r) {
      target[static_cast<size_t>(r)] = prob(r, k);
      for (int o : active)
        if (o != k && prob(r, o) > 0.5f) background[static_cast<size_t>(r)] = 1.0f;
    }
    std::vector<int> kept;
    const int chunks = (V + g - 1) / g;
    for (int c = 0; c < chunks; ++c) {
      float m = 0;
      for (int r = std::max(g * (c - 1), 0); r < std::min(V, g * (c + 1)); ++r) m = std::max(m, target[static_cast<size_t>(r)]);
      if (!(m > 0.5f)) continue;
      for (int f = g * c; f < std::min(V, g * (c + 1)) + (c == chunks - 1 ? 1 : 0); ++f) kept.push_back(f);
    }
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), static_cast<size_t>(V));
    const auto in = speaker_inputs(kept, target, background, T);
    const auto em = bf::reference::decode(fx.asr, bf::reference::encode(fx.asr, mel, frames, -1, &in));
    std::vector<Tok> want;
    const long long n = static_cast<long long>(kept.size());
    for (const auto& x : em) {
      if (x.token == 0 || x.token == 10) continue;  // the control token and the language tag
      const long long a = std::llround(80.0 * x.frame), b = std::llround(80.0 * (x.frame + x.duration));
      const long long ia = std::min(static_cast<long long>(std::floor(std::max<double>(a, 0) / Y)), n - 1);
      const long long ib = std::min(static_cast<long long>(std::floor(std::max<double>(b - 1, 0) / Y)), n - 1);
      want.push_back({x.token, std::llround(Y * kept[static_cast<size_t>(ia)]), std::llround(Y + Y * kept[static_cast<size_t>(ib)])});
    }
    int segment = -1;
    for (int i = 0; i < transcribe_n_segments(s.get()); ++i) {
      transcribe_segment sg;
      transcribe_segment_init(&sg);
      ASSERT_EQ(transcribe_get_segment(s.get(), i, &sg), 0);
      if (sg.speaker == k + 1) segment = i;
    }
    if (want.empty()) {
      EXPECT_EQ(segment, -1) << k;
      continue;
    }
    ASSERT_GE(segment, 0) << k;
    EXPECT_EQ(tokens_of_segment(s.get(), segment), want) << "speaker slot " << k;
    total += want.size();
  }
  EXPECT_GE(total, 3u);
}

}  // namespace
