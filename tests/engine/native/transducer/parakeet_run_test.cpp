#include <algorithm>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/native/blocks/float_product.hpp"
#include "engine/native/blocks/kquant_product.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/frontend/mel_frontend.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/reference.hpp"

namespace {

using namespace bf::testing;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

bf::fixtures::ParakeetSpec spec_for(const std::string& head, const std::string& style) {
  bf::fixtures::ParakeetSpec s;
  s.head = head;
  s.style = style;
  s.weight_scale = 2.0f;
  if (style == "chunked_limited") {
    s.att_left = 8;
    s.att_right = 1;
  }
  if (style == "chunked_open_left") {  // chunks of one frame, no limit on the chunks before
    s.style = "chunked_limited";
    s.att_left = -1;
    s.att_right = 0;
  }
  if (style == "chunked_no_chunk") {  // no right context: no chunk size, one chunk
    s.style = "chunked_limited";
    s.att_left = 8;
    s.att_right = -1;
  }
  if (style == "regular_window") {  // limited context without chunks: 3 frames back, 1 ahead
    s.style = "regular";
    s.att_left = 3;
    s.att_right = 1;
  }
  return s;
}

// Random weights with a head made sensitive to how frames differ (its encoder-side bias
// cancels the mean frame of a calibration clip) and a blank bias chosen, on the reference
// alone, so that tokens and blanks mix.
bf::fixtures::ParakeetFixture mixed_fixture(const bf::fixtures::ParakeetSpec& s, const std::vector<float>& mel,
                                            int frames, int prompt) {
  auto fx = bf::fixtures::make_parakeet_fixture(s);
  const auto enc = bf::reference::encode(fx, mel, frames, prompt);
  std::vector<double> mean(static_cast<size_t>(enc.width), 0.0);
  for (int t = 0; t < enc.T; ++t)
    for (int c = 0; c < enc.width; ++c) mean[static_cast<size_t>(c)] += enc.at(t, c) / enc.T;
  const bool ctc = s.head == "ctc";
  const std::string head_w = ctc ? "head.ctc.weight" : "joint.enc.weight";
  const std::string head_b = ctc ? "head.ctc.bias" : "joint.enc.bias";
  const std::string out_b = ctc ? "head.ctc.bias" : "joint.out.bias";
  const std::vector<float> w0 = fx.find(head_w)->values;
  const size_t rows = w0.size() / static_cast<size_t>(enc.width);
  const size_t hi = static_cast<size_t>(ctc ? enc.T : 2 * enc.T);
  for (float gain : {2.0f, 4.0f, 8.0f}) {
    std::vector<float> w = w0, b(rows, 0.0f);
    for (size_t r = 0; r < rows; ++r)
      for (int c = 0; c < enc.width; ++c) {
        float& v = w[r * static_cast<size_t>(enc.width) + static_cast<size_t>(c)];
        v *= gain;
        b[r] -= static_cast<float>(v * mean[static_cast<size_t>(c)]);
      }
    fx.set(head_w, w);
    fx.set(head_b, b);
    if (!ctc) {
      // The predictor's say grows with the encoder's, so that emissions change the next step.
      std::vector<float> pw = fx.find("joint.pred.weight")->values;
      for (auto& v : pw) v *= 2.0f;
      fx.set("joint.pred.weight", pw);
    }
    const std::vector<float> ob = fx.find(out_b)->values;
    for (float shift : {4.0f, 3.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f}) {
      std::vector<float> x = ob;
      x[fx.pieces.size()] += shift;
      fx.set(out_b, x);
      const size_t n = bf::reference::decode(fx, enc).size();
      if (n * 4 >= static_cast<size_t>(enc.T) && n <= hi) return fx;
    }
    fx.set(out_b, ob);
  }
  ADD_FAILURE() << "no calibration mixes tokens and blanks";
  return fx;
}

std::vector<float> features(const ParakeetModel& m, const std::vector<float>& pcm, int& frames) {
  std::vector<float> mel;
  int nm = 0;
  EXPECT_FALSE(m.mel->compute(pcm.data(), pcm.size(), mel, nm, frames, 1));
  return mel;
}

struct Outcome {
  std::vector<int> ids;
  std::vector<int64_t> starts, ends;
  std::string text;
};

Outcome from_session(transcribe_session* s) {
  Outcome o;
  for (int i = 0; i < transcribe_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(s, i, &t), 0);
    o.ids.push_back(t.id);
    o.starts.push_back(t.start_ms);
    o.ends.push_back(t.end_ms);
  }
  o.text = transcribe_full_text(s);
  return o;
}

Outcome from_reference(const bf::fixtures::ParakeetFixture& fx, const std::vector<bf::reference::Emission>& em) {
  Outcome o;
  std::string raw;
  for (const auto& e : em) {
    o.ids.push_back(e.token);
    o.starts.push_back(std::llround(80.0 * e.frame));
    o.ends.push_back(std::llround(80.0 * (e.frame + e.duration)));
  }
  for (const auto& e : em) {
    std::string p = fx.pieces[static_cast<size_t>(e.token)];
    if (e.token == 0 || p == "<en-US>") continue;  // control token and language tag are filtered
    size_t pos;
    while ((pos = p.find("\xE2\x96\x81")) != std::string::npos) p.replace(pos, 3, " ");
    raw += p;
  }
  size_t a = raw.find_first_not_of(' ');
  o.text = a == std::string::npos ? "" : raw.substr(a);
  return o;
}

// Drops the tokens the result filters (the control token 0 and the language tag 10).
Outcome filtered(Outcome o) {
  Outcome f;
  for (size_t i = 0; i < o.ids.size(); ++i) {
    if (o.ids[i] == 0 || o.ids[i] == 10) continue;
    f.ids.push_back(o.ids[i]);
    f.starts.push_back(o.starts[i]);
    f.ends.push_back(o.ends[i]);
  }
  f.text = o.text;
  return f;
}

struct Clip {
  const char* name;
  std::vector<float> pcm;
};

std::vector<Clip> clips() {
  return {{"synthetic_short", synthetic_clip(11200, 1)},
          {"synthetic_long", synthetic_clip(25600, 2)},
          {"speech", speech_clip(48000)}};
}

struct Variant {
  std::string head, style;
  bool prompt;
  bool speaker_kernels = false;
  // Heads of 16 values and 64 subsampling channels: the CPU's own attention steps and F32
  // products take them.
  bool wide_heads = false;
};

std::string name_of(const Variant& v) {
  return v.head + "_" + v.style + (v.prompt ? "_prompt" : "") + (v.speaker_kernels ? "_spk" : "") +
         (v.wide_heads ? "_wide" : "");
}

void PrintTo(const Variant& v, std::ostream* os) { *os << name_of(v); }

class ParakeetOfflineVsReference : public ::testing::TestWithParam<Variant> {};

// The engine's encoder output stays within float rounding of the double reference, and the
// decoded tokens, their times and the text are the reference's.
TEST_P(ParakeetOfflineVsReference, TokensTimesAndTextMatch) {
  const auto [head, style, prompt, speaker_kernels, wide_heads] = GetParam();
  auto spec = spec_for(head, style);
  if (wide_heads) {
    spec.d_model = 64;
    spec.d_ff = 128;
    spec.sub_channels = 64;
  }
  if (prompt) spec.num_prompts = 4;
  if (speaker_kernels) {
    spec.spk_layers = {0};
    spec.add_bg_spk = true;
  }
  // Features do not depend on the weights: a first model gives the calibration clip's.
  ModelPtr probe = load_fixture(bf::fixtures::make_parakeet_fixture(spec), head + "_probe");
  ASSERT_NE(probe, nullptr);
  int calib_frames = 0;
  auto calib = features(*static_cast<ParakeetModel*>(probe.get()), synthetic_clip(25600, 2), calib_frames);
  auto fx = mixed_fixture(spec, calib, calib_frames, prompt ? 1 : -1);
  ModelPtr model = load_fixture(fx, head + "_" + style);
  ASSERT_NE(model, nullptr);
  SessionPtr session = new_session(model.get());
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  int total_tokens = 0;
  for (const Clip& c : clips()) {
    ASSERT_FALSE(c.pcm.empty()) << c.name;
    auto rp = run_params();
    if (prompt) rp.language = "de-DE";  // prompt id 1
    ASSERT_EQ(transcribe_run(session.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), &rp), 0) << c.name;
    int frames = 0;
    auto mel = features(pm, c.pcm, frames);
    auto ref_enc = bf::reference::encode(fx, mel, frames, prompt ? 1 : -1);
    const auto enc = static_cast<ParakeetSession*>(session.get())->encoder_frames();
    ASSERT_EQ(enc.size(), ref_enc.data.size()) << c.name;
    double max_diff = 0;
    for (size_t i = 0; i < ref_enc.data.size(); ++i) max_diff = std::max(max_diff, std::abs(enc[i] - ref_enc.data[i]));
    EXPECT_LT(max_diff, 2e-3) << c.name;
    auto got = from_session(session.get());
    auto want = filtered(from_reference(fx, bf::reference::decode(fx, ref_enc)));
    EXPECT_EQ(got.ids, want.ids) << c.name;
    EXPECT_EQ(got.starts, want.starts) << c.name;
    EXPECT_EQ(got.ends, want.ends) << c.name;
    EXPECT_EQ(got.text, want.text) << c.name;
    total_tokens += static_cast<int>(got.ids.size());
  }
  EXPECT_GT(total_tokens, 3);

  // The subsampling stack in slices of a few frames (the first and last slices shorter than
  // the reach of the stack) gives the same encoder frames.
  auto& ps = *static_cast<ParakeetSession*>(session.get());
  for (int slice : {1, 3, 7}) {
    ps.pre_encode_slice = slice;
    const Clip c = clips()[1];
    auto rp = run_params();
    if (prompt) rp.language = "de-DE";
    ASSERT_EQ(transcribe_run(session.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), &rp), 0) << slice;
    int frames = 0;
    const auto mel = features(pm, c.pcm, frames);
    auto ref_enc = bf::reference::encode(fx, mel, frames, prompt ? 1 : -1);
    const auto enc = ps.encoder_frames();
    ASSERT_EQ(enc.size(), ref_enc.data.size()) << slice;
    double max_diff = 0;
    for (size_t i = 0; i < ref_enc.data.size(); ++i) max_diff = std::max(max_diff, std::abs(enc[i] - ref_enc.data[i]));
    EXPECT_LT(max_diff, 2e-3) << "slices of " << slice;
  }
}

// A Q8_0 model: on the CPU its F16 pointwise kernels are held as Q8_0 matrices too, and the
// products quantise their inputs. On this small model the products' input rounding alone
// gives about 14 % (RMS) against the reference computed from the stored values, with the
// pointwise kernels in F32 or in Q8_0 alike; a wrong layout of the converted kernels gives
// errors of the order of the output itself.
TEST(ParakeetQuantised, Q8_0EncoderStaysCloseToTheReference) {
  auto spec = spec_for("ctc", "regular");
  spec.matrix_type = GGML_TYPE_Q8_0;
  auto fx = bf::fixtures::make_parakeet_fixture(spec);
  ASSERT_EQ(fx.find("enc.blocks.0.conv.pointwise1.weight")->type, GGML_TYPE_F16);
  ModelPtr model = load_fixture(fx, "q8_0");
  ASSERT_NE(model, nullptr);
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  EXPECT_EQ(pm.w.layers[0].pw1_w->type, GGML_TYPE_Q8_0);
  // The layers' product weights are held in the kernel's layout (a wrong one gives errors of
  // the order of the output, as above): VNNI's, or on AVX2 the one of the form their inputs
  // take, unsigned bytes for the SiLU the feed-forward's second products read. The positional
  // projection, which ggml's own product reads, stays plain.
  for (const auto& L : pm.w.layers) {
    for (const ggml_tensor* t : {L.ff1_w1, L.q_w, L.k_w, L.v_w, L.out_w, L.pw1_w, L.pw2_w, L.ff2_w1})
      EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(false)) << t->name;
    for (const ggml_tensor* t : {L.ff1_w2, L.ff2_w2}) EXPECT_EQ(transcribe::q8_0_layout(t), held_layout(true)) << t->name;
    EXPECT_FALSE(transcribe::q8_0_is_regrouped(L.pos_w));
  }
  // The depthwise kernels and the subsampling stack, stored F16, are held F32 on the CPU.
  EXPECT_EQ(pm.w.layers[0].dw_w->type, GGML_TYPE_F32);
  EXPECT_EQ(pm.w.pre.conv0_w->type, GGML_TYPE_F32);
  EXPECT_EQ(pm.w.pre.conv3_w->type, GGML_TYPE_F32);
  SessionPtr session = new_session(model.get());
  const Clip c = clips()[1];
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(session.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), &rp), 0);
  int frames = 0;
  const auto mel = features(pm, c.pcm, frames);
  auto ref = bf::reference::encode(fx, mel, frames);
  const auto enc = static_cast<ParakeetSession*>(session.get())->encoder_frames();
  ASSERT_EQ(enc.size(), ref.data.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < ref.data.size(); ++i) {
    num += (enc[i] - ref.data[i]) * (enc[i] - ref.data[i]);
    den += ref.data[i] * ref.data[i];
  }
  EXPECT_LT(std::sqrt(num / den), 0.2);
}

// K-quant models (matrices wide enough for 256-value blocks): where our own K-quant product
// runs, the layers' product weights stay in the plain buffer in the file's blocks, which it
// reads, instead of going to ggml's repacking one. Its only rounding is the activations' to 8
// bits, as with Q8_0 above; a wrong unpacking of a block gives errors of the order of the
// output.
TEST(ParakeetQuantised, KQuantEncodersStayCloseToTheReference) {
  for (ggml_type type : {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
    auto spec = spec_for("ctc", "regular");
    spec.d_model = 256;
    spec.d_ff = 512;
    spec.matrix_type = type;
    auto fx = bf::fixtures::make_parakeet_fixture(spec);
    ASSERT_EQ(fx.find("enc.blocks.0.ff1.linear1.weight")->type, type);
    ModelPtr model = load_fixture(fx, ggml_type_name(type));
    ASSERT_NE(model, nullptr) << ggml_type_name(type);
    const auto& pm = *static_cast<ParakeetModel*>(model.get());
    if (transcribe::kquant_product_available())
      for (const auto& L : pm.w.layers)
        for (const ggml_tensor* t : {L.ff1_w1, L.ff1_w2, L.q_w, L.k_w, L.v_w, L.out_w, L.ff2_w1, L.ff2_w2}) {
          EXPECT_EQ(t->type, type) << t->name;
          EXPECT_STREQ(transcribe::weight_buffer_name(t), "CPU") << t->name;
        }
    SessionPtr session = new_session(model.get());
    const Clip c = clips()[1];
    auto rp = run_params();
    ASSERT_EQ(transcribe_run(session.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), &rp), 0);
    int frames = 0;
    const auto mel = features(pm, c.pcm, frames);
    auto ref = bf::reference::encode(fx, mel, frames);
    const auto enc = static_cast<ParakeetSession*>(session.get())->encoder_frames();
    ASSERT_EQ(enc.size(), ref.data.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < ref.data.size(); ++i) {
      num += (enc[i] - ref.data[i]) * (enc[i] - ref.data[i]);
      den += ref.data[i] * ref.data[i];
    }
    EXPECT_LT(std::sqrt(num / den), 0.2) << ggml_type_name(type);
  }
}

// An F16 model: where the CPU's own float product runs, the pointwise kernels stay F16 (it
// widens them exactly, as holding them F32 would), elsewhere they are held F32. The encoder
// output stays within a few thousandths of the reference computed from the stored values (an
// F16 model rounds elsewhere in the graph too: about 3e-3 on ggml's products alone); a wrong
// layout of the kernels gives errors of the order of the output.
TEST(ParakeetHalf, F16EncoderStaysCloseToTheReference) {
  auto spec = spec_for("ctc", "regular");
  spec.matrix_type = GGML_TYPE_F16;
  auto fx = bf::fixtures::make_parakeet_fixture(spec);
  ASSERT_EQ(fx.find("enc.blocks.0.conv.pointwise1.weight")->type, GGML_TYPE_F16);
  ModelPtr model = load_fixture(fx, "f16");
  ASSERT_NE(model, nullptr);
  const auto& pm = *static_cast<ParakeetModel*>(model.get());
  const ggml_type pointwise = transcribe::float_product_available() ? GGML_TYPE_F16 : GGML_TYPE_F32;
  EXPECT_EQ(pm.w.layers[0].pw1_w->type, pointwise);
  EXPECT_EQ(pm.w.layers[0].pw2_w->type, pointwise);
  EXPECT_EQ(pm.w.layers[0].ff1_w1->type, GGML_TYPE_F16);
  SessionPtr session = new_session(model.get());
  for (const Clip& c : clips()) {
    auto rp = run_params();
    ASSERT_EQ(transcribe_run(session.get(), c.pcm.data(), static_cast<int32_t>(c.pcm.size()), &rp), 0) << c.name;
    int frames = 0;
    const auto mel = features(pm, c.pcm, frames);
    auto ref = bf::reference::encode(fx, mel, frames);
    const auto enc = static_cast<ParakeetSession*>(session.get())->encoder_frames();
    ASSERT_EQ(enc.size(), ref.data.size()) << c.name;
    double max_diff = 0;
    for (size_t i = 0; i < ref.data.size(); ++i) max_diff = std::max(max_diff, std::abs(enc[i] - ref.data[i]));
    EXPECT_LT(max_diff, 5e-3) << c.name;
  }
}

// The heads' weights are read to host floats at load, and their backend copies are freed;
// the decoding itself is checked against the reference above.
// A session keeps every layer's projection of the positions of its short runs; a run no longer
// than them reads its own from their middle. Whatever the order of the lengths (the first
// projection, a shorter run, a longer one that widens them, one past their allowance, one of a
// single frame), each run gives what projecting its own positions gives, bit for bit: through
// ggml's attention (heads of 8) and our own (heads of 16), from F32 and Q8_0 weights. A
// window of limited context reads other positions, so it keeps none.
TEST(ParakeetRunPositions, RunsReadingKeptPositionsMatchRunsProjectingTheirOwn) {
  struct Case {
    std::string style;
    ggml_type type;
    int heads;
  };
  const Case cases[] = {{"regular", GGML_TYPE_F32, 4},         {"regular", GGML_TYPE_F32, 2},
                        {"regular", GGML_TYPE_Q8_0, 2},        {"regular", GGML_TYPE_Q8_0, 4},
                        {"chunked_limited", GGML_TYPE_F32, 2}, {"regular_window", GGML_TYPE_F32, 2}};
  // Samples (16 kHz, 12.5 encoder frames a second), and the projections made after each run.
  const int lengths[] = {19200, 8000, 25600, 48000, 640, 16000};
  const int fills[] = {1, 1, 2, 2, 2, 2};
  const auto pcm = synthetic_clip(48000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style + " " + ggml_type_name(c.type) + " " + std::to_string(c.heads) + " heads");
    auto spec = spec_for("tdt", c.style);
    spec.matrix_type = c.type;
    spec.n_heads = c.heads;
    ModelPtr model = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "positions");
    ASSERT_NE(model, nullptr);
    SessionPtr kept = new_session(model.get()), own = new_session(model.get());
    auto& ks = *static_cast<ParakeetSession*>(kept.get());
    static_cast<ParakeetSession*>(own.get())->pos_memo = false;
    // Room for the positions of 24 frames: the 2.4 s run is past it.
    ks.run_positions_bytes = static_cast<size_t>(spec.n_layers) * spec.d_model * sizeof(float) * (2 * 24 - 1);
    const bool keeps = c.style != "regular_window";
    for (size_t i = 0; i < std::size(lengths); ++i) {
      SCOPED_TRACE(lengths[i]);
      auto rp = run_params();
      ASSERT_EQ(transcribe_run(kept.get(), pcm.data(), lengths[i], &rp), 0);
      ASSERT_EQ(transcribe_run(own.get(), pcm.data(), lengths[i], &rp), 0);
      EXPECT_EQ(ks.run_positions_fills, keeps ? fills[i] : 0);
      const auto a = ks.encoder_frames(), b = static_cast<ParakeetSession*>(own.get())->encoder_frames();
      ASSERT_FALSE(a.empty());
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
      const Outcome x = from_session(kept.get()), y = from_session(own.get());
      EXPECT_EQ(x.ids, y.ids);
      EXPECT_EQ(x.starts, y.starts);
    }
    EXPECT_EQ(ks.run_positions_frames, keeps ? 24 : 0);
    // Our own attention keeps them as it reads them.
    EXPECT_EQ(ks.run_positions_laid_out, keeps && (spec.d_model / c.heads) % 16 == 0);
  }
}

TEST(ParakeetLoad, DecoderHeadsLeaveNoBackendCopy) {
  for (const char* head : {"tdt", "ctc"}) {
    SCOPED_TRACE(head);
    ModelPtr model = load_fixture(bf::fixtures::make_parakeet_fixture(spec_for(head, "regular")), head);
    ASSERT_NE(model, nullptr);
    const auto& pm = *static_cast<ParakeetModel*>(model.get());
    EXPECT_EQ(pm.weights.read_once, nullptr);
    std::vector<const ggml_tensor*> heads = {pm.w.ctc_w, pm.w.pred_embed, pm.w.joint_enc_w, pm.w.joint_out_b};
    for (const auto& l : pm.w.lstm) heads.push_back(l.wx);
    int seen = 0;
    for (const ggml_tensor* t : heads) {
      if (t == nullptr) continue;
      ++seen;
      EXPECT_EQ(t->buffer, nullptr) << t->name;
      EXPECT_EQ(t->data, nullptr) << t->name;
    }
    EXPECT_GE(seen, 1);
    const auto& d = pm.decoder;
    EXPECT_TRUE(std::string(head) == "ctc" ? d.ctc_w.shaped(d.N, d.d_enc) : d.out_w.shaped(d.Nj, d.J));
    // The encoder's weights stay on the backend.
    EXPECT_NE(pm.w.layers[0].q_w->buffer, nullptr);
  }
}

// A deep model over a minute and a half: the attention runs per band of query rows (its
// arithmetic is checked against the reference in the conformer block's tests) and the
// graph of every layer's bands must still fit.
TEST(ParakeetLongAudio, DeepModelRunsOverNinetySeconds) {
  auto spec = spec_for("ctc", "regular");
  spec.n_layers = 24;
  ModelPtr model = load_fixture(bf::fixtures::make_parakeet_fixture(spec), "deep");
  ASSERT_NE(model, nullptr);
  SessionPtr session = new_session(model.get());
  const auto pcm = synthetic_clip(16000 * 90, 3);
  auto rp = run_params();
  ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &rp), 0);
  const auto enc = static_cast<ParakeetSession*>(session.get())->encoder_frames();
  const size_t d = static_cast<size_t>(spec.d_model);
  ASSERT_GE(enc.size(), 1024 * d);
  EXPECT_EQ(enc.size() % d, 0u);
  EXPECT_TRUE(std::all_of(enc.begin(), enc.end(), [](float v) { return std::isfinite(v); }));
}

INSTANTIATE_TEST_SUITE_P(Heads, ParakeetOfflineVsReference,
                         ::testing::Values(Variant{"ctc", "regular", false}, Variant{"tdt", "regular", false},
                                           Variant{"rnnt", "regular", false}, Variant{"rnnt", "chunked_limited", false},
                                           Variant{"tdt", "chunked_limited", true}, Variant{"ctc", "regular", true},
                                           Variant{"tdt", "regular_window", false},
                                           Variant{"rnnt", "regular", false, true},
                                           Variant{"ctc", "chunked_open_left", false},
                                           Variant{"ctc", "chunked_no_chunk", false},
                                           Variant{"tdt", "regular", false, false, true},
                                           Variant{"ctc", "regular", true, false, true},
                                           Variant{"tdt", "chunked_limited", false, false, true}),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
