#include "tools/whisper_fixture/whisper_fixture.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <gguf.h>

namespace bf::fixtures {
namespace {

const char* const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

const char* const kWords[] = {" the", " quick", " brown", " fox", " jump", "s", " over", " lazy", " dog", " Hello",
                              " world"};

// GPT-2's byte-to-character table: printable bytes stand for themselves, the rest move to 256+.
std::string byte_level(const std::string& raw) {
  std::string out;
  for (unsigned char b : raw) {
    unsigned cp = b;
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174))) {
      unsigned n = 0;
      for (unsigned c = 0; c < b; ++c)
        if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174))) ++n;
      cp = 256 + n;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::vector<float> legacy_filterbank(int mels) {
  return htk_filterbank(mels, 400, 16000, 0.0, 8000.0);  // mels rows of 201 bins
}

}  // namespace

WhisperIds whisper_ids(bool real) {
  WhisperIds i;
  if (real) {
    i.vocab = 51865;
    i.eot = 50257;
    i.sot = 50258;
    i.first_language = 50259;
    i.n_languages = 99;
    i.translate = 50358;
    i.transcribe = 50359;
    i.prev_sot = 50361;
    i.no_speech = 50362;
    i.no_timestamps = 50363;
    i.ts_begin = 50364;
  } else {
    i.eot = 268;
    i.sot = 269;
    i.first_language = 270;
    i.n_languages = 2;
    i.translate = 272;
    i.transcribe = 273;
    i.prev_sot = 274;
    i.no_speech = 275;
    i.no_timestamps = 276;
    i.ts_begin = 277;
    i.vocab = 277 + 151;  // timestamps up to 3.00 s
  }
  return i;
}

WhisperFixture make_whisper_fixture(const WhisperSpec& s) {
  WhisperFixture fx;
  fx.spec = s;
  fx.ids = whisper_ids(s.real_vocab);
  const WhisperIds& I = fx.ids;
  fx.pieces.resize(static_cast<size_t>(I.vocab));
  for (int b = 0; b < 256; ++b) fx.pieces[static_cast<size_t>(b)] = std::string(1, static_cast<char>(b));
  for (size_t w = 0; w < std::size(kWords); ++w) {
    fx.pieces[256 + w] = kWords[w];
    fx.words.push_back(static_cast<int32_t>(256 + w));
  }
  for (int32_t id = 256 + static_cast<int32_t>(std::size(kWords)); id < I.eot; ++id)
    fx.pieces[static_cast<size_t>(id)] = "tok" + std::to_string(id);
  fx.pieces[static_cast<size_t>(I.eot)] = "<|endoftext|>";
  fx.pieces[static_cast<size_t>(I.sot)] = "<|startoftranscript|>";
  const char* const compact_langs[] = {"en", "de"};
  for (int l = 0; l < I.n_languages; ++l) {
    const std::string code = s.real_vocab ? kLanguages[l] : compact_langs[l];
    fx.languages.push_back(code);
    fx.pieces[static_cast<size_t>(I.first_language + l)] = "<|" + code + "|>";
  }
  fx.pieces[static_cast<size_t>(I.translate)] = "<|translate|>";
  fx.pieces[static_cast<size_t>(I.transcribe)] = "<|transcribe|>";
  if (s.real_vocab) fx.pieces[50360] = "<|startoflm|>";
  fx.pieces[static_cast<size_t>(I.prev_sot)] = "<|startofprev|>";
  fx.pieces[static_cast<size_t>(I.no_speech)] = "<|nospeech|>";
  fx.pieces[static_cast<size_t>(I.no_timestamps)] = "<|notimestamps|>";
  char buf[32];
  for (int32_t id = I.ts_begin; id < I.vocab; ++id) {
    std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - I.ts_begin) * 0.02);
    fx.pieces[static_cast<size_t>(id)] = buf;
  }

  Rng rng(s.seed);
  const int64_t D = s.d_model, F = s.ffn > 0 ? s.ffn : 4 * s.d_model, M = s.num_mels, V = I.vocab;
  const ggml_type conv = conv_type_for(s.matrix_type);
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    const float a = s.weight_scale / std::sqrt(static_cast<float>(in));
    fx.add(rng, name, {in, out}, s.matrix_type, -a, a);
  };
  auto vec = [&](const std::string& name, int64_t n, float lo, float hi) { fx.add(rng, name, {n}, GGML_TYPE_F32, lo, hi); };
  auto norm = [&](const std::string& p) {
    vec(p + ".weight", D, 0.8f, 1.2f);
    vec(p + ".bias", D, -0.1f, 0.1f);
  };
  fx.tensors.push_back({"frontend.mel_filterbank", {201, M}, GGML_TYPE_F32, legacy_filterbank(s.num_mels)});
  std::vector<float> hann(400);
  for (int i = 0; i < 400; ++i) hann[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 400)));
  fx.tensors.push_back({"frontend.window", {400}, GGML_TYPE_F32, hann});
  const float ca = 1.0f / std::sqrt(3.0f * static_cast<float>(M));
  fx.add(rng, "enc.conv.0.weight", {3, M, D}, conv, -ca, ca);
  vec("enc.conv.0.bias", D, -0.1f, 0.1f);
  const float cb = 1.0f / std::sqrt(3.0f * static_cast<float>(D));
  fx.add(rng, "enc.conv.1.weight", {3, D, D}, conv, -cb, cb);
  vec("enc.conv.1.bias", D, -0.1f, 0.1f);
  fx.add(rng, "enc.pos_emb.weight", {D, s.n_audio_ctx}, GGML_TYPE_F32, -0.5f, 0.5f);
  norm("enc.final_norm");
  for (int i = 0; i < s.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    norm(p + "norm_attn");
    matrix(p + "attn.q.weight", D, D);
    vec(p + "attn.q.bias", D, -0.1f, 0.1f);
    matrix(p + "attn.k.weight", D, D);
    matrix(p + "attn.v.weight", D, D);
    vec(p + "attn.v.bias", D, -0.1f, 0.1f);
    matrix(p + "attn.out.weight", D, D);
    vec(p + "attn.out.bias", D, -0.1f, 0.1f);
    norm(p + "norm_ffn");
    matrix(p + "ffn.fc1.weight", D, F);
    vec(p + "ffn.fc1.bias", F, -0.1f, 0.1f);
    matrix(p + "ffn.fc2.weight", F, D);
    vec(p + "ffn.fc2.bias", D, -0.1f, 0.1f);
  }
  fx.add(rng, "dec.token_embd.weight", {D, V}, s.matrix_type, -1.0f, 1.0f);
  fx.add(rng, "dec.pos_emb.weight", {D, s.n_text_ctx}, GGML_TYPE_F32, -0.5f, 0.5f);
  norm("dec.final_norm");
  for (int i = 0; i < s.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    norm(p + "norm_self");
    for (const char* side : {"self_attn", "cross_attn"}) {
      const std::string q = p + side;
      matrix(q + ".q.weight", D, D);
      vec(q + ".q.bias", D, -0.1f, 0.1f);
      matrix(q + ".k.weight", D, D);
      matrix(q + ".v.weight", D, D);
      vec(q + ".v.bias", D, -0.1f, 0.1f);
      matrix(q + ".out.weight", D, D);
      vec(q + ".out.bias", D, -0.1f, 0.1f);
      if (std::string(side) == "self_attn") norm(p + "norm_cross");
    }
    norm(p + "norm_ffn");
    matrix(p + "ffn.fc1.weight", D, F);
    vec(p + "ffn.fc1.bias", F, -0.1f, 0.1f);
    matrix(p + "ffn.fc2.weight", F, D);
    vec(p + "ffn.fc2.bias", D, -0.1f, 0.1f);
  }
  return fx;
}

bool write_whisper_gguf(const WhisperFixture& fx, const std::string& path, const std::function<void(gguf_context*)>& edit) {
  const WhisperSpec& s = fx.spec;
  const WhisperIds& I = fx.ids;
  return write_fixture_gguf(fx.tensors, path, [&](gguf_context* g) {
    auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    gguf_set_val_str(g, "general.architecture", "whisper");
    if (!s.variant.empty()) gguf_set_val_str(g, "stt.variant", s.variant.c_str());
    u32("stt.whisper.encoder.n_layers", s.enc_layers);
    u32("stt.whisper.encoder.d_model", s.d_model);
    u32("stt.whisper.encoder.n_heads", s.n_heads);
    u32("stt.whisper.encoder.ffn_dim", s.ffn > 0 ? s.ffn : 4 * s.d_model);
    u32("stt.whisper.encoder.num_mel_bins", s.num_mels);
    u32("stt.whisper.encoder.max_source_positions", s.n_audio_ctx);
    gguf_set_val_str(g, "stt.whisper.encoder.activation", "gelu");
    u32("stt.whisper.decoder.n_layers", s.dec_layers);
    u32("stt.whisper.decoder.d_model", s.d_model);
    u32("stt.whisper.decoder.n_heads", s.n_heads);
    u32("stt.whisper.decoder.ffn_dim", s.ffn > 0 ? s.ffn : 4 * s.d_model);
    u32("stt.whisper.decoder.max_target_positions", s.n_text_ctx);
    u32("stt.whisper.decoder.vocab_size", I.vocab);
    gguf_set_val_str(g, "stt.whisper.decoder.activation", "gelu");
    u32("stt.whisper.decoder_start_token_id", I.sot);
    u32("stt.whisper.no_timestamps_token_id", I.no_timestamps);
    u32("stt.whisper.transcribe_token_id", I.transcribe);
    u32("stt.whisper.translate_token_id", I.translate);
    u32("stt.whisper.prev_sot_token_id", I.prev_sot);
    std::vector<int32_t> sup = {1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93};
    if (s.real_vocab) {
      for (int32_t id : {359, 503, 522, 542, 873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253,
                         3268, 3536, 3846, 3961, 4183, 4667, 6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033,
                         12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
                         22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870,
                         50254, 50258, 50358, 50359, 50360, 50361, 50362})
        sup.push_back(id);
    } else {
      for (int32_t id = I.sot; id < I.ts_begin; ++id) sup.push_back(id);
    }
    gguf_set_arr_data(g, "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup.data(), sup.size());
    const int32_t begin[] = {220, I.eot};
    gguf_set_arr_data(g, "stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, begin, 2);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", s.num_mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 400);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "whisper_logmel");
    u32("stt.frontend.chunk_length", 30);
    u32("stt.frontend.n_samples", s.n_samples);
    u32("stt.frontend.nb_max_frames", s.nb_max_frames);
    gguf_set_val_bool(g, "stt.capability.lang_detect", true);
    gguf_set_val_bool(g, "stt.capability.translate", true);
    std::vector<const char*> langs;
    for (const auto& l : fx.languages) langs.push_back(l.c_str());
    gguf_set_arr_str(g, "general.languages", langs.data(), langs.size());
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    std::vector<std::string> bl;
    bl.reserve(fx.pieces.size());
    for (const auto& p : fx.pieces) bl.push_back(byte_level(p));
    std::vector<const char*> toks;
    for (const auto& p : bl) toks.push_back(p.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", toks.data(), toks.size());
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(I.eot));
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<uint32_t>(I.eot));
    if (edit) edit(g);
  });
}

std::vector<std::pair<std::string, std::string>> whisper_legacy_names(int enc_layers, int dec_layers) {
  std::vector<std::pair<std::string, std::string>> n = {
      {"encoder.positional_embedding", "enc.pos_emb.weight"}, {"encoder.conv1.weight", "enc.conv.0.weight"},
      {"encoder.conv1.bias", "enc.conv.0.bias"},             {"encoder.conv2.weight", "enc.conv.1.weight"},
      {"encoder.conv2.bias", "enc.conv.1.bias"},             {"encoder.ln_post.weight", "enc.final_norm.weight"},
      {"encoder.ln_post.bias", "enc.final_norm.bias"},       {"decoder.positional_embedding", "dec.pos_emb.weight"},
      {"decoder.token_embedding.weight", "dec.token_embd.weight"}, {"decoder.ln.weight", "dec.final_norm.weight"},
      {"decoder.ln.bias", "dec.final_norm.bias"}};
  const std::pair<const char*, const char*> enc[] = {
      {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
      {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
      {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
      {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
      {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"}};
  for (int i = 0; i < enc_layers; ++i)
    for (const auto& [a, b] : enc)
      n.emplace_back("encoder.blocks." + std::to_string(i) + "." + a, "enc.blocks." + std::to_string(i) + "." + b);
  const std::pair<const char*, const char*> dec[] = {
      {"attn_ln.weight", "norm_self.weight"},
      {"attn_ln.bias", "norm_self.bias"},
      {"attn.query.weight", "self_attn.q.weight"},
      {"attn.query.bias", "self_attn.q.bias"},
      {"attn.key.weight", "self_attn.k.weight"},
      {"attn.value.weight", "self_attn.v.weight"},
      {"attn.value.bias", "self_attn.v.bias"},
      {"attn.out.weight", "self_attn.out.weight"},
      {"attn.out.bias", "self_attn.out.bias"},
      {"cross_attn_ln.weight", "norm_cross.weight"},
      {"cross_attn_ln.bias", "norm_cross.bias"},
      {"cross_attn.query.weight", "cross_attn.q.weight"},
      {"cross_attn.query.bias", "cross_attn.q.bias"},
      {"cross_attn.key.weight", "cross_attn.k.weight"},
      {"cross_attn.value.weight", "cross_attn.v.weight"},
      {"cross_attn.value.bias", "cross_attn.v.bias"},
      {"cross_attn.out.weight", "cross_attn.out.weight"},
      {"cross_attn.out.bias", "cross_attn.out.bias"},
      {"mlp_ln.weight", "norm_ffn.weight"},
      {"mlp_ln.bias", "norm_ffn.bias"},
      {"mlp.0.weight", "ffn.fc1.weight"},
      {"mlp.0.bias", "ffn.fc1.bias"},
      {"mlp.2.weight", "ffn.fc2.weight"},
      {"mlp.2.bias", "ffn.fc2.bias"}};
  for (int i = 0; i < dec_layers; ++i)
    for (const auto& [a, b] : dec)
      n.emplace_back("decoder.blocks." + std::to_string(i) + "." + a, "dec.blocks." + std::to_string(i) + "." + b);
  return n;
}

bool write_whisper_bin(const WhisperFixture& fx, const std::string& path) {
  const WhisperSpec& s = fx.spec;
  if (!s.real_vocab) return false;
  std::vector<char> out;
  auto put = [&](auto v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  };
  put(uint32_t{0x67676d6c});
  const int ftype = s.matrix_type == GGML_TYPE_F32 ? 0 : 1;
  for (int32_t v : {fx.ids.vocab, s.n_audio_ctx, s.d_model, s.n_heads, s.enc_layers, s.n_text_ctx, s.d_model, s.n_heads,
                    s.dec_layers, s.num_mels, ftype})
    put(v);
  put(int32_t{s.num_mels});
  put(int32_t{201});
  for (float f : legacy_filterbank(s.num_mels)) put(f);
  put(static_cast<int32_t>(fx.pieces.size()));
  for (const auto& p : fx.pieces) {
    put(static_cast<uint32_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  for (const auto& [legacy, canonical] : whisper_legacy_names(s.enc_layers, s.dec_layers)) {
    const FixtureTensor* t = fx.find(canonical);
    if (t == nullptr || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16)) return false;
    std::vector<int32_t> ne(t->ne.begin(), t->ne.end());
    if (canonical == "enc.conv.0.bias" || canonical == "enc.conv.1.bias") ne = {1, static_cast<int32_t>(t->ne[0])};
    put(static_cast<int32_t>(ne.size()));
    put(static_cast<int32_t>(legacy.size()));
    put(static_cast<int32_t>(t->type));
    for (int32_t d : ne) put(d);
    out.insert(out.end(), legacy.begin(), legacy.end());
    if (t->type == GGML_TYPE_F32) {
      const char* p = reinterpret_cast<const char*>(t->values.data());
      out.insert(out.end(), p, p + t->values.size() * sizeof(float));
    } else {
      std::vector<ggml_fp16_t> h(t->values.size());
      ggml_fp32_to_fp16_row(t->values.data(), h.data(), static_cast<int64_t>(h.size()));
      const char* p = reinterpret_cast<const char*>(h.data());
      out.insert(out.end(), p, p + h.size() * sizeof(ggml_fp16_t));
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

WhisperFixture rigged_whisper(const std::vector<int32_t>& script, int prompt_len, int32_t first) {
  WhisperSpec s;
  s.d_model = 64;
  s.n_heads = 2;
  s.matrix_type = GGML_TYPE_F16;
  WhisperFixture fx = make_whisper_fixture(s);
  const int64_t D = s.d_model;
  // The decoder blocks add nothing: every projection into the residual stream is zero.
  for (auto& t : fx.tensors) {
    const std::string& n = t.name;
    if (n.rfind("dec.blocks.", 0) == 0 &&
        (n.find(".out.") != std::string::npos || n.find("ffn.fc2") != std::string::npos))
      std::fill(t.values.begin(), t.values.end(), 0.0f);
  }
  // Each scripted id owns one channel: its embedding is a small step along it, and the
  // position before it is a large step along it, so the final norm points at it.
  std::vector<int32_t> owners;
  auto slot = [&](int32_t id) {
    for (size_t k = 0; k < owners.size(); ++k)
      if (owners[k] == id) return static_cast<int64_t>(k);
    owners.push_back(id);
    return static_cast<int64_t>(owners.size() - 1);
  };
  std::vector<float> emb(static_cast<size_t>(D * fx.ids.vocab), 0.0f);
  std::vector<float> pos(static_cast<size_t>(D * s.n_text_ctx), 0.0f);
  auto aim = [&](int p, int32_t id) {
    if (p < 0 || p >= s.n_text_ctx) return;
    const int64_t k = slot(id);
    if (k >= D) return;
    pos[static_cast<size_t>(p * D + k)] = 100.0f;
    emb[static_cast<size_t>(id * D + k)] = 4.0f;
  };
  aim(0, first);
  for (size_t i = 0; i < script.size(); ++i) aim(prompt_len - 1 + static_cast<int>(i), script[i]);
  // Positions past the script keep predicting its last id.
  if (!script.empty())
    for (int p = prompt_len - 1 + static_cast<int>(script.size()); p < s.n_text_ctx; ++p) aim(p, script.back());
  fx.set("dec.token_embd.weight", emb);
  fx.set("dec.pos_emb.weight", pos);
  fx.fill("dec.final_norm.weight", 1.0f);
  fx.fill("dec.final_norm.bias", 0.0f);
  return fx;
}

}  // namespace bf::fixtures
