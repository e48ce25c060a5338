#include "tools/multitalker_fixture/multitalker_fixture.hpp"

#include <gguf.h>

namespace bf::fixtures {

MultitalkerFixture make_multitalker_fixture(const ParakeetSpec& asr, SortformerSpec diar) {
  MultitalkerFixture fx;
  diar.num_mels = asr.num_mels;
  diar.normalize = asr.normalize;
  fx.asr = make_parakeet_fixture(asr);
  fx.diar = make_sortformer_fixture(diar);
  return fx;
}

bool write_multitalker_gguf(const MultitalkerFixture& fx, const std::string& path,
                            const std::function<void(gguf_context*)>& edit) {
  std::vector<FixtureTensor> all = fx.asr.tensors;
  for (FixtureTensor t : fx.diar.tensors) {
    t.name = fx.prefix + t.name;
    all.push_back(std::move(t));
  }
  return write_fixture_gguf(all, path, [&](gguf_context* g) {
    // The recogniser's keys last: the architecture and the shared front end are its own.
    write_sortformer_keys(g, fx.diar.spec);
    write_parakeet_keys(g, fx.asr.spec, fx.asr.pieces);
    gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", true);
    if (fx.prefix != "sortformer.") gguf_set_val_str(g, "stt.parakeet.diarizer.tensor_prefix", fx.prefix.c_str());
    if (edit) edit(g);
  });
}

// The encoder: the causal subsampling stack's last taps sample mel frame 8t and band 8j into
// feature j (its first bias lifts the log of digital silence below zero for ReLU); the blocks
// add nothing and end in their layer norm, so a voice's band stands out. The predictor's
// state says which word came last: word w sets channel w of the LSTM output (input and output
// gates open, forget gate shut). The joint's hidden unit per word is the word's band minus a
// threshold minus that memory, and the word's logit follows it against a blank of 1.
MultitalkerFixture rigged_multitalker() {
  ParakeetSpec a;
  a.head = "rnnt";
  a.style = "chunked_limited";
  a.att_left = 8;
  a.att_right = 1;
  a.conv_context_left = a.conv_kernel - 1;
  a.conv_context_right = 0;
  a.sampling_frames_first = 1;
  a.pre_encode_cache_size = 9;
  a.drop_extra_pre_encoded = 2;
  a.normalize = "none";
  a.spk_layers = {0};
  a.pred_hidden = 16;
  a.joint_hidden = 16;
  MultitalkerFixture fx;
  fx.asr = make_parakeet_fixture(a);
  fx.diar = rigged_sortformer();
  ParakeetFixture& f = fx.asr;
  const int C = a.sub_channels, d = a.d_model, P = a.pred_hidden, J = a.joint_hidden;
  int F3 = a.num_mels;
  for (int i = 0; i < 3; ++i) F3 = F3 / 2 + 1;
  const int V = static_cast<int>(f.pieces.size()) + 1;
  auto last_tap = [&](const std::string& name) {
    std::vector<float> w(f.find(name)->values.size(), 0.0f);
    for (int c = 0; c < C; ++c) w[static_cast<size_t>((c * 3 + 2) * 3 + 2)] = 1.0f;
    f.set(name, w);
  };
  auto identity = [&](const std::string& name, int n) {
    std::vector<float> w(static_cast<size_t>(n * n), 0.0f);
    for (int c = 0; c < n; ++c) w[static_cast<size_t>(c * n + c)] = 1.0f;
    f.set(name, w);
  };
  last_tap("enc.pre_encode.conv.0.weight");
  f.fill("enc.pre_encode.conv.0.bias", 6.0f);
  last_tap("enc.pre_encode.conv.2.weight");
  last_tap("enc.pre_encode.conv.5.weight");
  identity("enc.pre_encode.conv.3.weight", C);
  identity("enc.pre_encode.conv.6.weight", C);
  for (const char* b : {"2", "3", "5", "6"}) f.fill(std::string("enc.pre_encode.conv.") + b + ".bias", 0.0f);
  std::vector<float> out(static_cast<size_t>(C * F3 * d), 0.0f);
  for (int j = 0; j < F3; ++j)
    for (int c = 0; c < C; ++c) out[static_cast<size_t>(j * C * F3 + c * F3 + j)] = 1.0f / C;
  f.set("enc.pre_encode.out.weight", out);
  f.fill("enc.pre_encode.out.bias", 0.0f);
  for (int l = 0; l < a.n_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* z : {"ff1.linear2.weight", "ff1.linear2.bias", "ff2.linear2.weight", "ff2.linear2.bias",
                          "attn.linear_out.weight", "attn.linear_out.bias", "conv.pointwise2.weight",
                          "conv.pointwise2.bias"})
      f.fill(p + z, 0.0f);
    f.fill(p + "norm_out.weight", 1.0f);
    f.fill(p + "norm_out.bias", 0.0f);
  }
  f.fill("enc.spk_kernel.0.3.weight", 0.0f);
  f.fill("enc.spk_kernel.0.3.bias", 0.0f);
  const int words[2] = {kRiggedVoiceWord[1], kRiggedVoiceWord[2]};
  const int bands[2] = {1, 3};  // encoder features of bands 8 and 24
  std::vector<float> embed(static_cast<size_t>(P * V), 0.0f);
  for (int k = 0; k < 2; ++k) embed[static_cast<size_t>(words[k] * P + k)] = 3.0f;
  f.set("pred.embed.weight", embed);
  std::vector<float> wx(static_cast<size_t>(4 * P * P), 0.0f), bias(static_cast<size_t>(4 * P), 0.0f);
  for (int j = 0; j < P; ++j) {
    bias[static_cast<size_t>(j)] = 10.0f;           // input gate
    bias[static_cast<size_t>(P + j)] = -10.0f;      // forget gate
    bias[static_cast<size_t>(3 * P + j)] = 10.0f;   // output gate
    wx[static_cast<size_t>((2 * P + j) * P + j)] = 2.0f;  // cell input follows the embedding
  }
  f.set("pred.lstm.0.Wx", wx);
  f.fill("pred.lstm.0.Wh", 0.0f);
  f.set("pred.lstm.0.bias", bias);
  std::vector<float> je(static_cast<size_t>(d * J), 0.0f), jb(static_cast<size_t>(J), 0.0f),
      jp(static_cast<size_t>(P * J), 0.0f), jo(static_cast<size_t>(J * V), 0.0f), ob(static_cast<size_t>(V), -10.0f);
  for (int k = 0; k < 2; ++k) {
    je[static_cast<size_t>(k * d + bands[k])] = 1.0f;
    jb[static_cast<size_t>(k)] = -2.0f;
    jp[static_cast<size_t>(k * P + k)] = -10.0f;
    jo[static_cast<size_t>(words[k] * J + k)] = 3.0f;
    ob[static_cast<size_t>(words[k])] = 0.0f;
  }
  ob[static_cast<size_t>(V - 1)] = 1.0f;
  f.set("joint.enc.weight", je);
  f.set("joint.enc.bias", jb);
  f.set("joint.pred.weight", jp);
  f.fill("joint.pred.bias", 0.0f);
  f.set("joint.out.weight", jo);
  f.set("joint.out.bias", ob);
  return fx;
}

}  // namespace bf::fixtures
