#include "tools/aed_fixture/aed_fixture.hpp"

#include <cmath>

#include <gguf.h>

namespace bf::fixtures {
namespace {

const char* const kSpecials[] = {"<unk>",          "<pad>",          "<|endoftext|>",      "<|startoftranscript|>",
                                 "<|startofcontext|>", "<|emo:undefined|>", "<|pnc|>",       "<|nopnc|>",
                                 "<|itn|>",        "<|noitn|>",      "<|notimestamp|>",    "<|nodiarize|>",
                                 "<|transcribe|>", "<|translate|>",  "<|nospeech|>",       "<|en|>",
                                 "<|de|>",         "<|fr|>"};

std::vector<std::string> aed_pieces() {
  std::vector<std::string> p(std::begin(kSpecials), std::end(kSpecials));
  p.push_back("\xE2\x96\x81");
  const auto w = word_pieces();
  p.insert(p.end(), w.begin() + 1, w.begin() + 10);
  for (const char* extra : {"\xE2\x96\x81" "and", "\xE2\x96\x81" "un", "\xE2\x96\x81" "der", "\xE2\x96\x81" "die", "\xE2\x96\x81" "le"})
    p.push_back(extra);
  return p;
}

}  // namespace

int32_t AedFixture::id(const std::string& piece) const {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == piece) return static_cast<int32_t>(i);
  return -1;
}

AedFixture make_aed_fixture(const AedSpec& s) {
  AedFixture fx;
  fx.spec = s;
  fx.pieces = aed_pieces();
  ParakeetSpec ps;
  ps.head = "ctc";
  ps.n_layers = s.enc_layers;
  ps.d_model = s.enc_d_model;
  ps.n_heads = s.enc_heads;
  ps.d_ff = s.enc_d_ff;
  ps.conv_kernel = s.conv_kernel;
  ps.sub_channels = s.sub_channels;
  ps.num_mels = 128;
  ps.matrix_type = s.matrix_type;
  ps.seed = s.seed;
  ps.weight_scale = s.weight_scale;
  fx.encoder = make_parakeet_fixture(ps);
  for (const auto& t : fx.encoder.tensors)
    if (t.name.rfind("enc.", 0) == 0) fx.tensors.push_back(t);
  const bool cohere = s.family == "cohere_asr";
  Rng rng(s.seed * 7 + 3);
  const int64_t E = s.enc_d_model, D = s.dec_d_model, G = s.dec_d_ff, P = s.max_position;
  const int64_t V = static_cast<int64_t>(fx.pieces.size());
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, int64_t n, float lo, float hi) { fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi); };
  auto norm = [&](const std::string& p) {
    vec(p + ".weight", D, 0.8f, 1.2f);
    vec(p + ".bias", D, -0.1f, 0.1f);
  };
  if (cohere || s.projection) {
    const std::string n = cohere ? "enc_dec_proj" : "enc.proj";
    matrix(n + ".weight", E, D);
    vec(n + ".bias", D, -0.1f, 0.1f);
  }
  fx.add(rng, "dec.embed.token.weight", {D, V}, s.matrix_type, -1.0f, 1.0f);
  fx.add(rng, "dec.embed.pos_enc", {D, P}, GGML_TYPE_F32, -0.5f, 0.5f);
  norm("dec.embed.norm");
  for (int i = 0; i < s.dec_layers; ++i) {
    const std::string b = (cohere ? "dec.blocks." : "dec.layer.") + std::to_string(i) + ".";
    auto attn = [&](const std::string& p) {
      for (const char* part : {"q", "k", "v", cohere ? "out" : "o"}) {
        matrix(p + part + ".weight", D, D);
        vec(p + part + ".bias", D, -0.1f, 0.1f);
      }
    };
    norm(b + (cohere ? "norm_self" : "norm1"));
    attn(b + "self_attn.");
    norm(b + (cohere ? "norm_cross" : "norm2"));
    attn(b + "cross_attn.");
    norm(b + (cohere ? "norm_ff" : "norm3"));
    matrix(b + (cohere ? "ff.dense_in.weight" : "ffn.up.weight"), D, G);
    vec(b + (cohere ? "ff.dense_in.bias" : "ffn.up.bias"), G, -0.1f, 0.1f);
    matrix(b + (cohere ? "ff.dense_out.weight" : "ffn.down.weight"), G, D);
    vec(b + (cohere ? "ff.dense_out.bias" : "ffn.down.bias"), D, -0.1f, 0.1f);
  }
  if (cohere) {
    norm("dec.final_norm");
    vec("head.bias", V, -0.5f, 0.5f);
  } else {
    norm("dec.norm");
    matrix("dec.head.weight", D, V);
    vec("dec.head.bias", V, -0.5f, 0.5f);
  }
  return fx;
}

bool write_aed_gguf(const AedFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit) {
  const AedSpec& s = fx.spec;
  const bool cohere = s.family == "cohere_asr";
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    const std::string f = cohere ? "stt.cohere." : "stt.canary.";
    auto u32 = [&](const std::string& k, int v) { gguf_set_val_u32(g, k.c_str(), static_cast<uint32_t>(v)); };
    gguf_set_val_str(g, "general.architecture", s.family.c_str());
    if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
    u32(f + "encoder.n_layers", s.enc_layers);
    u32(f + "encoder.d_model", s.enc_d_model);
    u32(f + "encoder.n_heads", s.enc_heads);
    u32(f + "encoder.d_ff", s.enc_d_ff);
    u32(f + "encoder.conv_kernel", s.conv_kernel);
    u32(f + "encoder.subsampling_factor", 8);
    u32(f + "encoder.subsampling_channels", s.sub_channels);
    u32(f + "encoder.pos_emb_max_len", s.pos_emb_max_len);
    gguf_set_val_bool(g, (f + "encoder.use_bias").c_str(), true);
    u32(f + "decoder.n_layers", s.dec_layers);
    gguf_set_val_str(g, (f + "decoder.activation").c_str(), s.activation.c_str());
    const std::vector<const char*> langs = {"en", "de", "fr"};
    if (cohere) {
      u32(f + "decoder.hidden_size", s.dec_d_model);
      u32(f + "decoder.n_heads", s.dec_heads);
      u32(f + "decoder.inner_size", s.dec_d_ff);
      u32(f + "decoder.max_seq_len", s.max_position);
      u32(f + "decoder_start_token_id", fx.id("<|startoftranscript|>"));
    } else {
      u32(f + "decoder.d_model", s.dec_d_model);
      u32(f + "decoder.n_heads", s.dec_heads);
      u32(f + "decoder.d_ff", s.dec_d_ff);
      u32(f + "decoder.max_position", s.max_position);
      u32(f + "decoder.vocab_size", static_cast<int>(fx.pieces.size()));
      gguf_set_val_bool(g, (f + "decoder.encoder_decoder_proj").c_str(), s.projection);
      gguf_set_val_str(g, (f + "tokenizer.prompt_format").c_str(), s.prompt_format.c_str());
      gguf_set_val_bool(g, (f + "tokenizer.single_sp").c_str(), true);
      const std::pair<const char*, const char*> ids[] = {
          {"startoftranscript_id", "<|startoftranscript|>"}, {"endoftext_id", "<|endoftext|>"},
          {"pad_id", "<pad>"},                               {"startofcontext_id", "<|startofcontext|>"},
          {"nospeech_id", "<|nospeech|>"},                   {"pnc_id", "<|pnc|>"},
          {"nopnc_id", "<|nopnc|>"},                         {"itn_id", "<|itn|>"},
          {"noitn_id", "<|noitn|>"},                         {"notimestamp_id", "<|notimestamp|>"},
          {"nodiarize_id", "<|nodiarize|>"},                 {"transcribe_id", "<|transcribe|>"},
          {"translate_id", "<|translate|>"}};
      for (const auto& [key, piece] : ids) u32(f + "special." + key, fx.id(piece));
      for (const char* l : langs) u32(f + "special.lang." + l + "_id", fx.id(std::string("<|") + l + "|>"));
      gguf_set_arr_str(g, (f + "tokenizer.lang_codes").c_str(), const_cast<const char**>(langs.data()), langs.size());
    }
    gguf_set_arr_str(g, "general.languages", const_cast<const char**>(langs.data()), langs.size());
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", 128);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(g, "stt.frontend.window", "hann");
    gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
    gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
    gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
    std::vector<int> control;
    for (size_t i = 0; i < std::size(kSpecials); ++i) control.push_back(static_cast<int>(i));
    write_unigram_vocab(g, fx.pieces, control);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(fx.eos()));
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(fx.id("<|startoftranscript|>")));
    if (edit) edit(g);
  });
}

AedSpec canary_1b_spec(ggml_type type) {
  AedSpec s;
  s.enc_layers = 24;
  s.enc_d_model = 1024;
  s.enc_heads = 8;
  s.enc_d_ff = 4096;
  s.conv_kernel = 9;
  s.sub_channels = 256;
  s.dec_layers = 24;
  s.dec_d_model = 1024;
  s.dec_heads = 8;
  s.dec_d_ff = 4096;
  s.max_position = 1024;
  s.matrix_type = type;
  return s;
}

}  // namespace bf::fixtures
