// Loading a legacy whisper ".bin" file (first four bytes "lmgg"): the core's reader parses and
// bounds the file; this derives from its fixed header everything a GGUF file would state (the
// hyper-parameters, special ids, suppression lists, front end, languages and token pieces),
// maps the file's tensor names onto the canonical ones and joins the GGUF path's weight checks.
#include <cstdio>
#include <map>
#include <memory>

#include "engine/native/core/family_support.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "engine/native/encdec/whisper/whisper.hpp"

namespace transcribe::whisper {
namespace {

using namespace family;

constexpr const char* kBin = "whisper-bin";

constexpr int32_t kSuppress[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362};
static_assert(sizeof(kSuppress) / sizeof(kSuppress[0]) == 88);

constexpr const char* kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
static_assert(sizeof(kLanguages) / sizeof(kLanguages[0]) == 100);

struct Mapping {
  const char* legacy;
  const char* canonical;
  bool flatten;
};

constexpr Mapping kGlobal[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

constexpr Mapping kEncoderBlock[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight", false},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias", false},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight", false},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias", false},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight", false},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight", false},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias", false},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight", false},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias", false},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight", false},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias", false},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight", false},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias", false},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight", false},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias", false},
};

constexpr Mapping kDecoderBlock[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight", false},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias", false},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight", false},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias", false},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight", false},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight", false},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias", false},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight", false},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias", false},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight", false},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias", false},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight", false},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias", false},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight", false},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight", false},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias", false},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight", false},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias", false},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight", false},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias", false},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight", false},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias", false},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight", false},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias", false},
};

std::string variant_name(const LegacyWhisperFile& f) {
  std::string v;
  switch (f.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32: v = f.n_text_layer == 4 ? "whisper-large-v3-turbo" : f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default: v = "whisper";
  }
  if (!f.multilingual) v += ".en";
  return v;
}

void fill_hparams(const LegacyWhisperFile& f, WhisperHParams& hp) {
  hp.enc_n_layers = f.n_audio_layer;
  hp.enc_d_model = f.n_audio_state;
  hp.enc_n_heads = f.n_audio_head;
  hp.enc_ffn_dim = 4 * f.n_audio_state;
  hp.num_mel_bins = f.n_mels;
  hp.max_source_positions = f.n_audio_ctx;
  hp.dec_n_layers = f.n_text_layer;
  hp.dec_d_model = f.n_text_state;
  hp.dec_n_heads = f.n_text_head;
  hp.dec_ffn_dim = 4 * f.n_text_state;
  hp.max_target_positions = f.n_text_ctx;
  hp.vocab_size = f.n_vocab;
  hp.enc_activation = hp.dec_activation = "gelu";
  hp.tie_word_embeddings = true;
  hp.scale_embedding = false;
  const int32_t V = f.n_vocab;
  const bool multi = f.multilingual != 0;
  const int32_t eot = multi ? 50257 : 50256, sot = multi ? 50258 : 50257, ts = multi ? V - 1501 : 50363;
  hp.decoder_start_token_id = hp.sot_token_id = sot;
  hp.no_timestamps_token_id = ts - 1;
  hp.prev_sot_token_id = ts - 3;
  hp.translate_token_id = multi ? V - 1507 : -1;
  hp.transcribe_token_id = multi ? V - 1506 : -1;
  hp.suppress_tokens.assign(std::begin(kSuppress), std::end(kSuppress));
  hp.begin_suppress_tokens = {220, eot};
  hp.frontend_type = "mel";
  hp.num_mels = f.n_mels;
  hp.sample_rate = 16000;
  hp.n_fft = hp.win_length = 400;
  hp.hop_length = 160;
  hp.window = "hann_periodic";
  hp.normalize = "whisper_logmel";
  hp.dither = hp.pre_emphasis = hp.f_min = 0.0f;
  hp.f_max = 8000.0f;
  hp.pad_mode = "reflect";
  hp.center = true;
  hp.mel_norm = "slaney";
  hp.chunk_length = 30;
  hp.n_samples = 480000;
  hp.nb_max_frames = 3000;
}

void fill_tokenizer(const LegacyWhisperFile& f, Tokenizer& tok, int n_languages) {
  const int32_t V = f.n_vocab;
  const bool multi = f.multilingual != 0;
  const int32_t eot = multi ? 50257 : 50256, sot = multi ? 50258 : 50257, ts = multi ? V - 1501 : 50363;
  SpecialIds sp;
  sp.unknown = -1;
  sp.bos = sp.eos = eot;
  sp.blank = -1;
  tok.set_pieces(f.vocab, sp);
  tok.set_token_id("<|endoftext|>", eot);
  tok.set_token_id("<|startoftranscript|>", sot);
  tok.set_token_id("<|startofprev|>", ts - 3);
  tok.set_token_id("<|nospeech|>", ts - 2);
  tok.set_token_id("<|notimestamps|>", ts - 1);
  if (multi) {
    tok.set_token_id("<|translate|>", V - 1507);
    tok.set_token_id("<|transcribe|>", V - 1506);
    for (int i = 0; i < n_languages; ++i) tok.set_token_id(std::string("<|") + kLanguages[i] + "|>", sot + 1 + i);
  }
  char buf[16];
  for (int i = 0; i <= 1500; ++i) {
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    tok.set_token_id(buf, ts + i);
  }
}

transcribe_status load_legacy_into(WhisperModel& m, const char* path, const transcribe_model_load_params* params) {
  LegacyWhisperFile f;
  if (auto st = load_legacy_whisper_bin(path, &f)) return st;
  m.variant = variant_name(f);
  fill_hparams(f, m.hp);
  // The graphs feed the encoder output straight into the decoder's cross-attention.
  if (m.hp.enc_d_model != m.hp.dec_d_model)
    return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                m.hp.enc_d_model, m.hp.dec_d_model);
  const int n_languages = f.multilingual ? std::min<int>(f.n_languages, 100) : 0;
  fill_tokenizer(f, m.tok, n_languages);
  set_capability_defaults(&m);
  std::vector<std::string> codes;
  if (f.multilingual) {
    for (int i = 0; i < n_languages; ++i) {
      codes.emplace_back(kLanguages[i]);
      m.language_token_ids.push_back(50259 + i);
    }
  } else {
    m.caps.lang_detect = 0;
    m.caps.translate = 0;
    codes.emplace_back("en");
  }
  m.language_codes = codes;
  set_languages(&m, codes);

  const size_t n_tensors = 24 * static_cast<size_t>(f.n_text_layer) + 15 * static_cast<size_t>(f.n_audio_layer) + 111;
  ggml_init_params ip{ggml_tensor_overhead() * n_tensors, nullptr, true};
  m.weights.ctx = ggml_init(ip);
  if (m.weights.ctx == nullptr) return fail("%s: ggml_init failed for %zu tensors", kBin, n_tensors);
  std::map<std::string, const LegacyTensorRecord*> by_name;
  for (const LegacyTensorRecord& r : f.tensors)
    if (!by_name.emplace(r.name, &r).second) return fail("%s: duplicate tensor \"%s\" in .bin", kBin, r.name.c_str());

  ggml_context* ctx = m.weights.ctx;
  ggml_tensor* fb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.hp.n_fft / 2 + 1, m.hp.num_mels);
  ggml_tensor* win = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, m.hp.n_fft);
  if (fb == nullptr || win == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(fb, "frontend.mel_filterbank");
  ggml_set_name(win, "frontend.window");

  std::vector<LegacyStreamSlot> slots;
  std::map<std::string, bool> consumed;
  auto map_one = [&](const std::string& legacy, const std::string& canonical, bool flatten) -> transcribe_status {
    auto it = by_name.find(legacy);
    if (it == by_name.end())
      return fail("%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kBin,
                  legacy.c_str(), canonical.c_str());
    const LegacyTensorRecord& r = *it->second;
    ggml_tensor* t = nullptr;
    if (flatten) {
      int64_t n = 1;
      for (int d = 0; d < r.n_dims; ++d)
        if (__builtin_mul_overflow(n, r.ne[d], &n)) n = -1;
      if (n > 0 && n % ggml_blck_size(static_cast<ggml_type>(r.ttype)) == 0)
        t = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(r.ttype), n);
    } else {
      t = ggml_new_tensor(ctx, static_cast<ggml_type>(r.ttype), r.n_dims, r.ne);
    }
    if (t == nullptr) return fail("%s: ggml_new_tensor failed for \"%s\"", kBin, canonical.c_str());
    ggml_set_name(t, canonical.c_str());
    slots.push_back({t, r.offset, r.nbytes});
    consumed[legacy] = true;
    return TRANSCRIBE_OK;
  };
  for (const Mapping& mp : kGlobal)
    if (auto st = map_one(mp.legacy, mp.canonical, mp.flatten)) return st;
  char a[160], b[160];
  for (int i = 0; i < f.n_audio_layer; ++i)
    for (const Mapping& mp : kEncoderBlock) {
      std::snprintf(a, sizeof a, mp.legacy, i);
      std::snprintf(b, sizeof b, mp.canonical, i);
      if (auto st = map_one(a, b, mp.flatten)) return st;
    }
  for (int i = 0; i < f.n_text_layer; ++i)
    for (const Mapping& mp : kDecoderBlock) {
      std::snprintf(a, sizeof a, mp.legacy, i);
      std::snprintf(b, sizeof b, mp.canonical, i);
      if (auto st = map_one(a, b, mp.flatten)) return st;
    }
  bool unconsumed = false;
  for (const LegacyTensorRecord& r : f.tensors)
    if (!consumed.count(r.name)) {
      log_printf(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
                 r.name.c_str());
      unconsumed = true;
    }
  if (unconsumed) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = bind_weights(ctx, m.hp, m.w)) return st;

  if (auto st = select_model_backend(params->backend, static_cast<ggml_backend_dev_t>(params->device), "whisper",
                                     &m.backends))
    return st;
  m.backend_name = backend_kind_name(m.backends.primary_kind);
  m.primary_backend = m.backends.primary;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, m.backends.primary);
  if (buf == nullptr) return fail("%s: ggml_backend_alloc_ctx_tensors failed", kBin);
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  m.weights.buffers.push_back(buf);
  if (auto st = stream_legacy_tensors(path, slots, "whisper")) return st;

  const size_t fb_bytes = f.mel_filters.size() * sizeof(float);
  if (fb_bytes != ggml_nbytes(fb))
    return fail("%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBin, fb_bytes, ggml_nbytes(fb));
  ggml_backend_tensor_set(fb, f.mel_filters.data(), 0, fb_bytes);
  std::vector<float> window = periodic_hann_window(m.hp.n_fft);
  if (window.size() * sizeof(float) != ggml_nbytes(win))
    return fail("%s: hann window size mismatch (have %zu bytes, expected %zu)", kBin, window.size() * sizeof(float),
                ggml_nbytes(win));
  ggml_backend_tensor_set(win, window.data(), 0, window.size() * sizeof(float));
  return init_frontend(m.hp, std::move(f.mel_filters), std::move(window), m.mel);
}

}  // namespace

transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  return load_model<WhisperModel>(whisper_ops(), out,
                                  [&](WhisperModel& m) { return load_legacy_into(m, path, params); });
}

}  // namespace transcribe::whisper
