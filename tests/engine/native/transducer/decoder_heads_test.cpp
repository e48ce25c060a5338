#include <cmath>
#include <cstring>

#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/native/transducer/decoder_heads.hpp"
#include "engine/native/transducer/fixture_ctx.hpp"
#include "engine/native/transducer/log_capture.hpp"
#include "engine/native/transducer/parakeet_weights.hpp"
#include "engine/native/transducer/reference.hpp"

namespace {

using namespace transcribe::parakeet;

// A transducer whose logits are the encoder frame itself (identity joint, predictor muted),
// so each frame's values pick the token and the duration.
ParakeetDecoder identity_joint(HeadKind kind, int V, std::vector<int32_t> durations, int max_symbols) {
  ParakeetDecoder d;
  d.kind = kind;
  d.P = 2;
  d.V = V;
  d.embed.assign(static_cast<size_t>(V * 2), 0.5f);
  d.layers.resize(1);
  d.layers[0].wx = HeadMatrix::from_f32(8, 2, std::vector<float>(16, 0.1f));
  d.layers[0].wh = HeadMatrix::from_f32(8, 2, std::vector<float>(16, 0.1f));
  d.layers[0].bias.assign(8, 0.0f);
  EXPECT_TRUE(pack_transducer(d));
  d.Nj = V + static_cast<int>(kind == HeadKind::tdt ? durations.size() : 0);
  d.J = d.Nj;
  d.d_enc = d.Nj;
  d.activation = "relu";
  std::vector<float> enc_w(static_cast<size_t>(d.J * d.d_enc), 0.0f), out_w(static_cast<size_t>(d.Nj * d.J), 0.0f);
  for (int i = 0; i < d.J; ++i) {
    enc_w[static_cast<size_t>(i * d.d_enc + i)] = 1.0f;
    out_w[static_cast<size_t>(i * d.J + i)] = 1.0f;
  }
  d.enc_w = HeadMatrix::from_f32(d.J, d.d_enc, std::move(enc_w));
  d.out_w = HeadMatrix::from_f32(d.Nj, d.J, std::move(out_w));
  d.enc_b.assign(static_cast<size_t>(d.J), 0.0f);
  d.pred_w = HeadMatrix::from_f32(d.J, d.P, std::vector<float>(static_cast<size_t>(d.J * d.P), 0.0f));
  d.pred_b.assign(static_cast<size_t>(d.J), 0.0f);
  d.out_b.assign(static_cast<size_t>(d.Nj), 0.0f);
  d.durations = std::move(durations);
  d.max_symbols = max_symbols;
  d.blank = V - 1;
  return d;
}

// One frame per entry: the winning token and (for TDT) the winning duration index.
std::vector<float> frames_of(const ParakeetDecoder& d, const std::vector<std::pair<int, int>>& picks) {
  std::vector<float> enc;
  for (auto [tok, dur] : picks) {
    std::vector<float> f(static_cast<size_t>(d.d_enc), 0.0f);
    f[static_cast<size_t>(tok)] = 5.0f;
    if (d.kind == HeadKind::tdt) f[static_cast<size_t>(d.V + dur)] = 5.0f;
    enc.insert(enc.end(), f.begin(), f.end());
  }
  return enc;
}

TEST(ParakeetDecoderHeads, TdtDurationZeroHonoursThePerFrameLimit) {
  auto dec = identity_joint(HeadKind::tdt, 5, {0, 1, 2, 3, 4}, 10);
  bf::testing::PlogCapture log;
  // Token 2 with duration 0 repeats until the limit moves the frame; then a blank.
  auto enc = frames_of(dec, {{2, 0}, {4, 1}});
  std::vector<TokenEmission> out;
  ASSERT_EQ(decode_tdt(dec, enc.data(), 2, dec.d_enc, 1, out), 0);
  ASSERT_EQ(out.size(), 10u);
  for (const auto& e : out) {
    EXPECT_EQ(e.token, 2);
    EXPECT_EQ(e.frame, 0);
    EXPECT_EQ(e.duration, 0);
  }
  // A blank with duration 0 holds frame 0 for the same ten steps, then token 3 at frame 1.
  enc = frames_of(dec, {{4, 0}, {3, 1}});
  out.clear();
  log.clear();
  ASSERT_EQ(decode_tdt(dec, enc.data(), 2, dec.d_enc, 1, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].token, 3);
  EXPECT_EQ(out[0].frame, 1);
  ASSERT_EQ(log.at(transcribe::log_debug).size(), 1u);
  EXPECT_EQ(log.at(transcribe::log_debug)[0].rfind("decoder: 11 iters, 1 tokens, T_enc=2", 0), 0u) << log.at(transcribe::log_debug)[0];
}

TEST(ParakeetDecoderHeads, TdtDurationsSkipFramesAndASingleDurationIsNotRead) {
  auto dec = identity_joint(HeadKind::tdt, 5, {0, 1, 2, 3, 4}, 10);
  // Token 1 lasting 2 frames skips frame 1; the following token starts at frame 2.
  auto enc = frames_of(dec, {{1, 2}, {0, 1}, {3, 1}, {4, 1}});
  std::vector<TokenEmission> out = {{7, 0.5f, 99, 1}};  // kept: decoders append
  ASSERT_EQ(decode_tdt(dec, enc.data(), 4, dec.d_enc, 2, out), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].token, 7);
  EXPECT_EQ(out[1].token, 1);
  EXPECT_EQ(out[1].frame, 0);
  EXPECT_EQ(out[1].duration, 2);
  EXPECT_EQ(out[2].token, 3);
  EXPECT_EQ(out[2].frame, 2);

  auto one = identity_joint(HeadKind::tdt, 5, {1}, 10);
  enc = frames_of(one, {{1, 0}, {2, 0}});
  out.clear();
  ASSERT_EQ(decode_tdt(one, enc.data(), 2, one.d_enc, 1, out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].frame, 1);
  EXPECT_EQ(out[1].duration, 1);
}

TEST(ParakeetDecoderHeads, CtcCollapsesRepeatsBetweenBlanks) {
  ParakeetDecoder d;
  d.kind = HeadKind::ctc;
  d.N = 3;
  d.blank = 2;
  d.d_enc = 3;
  d.ctc_w = HeadMatrix::from_f32(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  d.ctc_b = {0, 0, 0};
  struct Case {
    std::vector<int> best;
    std::vector<int> tokens, frames;
  };
  for (const Case& c : {Case{{0, 0, 2, 0}, {0, 0}, {0, 3}}, Case{{0, 0, 0}, {0}, {0}}, Case{{1, 0, 2, 2}, {1, 0}, {0, 1}}}) {
    std::vector<float> enc;
    for (int k : c.best)
      for (int i = 0; i < 3; ++i) enc.push_back(i == k ? 4.0f : 0.0f);
    std::vector<TokenEmission> out;
    ASSERT_EQ(decode_ctc(d, enc.data(), static_cast<int>(c.best.size()), 3, out), 0);
    ASSERT_EQ(out.size(), c.tokens.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].token, c.tokens[i]);
      EXPECT_EQ(out[i].frame, c.frames[i]);
      EXPECT_NEAR(out[i].confidence, std::exp(4.0) / (std::exp(4.0) + 2.0), 1e-5);
    }
  }
}

TEST(ParakeetDecoderHeads, BadInputsAndWidthMismatch) {
  auto tdt = identity_joint(HeadKind::tdt, 5, {0, 1}, 10);
  auto rnnt = identity_joint(HeadKind::rnnt, 5, {}, 10);
  std::vector<float> enc(static_cast<size_t>(tdt.d_enc * 2), 0.0f);
  std::vector<TokenEmission> out;
  bf::testing::PlogCapture log;
  EXPECT_EQ(decode_tdt(tdt, nullptr, 2, tdt.d_enc, 1, out), 1);
  EXPECT_EQ(decode_tdt(tdt, enc.data(), 0, tdt.d_enc, 1, out), 1);
  EXPECT_EQ(decode_tdt(tdt, enc.data(), 2, tdt.d_enc + 1, 1, out), 1);
  EXPECT_EQ(decode_rnnt(rnnt, enc.data(), 2, 9, 1, out), 1);
  LstmState st;
  int32_t last = -1;
  EXPECT_EQ(decode_rnnt_stream(tdt, enc.data(), 2, tdt.d_enc, st, last, 0, 1, out), 2);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.errors(), (std::vector<std::string>{
                              "parakeet decoder: enc d_model mismatch (got 8, expected 7)",
                              "parakeet decoder (rnnt): enc d_model mismatch (got 9, expected 5)",
                              "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's "
                              "head is not RNN-T"}));
}

TEST(ParakeetDecoderHeads, RnntStreamResetsAMisshapenState) {
  auto dec = identity_joint(HeadKind::rnnt, 5, {}, 10);
  auto enc = frames_of(dec, {{1, 0}, {4, 0}});
  LstmState st;
  st.h.assign(3, std::vector<float>(7, 1.0f));
  st.c = st.h;
  int32_t last = 3;
  std::vector<TokenEmission> out;
  ASSERT_EQ(decode_rnnt_stream(dec, enc.data(), 2, dec.d_enc, st, last, 40, 1, out), 0);
  EXPECT_TRUE(st.shaped(1, 2));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].frame, 40);
  EXPECT_EQ(last, 1);
}

ParakeetHparams hparams_of(const bf::fixtures::ParakeetFixture& fx, const bf::fixtures::ParakeetSpec& s) {
  gguf_context* g = gguf_init_empty();
  bf::fixtures::write_parakeet_keys(g, s, fx.pieces);
  ParakeetHparams hp;
  EXPECT_EQ(read_hparams(g, hp), 0);
  gguf_free(g);
  return hp;
}

ParakeetDecoder prepared(const bf::fixtures::ParakeetFixture& fx, const bf::fixtures::ParakeetSpec& s, bool q8_0 = false,
                         std::size_t max_table_bytes = kTokenTableMaxBytes, bool table_later = false) {
  ParakeetHparams hp = hparams_of(fx, s);
  bf::testing::FixtureContext ctx(fx, {}, {}, q8_0);
  ParakeetWeights w;
  EXPECT_EQ(bind_weights(ctx.get(), hp, w), 0);
  ParakeetDecoder dec;
  EXPECT_EQ(prepare_decoder_heads(hp, w, dec, max_table_bytes, table_later), 0);
  dec.wait_for_table();  // before the decoder moves
  return dec;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_bits(const HeadMatrix& a, const HeadMatrix& b) {
  return a.rows == b.rows && a.cols == b.cols && same_bits(a.f32, b.f32) && same_bits(a.q8, b.q8) &&
         same_bits(a.scales, b.scales);
}

// The predictor made on another thread at load is the one made in place, bit for bit.
TEST(ParakeetDecoderHeads, APredictorMadeLaterIsTheSame) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    bf::fixtures::ParakeetSpec s;
    s.head = "tdt";
    s.seed = 5;
    s.pred_layers = 2;
    s.pred_hidden = 96;
    s.matrix_type = type;
    auto fx = bf::fixtures::make_parakeet_fixture(s);
    const bool q8 = type == GGML_TYPE_Q8_0;
    ParakeetDecoder now = prepared(fx, s, q8, kTokenTableMaxBytes, false);
    ParakeetDecoder later = prepared(fx, s, q8, kTokenTableMaxBytes, true);
    ASSERT_FALSE(now.token_gates.empty());
    EXPECT_TRUE(same_bits(now.token_gates, later.token_gates));
    ASSERT_EQ(now.lstm_layers(), 2);
    ASSERT_EQ(later.lstm_layers(), 2);
    for (size_t l = 0; l < now.cells.size(); ++l) {
      EXPECT_TRUE(same_bits(now.cells[l].w, later.cells[l].w)) << l;
      EXPECT_TRUE(same_bits(now.cells[l].bias, later.cells[l].bias)) << l;
    }
  }
}

// A head tensor that cannot be read refuses the heads with one message: that of the first
// such tensor in the order the heads are read, although they are copied on several threads.
TEST(ParakeetDecoderHeads, AnUnreadableTensorIsRefusedWithTheFirstOnesMessage) {
  bf::fixtures::ParakeetSpec s;
  s.head = "tdt";
  s.pred_layers = 2;
  s.pred_hidden = 96;
  s.joint_hidden = 64;
  s.matrix_type = GGML_TYPE_Q8_0;
  auto fx = bf::fixtures::make_parakeet_fixture(s);
  ParakeetHparams hp = hparams_of(fx, s);
  ASSERT_FALSE(testing::Test::HasFailure());
  using Pick = ggml_tensor* (*)(ParakeetWeights&);
  const Pick embed = [](ParakeetWeights& w) { return w.pred_embed; };
  const Pick wh1 = [](ParakeetWeights& w) { return w.lstm[1].wh; };
  const Pick bias0 = [](ParakeetWeights& w) { return w.lstm[0].bias; };
  const Pick enc_w = [](ParakeetWeights& w) { return w.joint_enc_w; };
  const Pick out_w = [](ParakeetWeights& w) { return w.joint_out_w; };
  // The damaged tensors, the first of them in reading order first.
  const std::vector<std::vector<Pick>> cases = {{enc_w}, {wh1, enc_w}, {bias0, out_w}, {embed, wh1}, {out_w}};
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    bf::testing::FixtureContext ctx(fx, {}, {}, true);
    ParakeetWeights w;
    ASSERT_EQ(bind_weights(ctx.get(), hp, w), 0);
    for (Pick pick : cases[c]) pick(w)->data = nullptr;
    bf::testing::PlogCapture log;
    ParakeetDecoder dec;
    EXPECT_EQ(prepare_decoder_heads(hp, w, dec, kTokenTableMaxBytes, true), 4);
    dec.wait_for_table();
    EXPECT_EQ(log.errors(), std::vector<std::string>{"parakeet decoder: tensor \"" +
                                                     std::string(ggml_get_name(cases[c][0](w))) + "\" has 0 bytes"});
  }
}

// Random heads over random encoder frames: the same tokens, frames and durations as the
// double-precision reference, confidences within float rounding. The first seed's predictor
// is wide enough for its products to be shared among the threads; the second seed's widths
// are no multiple of the products' row and lane blocks; the third's matrices are Q8_0, held
// as their blocks (the reference reads the values they stand for). Each predictor also runs
// without the token table, as a vocabulary too large for one has it.
TEST(ParakeetDecoderHeads, MatchTheReferenceOnRandomWeights) {
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    for (std::uint64_t seed : {3u, 11u, 7u})
    for (bool table : {true, false}) {
      bf::fixtures::ParakeetSpec s;
      s.head = head;
      s.seed = seed;
      s.weight_scale = 3.0f;  // sharp logits, no near ties
      s.pred_layers = 2;
      if (seed == 3u) {
        s.pred_hidden = 72;
      } else if (seed == 11u) {
        s.pred_hidden = 13;
        s.joint_hidden = 19;
      } else {
        s.matrix_type = GGML_TYPE_Q8_0;
        s.pred_hidden = 96;
        s.joint_hidden = 64;
      }
      auto fx = bf::fixtures::make_parakeet_fixture(s);
      // Favour the blank so that emissions and blanks mix.
      const std::string bias = s.head == "ctc" ? "head.ctc.bias" : "joint.out.bias";
      std::vector<float> b = fx.find(bias)->values;
      b[fx.pieces.size()] += s.head == "ctc" ? 2.0f : 6.0f;
      fx.set(bias, b);
      ParakeetDecoder dec = prepared(fx, s, s.matrix_type == GGML_TYPE_Q8_0, table ? kTokenTableMaxBytes : 0);
      if (s.head != "ctc") {
        EXPECT_EQ(dec.token_gates.empty(), !table) << head;
      }
      if (s.matrix_type == GGML_TYPE_Q8_0 && s.head != "ctc") {
        EXPECT_TRUE(dec.cells.back().w.q8_form() && dec.out_w.q8_form() && dec.enc_w.q8_form()) << head;
      }
      const int T = 40, d = s.d_model;
      bf::reference::Frames ref_enc{T, d, {}};
      std::vector<float> enc;
      std::uint64_t z = seed * 7919;
      for (int i = 0; i < T * d; ++i) {
        z = z * 6364136223846793005ull + 1442695040888963407ull;
        float v = static_cast<float>(static_cast<int>(z >> 40) % 2001 - 1000) / 400.0f;
        enc.push_back(v);
        ref_enc.data.push_back(v);
      }
      std::vector<TokenEmission> out;
      int32_t st = std::string(head) == "tdt"    ? decode_tdt(dec, enc.data(), T, d, 2, out)
                   : std::string(head) == "rnnt" ? decode_rnnt(dec, enc.data(), T, d, 2, out)
                                                 : decode_ctc(dec, enc.data(), T, d, out);
      ASSERT_EQ(st, 0);
      auto ref = bf::reference::decode(fx, ref_enc);
      ASSERT_EQ(out.size(), ref.size()) << head << " seed " << seed << " table " << table;
      EXPECT_GT(ref.size(), 3u) << head;
      // Some blanks too (a transducer emits at most ten symbols per frame).
      EXPECT_LT(ref.size(), static_cast<size_t>(std::string(head) == "rnnt" ? 10 * T : T)) << head;
      for (size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(out[i].token, ref[i].token) << head << " #" << i;
        EXPECT_EQ(out[i].frame, ref[i].frame) << head << " #" << i;
        EXPECT_EQ(out[i].duration, ref[i].duration) << head << " #" << i;
        EXPECT_NEAR(out[i].confidence, ref[i].confidence, 1e-4) << head << " #" << i;
      }
    }
  }
}

}  // namespace
