#include <time.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/core/dump_dir.hpp"
#include "engine/native/gigaam/reference.hpp"
#include "engine/native/transducer/gigaam/gigaam.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "tools/gigaam_fixture/gigaam_fixture.hpp"

namespace {

using namespace bf::testing;
using bf::fixtures::GigaamFixture;
using bf::fixtures::GigaamSpec;
using transcribe::gigaam::GigaamModel;
using transcribe::gigaam::GigaamSession;
namespace ref = bf::reference::gigaam;

ModelPtr load(const GigaamFixture& fx, const std::string& stem, transcribe_status* st = nullptr,
              const std::function<void(gguf_context*)>& edit = {}) {
  transcribe::gigaam::register_gigaam_arch();
  const std::string path = temp_model_path("ga_" + stem);
  EXPECT_TRUE(bf::fixtures::write_gigaam_gguf(fx, path, edit));
  ModelPtr m = load_model_file(path, st);
  std::filesystem::remove(path);
  return m;
}

struct Tokens {
  std::vector<int> ids;
  std::vector<int64_t> starts;
  std::string text;
  bool operator==(const Tokens&) const = default;
};

Tokens from_session(transcribe_session* s) {
  Tokens o;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), 0);
    o.ids.push_back(t.id);
    o.starts.push_back(t.start_ms);
    EXPECT_EQ(t.end_ms - t.start_ms, 40);
  }
  o.text = transcribe_full_text(s);
  return o;
}

Tokens from_reference(const GigaamFixture& fx, const std::vector<ref::Emission>& em) {
  Tokens o;
  std::string raw;
  for (const auto& e : em) {
    o.ids.push_back(e.id);
    o.starts.push_back(40 * e.frame);
    std::string p = fx.pieces[static_cast<size_t>(e.id)];
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  o.text = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
  return o;
}

// Random weights with a head made sensitive to how frames differ (its encoder-side bias
// cancels the mean frame of a calibration clip) and the blank's output bias moved, on the
// reference alone, until the clip decodes to a mix of tokens and blanks.
GigaamFixture mixed(const GigaamSpec& spec) {
  auto fx = bf::fixtures::make_gigaam_fixture(spec);
  const auto enc = ref::encode(fx, ref::log_mel(fx, synthetic_clip(25600, 2)));
  const size_t d = enc[0].size();
  std::vector<double> mean(d, 0.0);
  for (const auto& r : enc)
    for (size_t k = 0; k < d; ++k) mean[k] += r[k] / static_cast<double>(enc.size());
  const bool ctc = spec.head == "ctc";
  const std::string w_name = ctc ? "head.ctc.weight" : "joint.enc.weight", b_name = ctc ? "head.ctc.bias" : "joint.enc.bias";
  const std::string out_b = ctc ? "head.ctc.bias" : "joint.out.bias";
  const auto w0 = fx.find(w_name)->values;
  const size_t rows = w0.size() / d;
  for (float gain : {2.0f, 4.0f, 8.0f}) {
    auto w = w0;
    std::vector<float> b(rows, 0.0f);
    for (size_t r = 0; r < rows; ++r)
      for (size_t k = 0; k < d; ++k) {
        w[r * d + k] *= gain;
        b[r] -= static_cast<float>(w[r * d + k] * mean[k]);
      }
    fx.set(w_name, w);
    fx.set(b_name, b);
    const auto base = fx.find(out_b)->values;
    for (float shift : {4.0f, 3.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f}) {
      auto x = base;
      x.back() += shift;
      fx.set(out_b, x);
      const size_t n = ref::decode(fx, enc).size();
      if (n * 5 >= enc.size() && n <= 2 * enc.size()) return fx;
    }
    fx.set(out_b, base);
  }
  ADD_FAILURE() << "no calibration mixes tokens and blanks";
  return fx;
}

struct Case {
  const char* name;
  const char* head;
  ggml_type type;
  int d_model = 32;  // 64: heads of 16 values, which take the one-step attention
};

class GigaamVsReference : public ::testing::TestWithParam<Case> {};

// The encoder output stays within float rounding of the double reference (front end
// included), and the tokens, their 40 ms frame times and the text are the reference's.
TEST_P(GigaamVsReference, EncoderTokensTimesAndTextMatch) {
  const Case c = GetParam();
  GigaamSpec spec;
  spec.head = c.head;
  spec.matrix_type = c.type;
  spec.d_model = c.d_model;
  spec.weight_scale = 2.0f;
  const auto fx = mixed(spec);
  ModelPtr model = load(fx, c.name);
  ASSERT_NE(model, nullptr);
  // The pointwise kernels, stored F16 beside quantised matrices, are held as Q8_0 matrices.
  const auto& blocks = static_cast<GigaamModel*>(model.get())->w.blocks;
  ASSERT_FALSE(blocks.empty());
  for (const ggml_tensor* pw : {blocks[0].conv_pw1_w, blocks.back().conv_pw2_w}) {
    EXPECT_EQ(pw->type, c.type == GGML_TYPE_Q8_0 ? GGML_TYPE_Q8_0 : c.type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)
        << ggml_get_name(pw);
  }
  // Q8_0 layers are held in the product kernel's layout from load (the feed-forward modules'
  // second products in the one of the SiLU's results): the results below are theirs.
  if (c.type == GGML_TYPE_Q8_0)
    for (const auto& l : blocks) {
      for (const ggml_tensor* t : {l.ff1_w1, l.q_w, l.k_w, l.v_w, l.out_w, l.ff2_w1})
        EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
      for (const ggml_tensor* t : {l.ff1_w2, l.ff2_w2}) EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(true)) << t->name;
    }
  SessionPtr s = new_session(model.get());
  int emitted = 0;
  for (const auto& pcm : {synthetic_clip(11200, 1), synthetic_clip(25600, 2), speech_clip(48000)}) {
    ASSERT_FALSE(pcm.empty());
    auto rp = run_params();
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
    const auto enc = ref::encode(fx, ref::log_mel(fx, pcm));
    const auto& got = static_cast<GigaamSession*>(s.get())->enc;
    ASSERT_EQ(got.size(), enc.size() * enc[0].size());
    double worst = 0;
    for (size_t t = 0; t < enc.size(); ++t)
      for (size_t k = 0; k < enc[t].size(); ++k) worst = std::max(worst, std::abs(got[t * enc[t].size() + k] - enc[t][k]));
    // ggml multiplies F16 and Q8_0 weights with activations rounded to the same type.
    EXPECT_LT(worst, c.type == GGML_TYPE_F32 ? 2e-3 : c.type == GGML_TYPE_F16 ? 2e-2 : 0.15);
    const auto want = from_reference(fx, ref::decode(fx, enc));
    if (c.type == GGML_TYPE_F32) {
      EXPECT_EQ(from_session(s.get()), want);
    } else {
      // Rounded activations may flip a close call of the calibrated head: the decoding is
      // checked on the engine's own encoder output.
      ref::Frames own(enc.size(), std::vector<double>(enc[0].size()));
      for (size_t t = 0; t < enc.size(); ++t)
        for (size_t k = 0; k < enc[t].size(); ++k) own[t][k] = got[t * enc[t].size() + k];
      EXPECT_EQ(from_session(s.get()), from_reference(fx, ref::decode(fx, own)));
    }
    emitted += static_cast<int>(want.ids.size());
  }
  EXPECT_GT(emitted, 3);
}

INSTANTIATE_TEST_SUITE_P(Heads, GigaamVsReference,
                         ::testing::Values(Case{"ctc_f32", "ctc", GGML_TYPE_F32}, Case{"rnnt_f32", "rnnt", GGML_TYPE_F32},
                                           Case{"rnnt_f16", "rnnt", GGML_TYPE_F16},
                                           Case{"ctc_q8", "ctc", GGML_TYPE_Q8_0},
                                           Case{"ctc_f32_wide_heads", "ctc", GGML_TYPE_F32, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gigaam, RiggedModelSpellsAKnownSentenceWithFrameTimes) {
  ModelPtr model = load(bf::fixtures::rigged_gigaam(), "rigged");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const auto pcm = bf::fixtures::rigged_gigaam_clip({1, 2, 3, 4, 5, 6, 7, 1, 8, 9});
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  EXPECT_STREQ(transcribe_full_text(s.get()), "the quick brown fox jumps over the lazy dog");
  EXPECT_STREQ(transcribe_raw_text(s.get()), " the quick brown fox jumps over the lazy dog");
  EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
  const auto t = from_session(s.get());
  ASSERT_EQ(t.ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1, 8, 9}));
  // Tone k starts at 0.1 + 0.5 k s; its token within two 40 ms frames of that.
  for (size_t k = 0; k < t.starts.size(); ++k) EXPECT_NEAR(static_cast<double>(t.starts[k]), 100.0 + 500.0 * k, 80.0) << k;
}

// A batch gives each utterance what its own run gives: one padded graph with subsampling,
// attention and convolution masks, and the one-at-a-time path when an entry is empty.
TEST(Gigaam, BatchEqualsSingleRuns) {
  GigaamSpec spec;
  spec.head = "rnnt";
  spec.weight_scale = 2.0f;
  const auto fx = mixed(spec);
  ModelPtr model = load(fx, "batch");
  ASSERT_NE(model, nullptr);
  SessionPtr s = new_session(model.get());
  const std::vector<std::vector<float>> clips = {synthetic_clip(25600, 2), synthetic_clip(9000, 3),
                                                 synthetic_clip(17000, 4)};
  auto rp = run_params();
  std::vector<Tokens> single;
  for (const auto& c : clips) {
    ASSERT_EQ(transcribe_run(s.get(), c.data(), static_cast<int32_t>(c.size()), &rp), 0);
    single.push_back(from_session(s.get()));
  }
  const float* ptrs[3] = {clips[0].data(), clips[1].data(), clips[2].data()};
  const int32_t counts[3] = {25600, 9000, 17000};
  ASSERT_EQ(model->ops->run_batch(s.get(), ptrs, counts, 3, &rp), 0);
  ASSERT_EQ(s->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = s->batch_results[i];
    Tokens got;
    for (const auto& t : r.result.tokens) {
      got.ids.push_back(t.id);
      got.starts.push_back(t.start_ms);
    }
    got.text = r.result.full_text;
    EXPECT_EQ(got, single[i]) << i;
  }
  const float* bad[3] = {clips[0].data(), clips[1].data(), nullptr};
  ASSERT_EQ(model->ops->run_batch(s.get(), bad, counts, 3, &rp), 0);
  EXPECT_EQ(s->batch_results[2].status, 1);
  EXPECT_EQ(s->batch_results[1].result.full_text, single[1].text);
}

struct LoadError {
  const char* name;
  std::string head;
  std::function<void(gguf_context*)> edit;
  std::string message;
};

// With dumps on, a run writes the encoder's stages (block 0, the middle and the last block),
// its output and the head's inputs under their names, stages and shapes; "enc.out" holds the
// reference encoder's output, time along its inner axis.
TEST(Gigaam, DumpsEncoderStagesAndHeadInputs) {
  for (const char* head : {"rnnt", "ctc"}) {
    bf::test::DumpDir dumps;
    GigaamSpec spec;
    spec.head = head;
    spec.n_layers = 4;
    const auto fx = bf::fixtures::make_gigaam_fixture(spec);
    ModelPtr model = load(fx, std::string("dumps_") + head);
    ASSERT_NE(model, nullptr);
    SessionPtr s = new_session(model.get());
    const auto pcm = synthetic_clip(11200, 1);
    auto rp = run_params();
    ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
    const auto mel = ref::log_mel(fx, pcm);
    const auto enc = ref::encode(fx, mel);
    const int64_t F = static_cast<int64_t>(mel.size()), T = static_cast<int64_t>(enc.size()), d = 32, M = 32;
    std::vector<bf::test::ExpectedDump> want = {{"frontend.mel.out", "frontend.mel", {M, F}},
                                                {"enc.mel.in", "encoder.mel", {M, F}},
                                                {"enc.subsample.out", "encoder.subsample", {T, d}},
                                                {"enc.block.0.after_attn", "encoder.block.0", {T, d}},
                                                {"enc.block.0.after_conv", "encoder.block.0", {T, d}},
                                                {"enc.block.0.out", "encoder.block.0", {T, d}},
                                                {"enc.block.1.out", "encoder.block.mid", {T, d}},
                                                {"enc.block.3.out", "encoder.block.last", {T, d}},
                                                {"enc.out", "encoder.out", {d, T}},
                                                {"dec.enc_out", "decoder.enc_out", {T, d}}};
    const int64_t K = fx.classes();
    if (std::string(head) == "rnnt") {
      want.push_back({"rnnt.encoded", "decoder.rnnt.encoded", {T, d}});
    } else {
      want.push_back({"ctc.logits.raw", "decoder.ctc.logits_raw", {T, K}});
      want.push_back({"ctc.log_probs", "decoder.ctc.log_probs", {T, K}});
    }
    bf::test::expect_dumps(dumps, want);
    EXPECT_EQ(dumps.names().size(), want.size()) << head;
    const auto out = dumps.read("enc.out");
    ASSERT_TRUE(out.has_value());
    double worst = 0;
    for (int64_t t = 0; t < T; ++t)
      for (int64_t c = 0; c < d; ++c)
        worst = std::max(worst, std::abs(out->values[static_cast<size_t>(c * T + t)] - enc[t][c]));
    EXPECT_LT(worst, 2e-3) << head;
    if (std::string(head) == "ctc") {
      // Each frame's log-probabilities are its logits less their log-sum-exp.
      const auto raw = dumps.read("ctc.logits.raw"), lp = dumps.read("ctc.log_probs");
      ASSERT_TRUE(raw.has_value() && lp.has_value());
      for (int64_t t = 0; t < T; ++t) {
        double sum = 0;
        for (int64_t k = 0; k < K; ++k) sum += std::exp(static_cast<double>(raw->values[t * K + k]));
        for (int64_t k = 0; k < K; ++k)
          EXPECT_NEAR(lp->values[t * K + k], raw->values[t * K + k] - std::log(sum), 1e-4) << t << " " << k;
      }
    }
  }
}

TEST(Gigaam, LoadRefusesBadKeysAndRelationsWithExactMessages) {
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  auto str = [](const char* k, const char* v) { return [=](gguf_context* g) { gguf_set_val_str(g, k, v); }; };
  const std::vector<LoadError> cases = {
      {"head_upper", "ctc", str("stt.gigaam.head_kind", "CTC"), "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"heads0", "ctc", u32("stt.gigaam.encoder.n_heads", 0),
       "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=0)"},
      {"attention", "ctc", str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv_norm", "ctc", str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"even_kernel", "ctc", u32("stt.gigaam.encoder.conv_kernel", 4),
       "gigaam: stt.gigaam.encoder.conv_kernel=4 must be positive and odd"},
      {"ctc_feat", "ctc", u32("stt.gigaam.head.feat_in", 16), "gigaam: ctc head.feat_in (16) != encoder.d_model (32)"},
      {"pred_vocab", "rnnt", u32("stt.gigaam.predictor.vocab", 12), "gigaam: pred_vocab (12) != joint_n_classes (13)"},
      {"pred_layers", "rnnt", u32("stt.gigaam.predictor.n_layers", 2),
       "gigaam: stt.gigaam.predictor.n_layers=2 is not supported (the decoder runs one LSTM layer)"},
      {"classes", "ctc",
       [](gguf_context* g) {
         gguf_set_val_u32(g, "stt.gigaam.head.num_classes", 40);
       },
       "gigaam: stt.gigaam.head.num_classes=40 needs 39 vocabulary pieces, the tokenizer has 12"},
      {"hop", "ctc", u32("stt.frontend.hop_length", 0), "gigaam: stt.frontend.hop_length=0 must be at least 1"},
      {"window", "ctc", u32("stt.frontend.win_length", 401),
       "gigaam: stt.frontend.win_length (401) must not exceed stt.frontend.n_fft (400)"},
      {"mels", "ctc", u32("stt.frontend.num_mels", 40),
       "gigaam: stt.frontend.num_mels (40) must equal stt.gigaam.encoder.feat_in (32)"},
      {"center_type", "ctc", str("stt.frontend.center", "no"), "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
      {"missing", "rnnt", [](gguf_context* g) { gguf_remove_key(g, "stt.gigaam.joint.hidden"); },
       "gigaam: required KV \"stt.gigaam.joint.hidden\" missing or wrong type"},
  };
  for (const auto& c : cases) {
    GigaamSpec spec;
    spec.head = c.head;
    PlogCapture log;
    transcribe_status st = 0;
    ModelPtr m = load(bf::fixtures::make_gigaam_fixture(spec), c.name, &st, c.edit);
    EXPECT_EQ(st, 4) << c.name;
    EXPECT_EQ(m, nullptr) << c.name;
    ASSERT_FALSE(log.errors().empty()) << c.name;
    EXPECT_EQ(log.errors().back(), c.message) << c.name;
  }
  // A CTC file needs no transducer tensors, nor a transducer file the CTC ones; a missing or
  // mis-shaped tensor of the file's own head is refused.
  for (const char* head : {"ctc", "rnnt"}) {
    GigaamSpec spec;
    spec.head = head;
    auto fx = bf::fixtures::make_gigaam_fixture(spec);
    ModelPtr ok = load(fx, std::string("ok_") + head);
    EXPECT_NE(ok, nullptr) << head;
    fx.erase(spec.head == "ctc" ? "head.ctc.bias" : "joint.out.bias");
    PlogCapture log;
    transcribe_status st = 0;
    EXPECT_EQ(load(fx, std::string("miss_") + head, &st), nullptr);
    EXPECT_EQ(st, 4);
    EXPECT_EQ(log.errors().back(), spec.head == "ctc" ? "gigaam: missing tensor \"head.ctc.bias\""
                                                      : "gigaam: missing tensor \"joint.out.bias\"");
  }
}

TEST(Gigaam, CapabilitiesFrontEndEdgesAndLongAudio) {
  GigaamSpec spec;
  ModelPtr model = load(bf::fixtures::make_gigaam_fixture(spec), "caps");
  ASSERT_NE(model, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 25000u);
  EXPECT_EQ(caps.timestamp_granularity, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_STREQ(transcribe_model_variant_string(model.get()), "gigaam-v3-e2e-rnnt");
  SessionPtr s = new_session(model.get());
  auto rp = run_params();
  const auto pcm = synthetic_clip(400, 1);
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 400, &rp), 0);  // exactly one window
  EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 399, &rp), 1);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 2);
  PlogCapture log;
  for (int n : {400000, 400016}) {
    const auto clip = synthetic_clip(n, 2);
    log.clear();
    ASSERT_EQ(transcribe_run(s.get(), clip.data(), n, &rp), 0);
    const auto w = log.at(transcribe::log_warn);
    if (n == 400000) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; transcription "
                      "may be degraded. Split long audio into <=25 s segments. See transcribe_capabilities.max_audio_ms.");
    }
  }
}

// The log-mel front end against a direct transform in double, for the lengths the family's
// files use (an even n_fft takes a half-length transform, an odd one the split transform),
// a window shorter than n_fft, several threads, and filter rows whose weights reach the first
// and the last bin (the DC and Nyquist terms of the half-length transform).
TEST(GigaamFrontend, LogMelMatchesADirectTransformForEachLength) {
  struct Case {
    int n_fft, win, hop, threads;
  };
  for (const Case c : {Case{320, 320, 160, 2}, Case{400, 400, 160, 1}, Case{512, 400, 160, 3}, Case{45, 40, 20, 2},
                       Case{320, 256, 128, 5}}) {
    transcribe::gigaam::GigaamFrontend fe;
    fe.n_fft = c.n_fft;
    fe.win_length = c.win;
    fe.hop_length = c.hop;
    fe.n_bins = c.n_fft / 2 + 1;
    fe.num_mels = 6;
    for (int i = 0; i < c.win; ++i) fe.window.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / c.win)));
    fe.filterbank.assign(static_cast<size_t>(fe.num_mels * fe.n_bins), 0.0f);
    for (int m = 0; m < fe.num_mels - 1; ++m) {  // triangles over runs of bins, the first from bin 0
      const int lo = m * fe.n_bins / 8, hi = std::min(fe.n_bins, lo + fe.n_bins / 4 + 2);
      for (int k = lo; k < hi; ++k)
        fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] = 1.0f - std::abs(2.0f * (k - lo) / (hi - lo) - 1.0f) + 0.1f;
    }
    fe.filterbank[static_cast<size_t>((fe.num_mels - 1) * fe.n_bins + fe.n_bins - 1)] = 1.0f;  // Nyquist alone
    fe.filterbank[static_cast<size_t>((fe.num_mels - 2) * fe.n_bins)] = 0.5f;
    const auto pcm = synthetic_clip(c.win + 37 * c.hop + 3, 3);
    std::vector<float> out;
    int frames = 0;
    ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, pcm.data(), static_cast<int>(pcm.size()), out, frames, c.threads),
              TRANSCRIBE_OK);
    ASSERT_EQ(frames, 38) << c.n_fft;
    double worst = 0;
    for (int f = 0; f < frames; ++f)
      for (int m = 0; m < fe.num_mels; ++m) {
        double e = 0;
        for (int k = 0; k < fe.n_bins; ++k) {
          std::complex<double> s = 0;
          for (int j = 0; j < c.win; ++j)
            s += static_cast<double>(pcm[static_cast<size_t>(f * c.hop + j)]) * fe.window[static_cast<size_t>(j)] *
                 std::polar(1.0, -2.0 * M_PI * j * k / c.n_fft);
          e += fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] * std::norm(s);
        }
        const double want = std::log(std::min(std::max(e, 1e-9), 1e9));
        worst = std::max(worst, std::abs(out[static_cast<size_t>(m * frames + f)] - want));
      }
    EXPECT_LT(worst, 1e-5) << "n_fft " << c.n_fft;
  }
}

// The host decoders on hand-made weights: D = J = H = 2 and three classes (the blank last).
transcribe::gigaam::GigaamHParams tiny_hp(transcribe::gigaam::HeadKind kind) {
  transcribe::gigaam::GigaamHParams hp;
  hp.head_kind = kind;
  hp.d_model = 2;
  hp.pred_hidden = 2;
  hp.joint_hidden = 2;
  hp.joint_classes = 3;
  hp.head_classes = 3;
  return hp;
}

TEST(GigaamDecoders, TransducerCapsTenSymbolsPerFrameAndTiesPickTheLowerClass) {
  using namespace transcribe::gigaam;
  const auto hp = tiny_hp(HeadKind::rnnt);
  using transcribe::parakeet::HeadMatrix;
  GigaamHostHead h;
  h.embed.assign(6, 0.0f);
  h.lstm_wx = HeadMatrix::from_f32(8, 2, std::vector<float>(16, 0.0f));
  h.lstm_wh = HeadMatrix::from_f32(8, 2, std::vector<float>(16, 0.0f));
  h.lstm_b.assign(8, 0.0f);
  h.joint_enc_w = {1, 0, 0, 1};
  h.joint_enc_b = {0, 0};
  h.joint_pred_w = HeadMatrix::from_f32(2, 2, std::vector<float>(4, 0.0f));
  h.joint_pred_b = {0, 0};
  // Class 0 reads z0, the blank reads z1; class 1 never wins.
  h.joint_out_w = HeadMatrix::from_f32(3, 2, {1, 0, -1, 0, 0, 1});
  h.joint_out_b = {0, 0, 0};
  ASSERT_TRUE(hold_token_gates(h, hp));
  // Frame 0 says class 0 forever; frame 1 is a tie of class 0 and the blank; frame 2 blank.
  const float enc[6] = {5, 0, 1, 1, 0, 5};
  std::vector<Emission> out;
  ASSERT_EQ(rnnt_greedy_decode(h, hp, enc, 3, 10, out), 0);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Emission& e) { return e.frame == 0 && e.id == 0; }), 10);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Emission& e) { return e.frame == 1 && e.id == 0; }), 10);
  // An encoder-side joint weight or bias short of its shape is refused, not read past its end.
  for (auto cut : {&GigaamHostHead::joint_enc_w, &GigaamHostHead::joint_enc_b}) {
    GigaamHostHead damaged = h;
    (damaged.*cut).pop_back();
    PlogCapture log;
    EXPECT_EQ(rnnt_greedy_decode(damaged, hp, enc, 3, 10, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"gigaam decoder (rnnt): host head shape mismatch (hidden 2, joint 2, "
                                                     "classes 3)"});
  }
}

TEST(GigaamDecoders, EncoderProjectionCoversEveryRowAndOutputAcrossBlockEdges) {
  // Shapes on both sides of the product's row and output blocks, where a wrong tail bound
  // drops or doubles the last frames or outputs.
  struct Shape {
    int rows, cols, outs;
  };
  // Also past the 4-row by 16-output register tiles, on several threads (blocks of rows shared
  // out), each result bit for bit the plain multiply-then-add loop's.
  const Shape shapes[] = {{1, 1, 1},   {3, 5, 7},     {4, 8, 256},  {5, 3, 257},
                          {9, 17, 513}, {8, 0, 2},    {7, 33, 1025}, {13, 9, 15},
                          {64, 24, 48}, {130, 40, 33}, {8, 5, 15},  {12, 6, 31}};
  for (const auto& sh : shapes)
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << sh.rows << "x" << sh.cols << " -> " << sh.outs << ", " << threads << " threads");
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    std::vector<float> X(static_cast<size_t>(sh.rows) * sh.cols), W(static_cast<size_t>(sh.outs) * sh.cols),
        b(static_cast<size_t>(sh.outs));
    for (auto* v : {&X, &W, &b})
      for (auto& e : *v) e = next();
    // One guard value past the end shows a write outside the result.
    std::vector<float> Y(static_cast<size_t>(sh.rows) * sh.outs + 1, -777.0f);
    transcribe::gigaam::project_rows(X.data(), sh.rows, sh.cols, W.data(), b.data(), sh.outs, Y.data(), threads);
    EXPECT_EQ(Y.back(), -777.0f);
    for (int r = 0; r < sh.rows; ++r)
      for (int o = 0; o < sh.outs; ++o) {
        double want = b[static_cast<size_t>(o)];
        volatile float plain = b[static_cast<size_t>(o)];  // volatile: a multiply and an add, never fused
        for (int c = 0; c < sh.cols; ++c) {
          const float x = X[static_cast<size_t>(r) * sh.cols + c], w = W[static_cast<size_t>(o) * sh.cols + c];
          want += static_cast<double>(x) * w;
          const volatile float term = x * w;
          plain = plain + term;
        }
        ASSERT_NEAR(Y[static_cast<size_t>(r) * sh.outs + o], want, 1e-5) << "row " << r << " output " << o;
        ASSERT_EQ(Y[static_cast<size_t>(r) * sh.outs + o], plain) << "row " << r << " output " << o;
      }
  }
}

TEST(GigaamDecoders, CtcCollapsesRepeatsButNotAcrossBlanksAndChecksShapes) {
  using namespace transcribe::gigaam;
  const auto hp = tiny_hp(HeadKind::ctc);
  GigaamHostHead h;
  h.ctc_w = {1, 0, 0, 0, 0, 1};  // class 0 reads x0, the blank reads x1
  h.ctc_b = {0, -1, 0};
  // class 0, class 0, blank, class 0, class 0
  const float enc[10] = {1, 0, 1, 0, 0, 1, 1, 0, 1, 0};
  std::vector<Emission> out;
  ASSERT_EQ(ctc_greedy_decode(h, hp, enc, 5, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].frame, 3);
  // Classes 0 and 1 differ by less than the log-probabilities can hold: the choice is made on
  // those, where they tie and the lower class wins.
  const float quiet[2] = {0, 0};
  const std::vector<float> w0 = h.ctc_w, b0 = h.ctc_b;
  h.ctc_w.assign(6, 0.0f);
  h.ctc_b = {0.0f, 1e-9f, -20.0f};
  ASSERT_EQ(ctc_greedy_decode(h, hp, quiet, 1, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0);
  h.ctc_w = w0;
  h.ctc_b = b0;
  h.ctc_w.pop_back();
  PlogCapture log;
  EXPECT_EQ(ctc_greedy_decode(h, hp, enc, 5, out), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.errors(), std::vector<std::string>{"gigaam decoder (ctc): host head shape mismatch (ctc_w=5 "
                                                   "expected=6, ctc_b=3 expected=3)"});
}


// A session asked for no thread count (the app asks for none) passes 0 down to the host stages:
// they must then share their frames out as the encoder's graph shares its work, not run on the
// calling thread alone. The calling thread's CPU time against the whole process's over each
// stage tells; the results must be the one-thread results, bit for bit. The threads take runs
// as they come, so on a busy machine the calling thread may take them all before the others
// start: the least share of a few tries is judged (on one thread alone every try reads 1).
TEST(GigaamHost, NoThreadCountSharesTheFramesOutWithTheSameResults) {
  using namespace transcribe::gigaam;
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than 4 CPUs";
  const auto cpu = [](clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const auto own_share = [&](const std::function<void()>& run) {
    double least = 1.0;
    for (int attempt = 0; attempt < 8 && least >= 0.6; ++attempt) {
      const double t0 = cpu(CLOCK_THREAD_CPUTIME_ID), p0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
      run();
      least = std::min(least, (cpu(CLOCK_THREAD_CPUTIME_ID) - t0) / (cpu(CLOCK_PROCESS_CPUTIME_ID) - p0));
    }
    return least;
  };
  std::mt19937 g(5);
  std::normal_distribution<float> d(0.0f, 1.0f);
  const auto values = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = d(g);
    return v;
  };

  GigaamFrontend fe;
  fe.n_fft = fe.win_length = 400;
  fe.hop_length = 160;
  fe.n_bins = fe.n_fft / 2 + 1;
  fe.num_mels = 64;
  for (int i = 0; i < fe.win_length; ++i)
    fe.window.push_back(static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / fe.win_length)));
  fe.filterbank.assign(static_cast<size_t>(fe.num_mels * fe.n_bins), 0.0f);
  for (int m = 0; m < fe.num_mels; ++m)
    for (int k = 2 * m; k < std::min(fe.n_bins, 2 * m + 6); ++k) fe.filterbank[static_cast<size_t>(m * fe.n_bins + k)] = 1.0f;
  const auto pcm = synthetic_clip(16000 * 60, 4);
  std::vector<float> mel1, mel0;
  int f1 = 0, f0 = 0;
  ASSERT_EQ(compute_log_mel(fe, pcm.data(), static_cast<int>(pcm.size()), mel1, f1, 1), TRANSCRIBE_OK);
  EXPECT_LT(own_share([&] { compute_log_mel(fe, pcm.data(), static_cast<int>(pcm.size()), mel0, f0, 0); }), 0.6)
      << "the log-mel frames ran on the calling thread";
  EXPECT_EQ(f0, f1);
  EXPECT_EQ(mel0, mel1);

  const int rows = 800, cols = 256, outs = 512;
  const auto X = values(static_cast<size_t>(rows) * cols), W = values(static_cast<size_t>(outs) * cols),
             b = values(static_cast<size_t>(outs));
  std::vector<float> Y1(static_cast<size_t>(rows) * outs), Y0(Y1.size());
  project_rows(X.data(), rows, cols, W.data(), b.data(), outs, Y1.data(), 1);
  EXPECT_LT(own_share([&] { project_rows(X.data(), rows, cols, W.data(), b.data(), outs, Y0.data(), 0); }), 0.6)
      << "the projection's rows ran on the calling thread";
  EXPECT_EQ(Y0, Y1);

  // The CTC head's log-probabilities, a double exponential per class and frame, over frames
  // whose best class changes often.
  GigaamHParams hp = tiny_hp(HeadKind::ctc);
  hp.d_model = 8;
  hp.head_classes = 1025;
  GigaamHostHead h;
  h.ctc_w = values(static_cast<size_t>(hp.d_model) * hp.head_classes);
  h.ctc_b = values(static_cast<size_t>(hp.head_classes));
  const int T = 3000;
  const auto enc = values(static_cast<size_t>(T) * hp.d_model);
  std::vector<Emission> e1, e0;
  ASSERT_EQ(ctc_greedy_decode(h, hp, enc.data(), T, e1, 1), TRANSCRIBE_OK);
  EXPECT_LT(own_share([&] { ctc_greedy_decode(h, hp, enc.data(), T, e0, 0); }), 0.6)
      << "the CTC frames ran on the calling thread";
  ASSERT_GT(e1.size(), 100u);
  ASSERT_EQ(e0.size(), e1.size());
  for (size_t i = 0; i < e1.size(); ++i) {
    EXPECT_EQ(e0[i].id, e1[i].id) << i;
    EXPECT_EQ(e0[i].frame, e1[i].frame) << i;
  }
}

}  // namespace
