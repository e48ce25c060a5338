// Keys are read in a fixed order and the first failure wins, so a damaged file always reports
// the same message. Checks that relate several keys run after everything is read.
#include "engine/native/transducer/parakeet_hparams.hpp"

#include <cmath>
#include <string>

#include "engine/native/transducer/gguf_keys.hpp"
#include "engine/native/support/engine_log.hpp"

namespace transcribe::parakeet {
namespace {

constexpr const char* kLog = "parakeet";
constexpr std::int32_t kMaxDuration = 1 << 16;

#define PK_TRY(expr)                  \
  do {                                \
    if (std::int32_t st_ = (expr)) return st_; \
  } while (0)

std::int32_t req_u32(const gguf_context* g, const char* key, std::int32_t& out) {
  std::uint32_t v = 0;
  PK_TRY(keys::require_u32(g, key, kLog, v));
  out = static_cast<std::int32_t>(v);
  return 0;
}

std::int32_t fail(const char* text) {
  log_printf(log_error, "%s", text);
  return 4;
}

// Frames of one buffered window part; the window's sample and mask sizes are products of these.
constexpr std::int32_t kMaxChunkFrames = 1 << 16;

std::int32_t read_chunk_menu(const gguf_context* g, const char* key, std::int32_t least, std::vector<std::int32_t>& out) {
  if (keys::opt_i32_array(g, key, out) == 2) {
    log_printf(log_error, "parakeet: %s has wrong type (expected int32 array)", key);
    return 4;
  }
  for (std::int32_t v : out) {
    if (v < least || v > kMaxChunkFrames) {
      log_printf(log_error, "parakeet: %s holds %d (allowed %d to %d encoder frames)", key, v, least, kMaxChunkFrames);
      return 4;
    }
  }
  return 0;
}

std::int32_t read_encoder(const gguf_context* g, ParakeetHparams& hp) {
  PK_TRY(req_u32(g, "stt.parakeet.encoder.n_layers", hp.n_layers));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.d_model", hp.d_model));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.n_heads", hp.n_heads));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.d_ff", hp.d_ff));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.conv_kernel", hp.conv_kernel));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels));
  PK_TRY(req_u32(g, "stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len));
  PK_TRY(keys::bool_or(g, "stt.parakeet.encoder.use_bias", kLog, false, hp.use_bias));
  PK_TRY(keys::bool_or(g, "stt.parakeet.encoder.xscaling", kLog, false, hp.xscaling));
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.att_context_left", kLog, -1, hp.att_context_left));
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.att_context_right", kLog, -1, hp.att_context_right));

  std::vector<std::int32_t> pairs;
  int r = keys::opt_i32_array(g, "stt.parakeet.encoder.att_context_size_choices", pairs);
  if (r == 2)
    return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
  hp.att_context_choices.clear();
  if (r == 1) {
    if (pairs.empty() || pairs.size() % 2 != 0) {
      log_printf(log_error, "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
           pairs.size());
      return 4;
    }
    if (pairs[0] != hp.att_context_left || pairs[1] != hp.att_context_right) {
      log_printf(log_error,
           "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is inconsistent",
           pairs[0], pairs[1], hp.att_context_left, hp.att_context_right);
      return 4;
    }
    for (size_t i = 0; i < pairs.size(); i += 2) hp.att_context_choices.emplace_back(pairs[i], pairs[i + 1]);
  } else {
    hp.att_context_choices.emplace_back(hp.att_context_left, hp.att_context_right);
  }

  PK_TRY(read_chunk_menu(g, "stt.parakeet.encoder.att_chunk_left_choices", 0, hp.att_chunk_left_choices));
  PK_TRY(read_chunk_menu(g, "stt.parakeet.encoder.att_chunk_chunk_choices", 1, hp.att_chunk_chunk_choices));
  PK_TRY(read_chunk_menu(g, "stt.parakeet.encoder.att_chunk_right_choices", 0, hp.att_chunk_right_choices));

  std::string style;
  PK_TRY(keys::string_or(g, "stt.parakeet.encoder.att_context_style", kLog, "regular", style));
  if (style == "regular") {
    hp.att_context_style = AttContextStyle::regular;
  } else if (style == "chunked_limited") {
    hp.att_context_style = AttContextStyle::chunked_limited;
  } else if (style == "chunked_limited_with_rc") {
    hp.att_context_style = AttContextStyle::chunked_limited_with_rc;
    if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
        hp.att_chunk_right_choices.empty()) {
      log_printf(log_error,
           "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
           "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
           hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
           hp.att_chunk_right_choices.size());
      return 4;
    }
  } else {
    log_printf(log_error,
         "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
         style.c_str());
    return 4;
  }

  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.conv_context_left", kLog, -1, hp.conv_context_left));
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.conv_context_right", kLog, -1, hp.conv_context_right));
  std::string norm;
  PK_TRY(keys::string_or(g, "stt.parakeet.encoder.conv_norm_type", kLog, "batch_norm", norm));
  if (norm == "batch_norm") {
    hp.conv_norm_type = ConvNormType::batch_norm;
  } else if (norm == "layer_norm") {
    hp.conv_norm_type = ConvNormType::layer_norm;
  } else {
    log_printf(log_error, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
    return 4;
  }
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kLog, 0, hp.pre_encode_cache_size));
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kLog, 0, hp.drop_extra_pre_encoded));
  PK_TRY(keys::i32_or(g, "stt.parakeet.encoder.streaming.sampling_frames_first", kLog, 0, hp.sampling_frames_first));
  return 0;
}

std::int32_t read_head(const gguf_context* g, ParakeetHparams& hp) {
  std::string kind;
  PK_TRY(keys::string_or(g, "stt.parakeet.head_kind", kLog, "tdt", kind));
  if (kind == "tdt") {
    hp.head_kind = HeadKind::tdt;
  } else if (kind == "rnnt") {
    hp.head_kind = HeadKind::rnnt;
  } else if (kind == "ctc") {
    hp.head_kind = HeadKind::ctc;
  } else {
    log_printf(log_error, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
    return 4;
  }
  hp.tdt_durations.clear();
  if (hp.head_kind == HeadKind::ctc) {
    hp.max_symbols = 0;
    return 0;
  }
  PK_TRY(req_u32(g, "stt.parakeet.predictor.hidden", hp.pred_hidden));
  PK_TRY(req_u32(g, "stt.parakeet.predictor.n_layers", hp.pred_n_layers));
  PK_TRY(req_u32(g, "stt.parakeet.predictor.vocab", hp.pred_vocab));
  PK_TRY(req_u32(g, "stt.parakeet.joint.hidden", hp.joint_hidden));
  PK_TRY(req_u32(g, "stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs));
  PK_TRY(keys::require_string(g, "stt.parakeet.joint.activation", kLog, hp.joint_activation));
  hp.max_symbols = 10;
  if (hp.head_kind == HeadKind::rnnt) return 0;
  if (keys::opt_i32_array(g, "stt.parakeet.tdt.durations", hp.tdt_durations) != 1)
    return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  if (keys::opt_int(g, "stt.parakeet.tdt.max_symbols", hp.max_symbols) == 2)
    return fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
  return 0;
}

std::int32_t read_frontend(const gguf_context* g, FrontendHparams& fe) {
  PK_TRY(keys::require_string(g, "stt.frontend.type", kLog, fe.type));
  PK_TRY(req_u32(g, "stt.frontend.num_mels", fe.num_mels));
  PK_TRY(req_u32(g, "stt.frontend.sample_rate", fe.sample_rate));
  PK_TRY(req_u32(g, "stt.frontend.n_fft", fe.n_fft));
  PK_TRY(req_u32(g, "stt.frontend.win_length", fe.win_length));
  PK_TRY(req_u32(g, "stt.frontend.hop_length", fe.hop_length));
  PK_TRY(keys::require_string(g, "stt.frontend.window", kLog, fe.window));
  PK_TRY(keys::require_string(g, "stt.frontend.normalize", kLog, fe.normalize));
  PK_TRY(keys::require_f32(g, "stt.frontend.dither", kLog, fe.dither));
  PK_TRY(keys::require_f32(g, "stt.frontend.pre_emphasis", kLog, fe.pre_emphasis));
  PK_TRY(keys::require_f32(g, "stt.frontend.f_min", kLog, fe.f_min));
  PK_TRY(keys::require_f32(g, "stt.frontend.f_max", kLog, fe.f_max));
  return 0;
}

std::int32_t read_prompt(const gguf_context* g, PromptHparams& pr) {
  pr = PromptHparams{};
  std::uint32_t n = 0;
  int r = keys::opt_u32(g, "stt.parakeet.prompt.num_prompts", n);
  if (r == 2) return fail("parakeet: optional KV \"stt.parakeet.prompt.num_prompts\" has wrong type");
  if (r == 0 || static_cast<std::int32_t>(n) < 1) return 0;
  pr.enabled = true;
  pr.num_prompts = static_cast<std::int32_t>(n);
  PK_TRY(req_u32(g, "stt.parakeet.prompt.hidden", pr.hidden));
  PK_TRY(keys::require_string(g, "stt.parakeet.prompt.field", kLog, pr.field));
  PK_TRY(keys::require_string(g, "stt.parakeet.prompt.activation", kLog, pr.activation));
  r = keys::opt_string_array(g, "stt.parakeet.prompt.dictionary.locales", pr.locales);
  if (r == 2) return fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
  if (r == 0) return fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
  r = keys::opt_i32_array(g, "stt.parakeet.prompt.dictionary.indices", pr.indices);
  if (r == 2) return fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
  if (r == 0) return fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
  if (pr.locales.size() != pr.indices.size()) {
    log_printf(log_error, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", pr.locales.size(),
         pr.indices.size());
    return 4;
  }
  if (keys::opt_int(g, "stt.parakeet.prompt.auto_id", pr.auto_id) == 2)
    return fail("parakeet: optional KV \"stt.parakeet.prompt.auto_id\" has wrong type");
  if (pr.activation != "relu") {
    log_printf(log_error, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
         pr.activation.c_str());
    return 4;
  }
  if (pr.hidden <= 0) {
    log_printf(log_error, "parakeet: prompt.hidden must be > 0 (got %d)", pr.hidden);
    return 4;
  }
  for (std::int32_t idx : pr.indices) {
    if (idx < 0 || idx >= pr.num_prompts) {
      log_printf(log_error, "parakeet: prompt dictionary index %d out of range [0, %d)", idx, pr.num_prompts);
      return 4;
    }
  }
  if (pr.auto_id != -1 && (pr.auto_id < 0 || pr.auto_id >= pr.num_prompts)) {
    log_printf(log_error, "parakeet: prompt.auto_id %d out of range [0, %d)", pr.auto_id, pr.num_prompts);
    return 4;
  }
  return 0;
}

std::int32_t read_speaker_kernels(const gguf_context* g, SpeakerKernelHparams& sk) {
  sk = SpeakerKernelHparams{};
  int r = keys::opt_i32_array(g, "stt.parakeet.encoder.spk_kernel_layers", sk.layers);
  if (r == 2) return fail("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
  if (r == 0 || sk.layers.empty()) return 0;
  sk.enabled = true;
  PK_TRY(keys::require_string(g, "stt.parakeet.encoder.spk_kernel_type", kLog, sk.type));
  if (sk.type != "ff") {
    log_printf(log_error, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", sk.type.c_str());
    return 4;
  }
  PK_TRY(keys::bool_or(g, "stt.parakeet.encoder.add_bg_spk_kernel", kLog, false, sk.add_bg_spk_kernel));
  for (std::int32_t layer : sk.layers) {
    if (layer != 0) {
      log_printf(log_error, "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
      return 4;
    }
  }
  return 0;
}

bool power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The streaming caches are sized from these (layers x d_model x left context): a value from a
// damaged file must not ask for gigabytes.
constexpr std::int32_t kMaxAttContext = 1 << 12;
constexpr std::int32_t kMaxPreEncodeFrames = 1 << 12;

std::int32_t check_streaming_sizes(const ParakeetHparams& hp) {
  auto context_ok = [](std::int32_t v) { return v == -1 || (v >= 0 && v <= kMaxAttContext); };
  for (const auto& [left, right] : hp.att_context_choices) {
    if (!context_ok(left) || !context_ok(right)) {
      log_printf(log_error, "parakeet: attention context (%d, %d) out of range (-1, or 0 to %d frames)", left, right,
                 kMaxAttContext);
      return 4;
    }
  }
  if (!context_ok(hp.att_context_left) || !context_ok(hp.att_context_right)) {
    log_printf(log_error, "parakeet: att_context_left/right (%d, %d) out of range (-1, or 0 to %d frames)",
               hp.att_context_left, hp.att_context_right, kMaxAttContext);
    return 4;
  }
  const std::pair<const char*, std::int32_t> frames[] = {
      {"pre_encode_cache_size", hp.pre_encode_cache_size},
      {"drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
      {"sampling_frames_first", hp.sampling_frames_first},
  };
  for (const auto& [key, v] : frames) {
    if (v < 0 || v > kMaxPreEncodeFrames) {
      log_printf(log_error, "parakeet: stt.parakeet.encoder.streaming.%s holds %d (allowed 0 to %d)", key, v,
                 kMaxPreEncodeFrames);
      return 4;
    }
  }
  return 0;
}

std::int32_t validate(const ParakeetHparams& hp) {
  PK_TRY(check_streaming_sizes(hp));
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return fail("parakeet: encoder hparams must be positive");
  if (hp.d_model % hp.n_heads != 0) {
    log_printf(log_error, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    return 4;
  }
  // The encoder graph has three stride-2 stages, and the frequency bins must halve evenly.
  if (hp.subsampling_factor != 8) {
    log_printf(log_error, "parakeet: unsupported subsampling_factor=%d (only 8 implemented)", hp.subsampling_factor);
    return 4;
  }
  if (hp.frontend.num_mels % 8 != 0) {
    log_printf(log_error, "parakeet: n_mels=%d not divisible by subsampling_factor=8", hp.frontend.num_mels);
    return 4;
  }
  // The depthwise convolution keeps the frame count only when left + right = kernel - 1;
  // unset (both -1) means centred, which needs an odd kernel.
  {
    const std::int64_t left = hp.conv_context_left, right = hp.conv_context_right, k = hp.conv_kernel;
    if (left == -1 && right == -1) {
      if (k % 2 == 0) {
        log_printf(log_error,
             "parakeet: stt.parakeet.encoder.conv_kernel (%d) is even, so stt.parakeet.encoder.conv_context_left "
             "and conv_context_right must be given (left + right = kernel - 1)",
             hp.conv_kernel);
        return 4;
      }
    } else if (left < 0 || right < 0 || left + right != k - 1) {
      log_printf(log_error,
           "parakeet: stt.parakeet.encoder.conv_context_left (%d) and stt.parakeet.encoder.conv_context_right (%d) "
           "do not fit conv_kernel %d (both >= 0 with left + right = kernel - 1, or both -1)",
           hp.conv_context_left, hp.conv_context_right, hp.conv_kernel);
      return 4;
    }
  }
  if (hp.transducer()) {
    if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2)
      return fail("parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
    const std::string& act = hp.joint_activation;
    if (act != "relu" && act != "sigmoid" && act != "tanh") {
      log_printf(log_error, "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
           act.c_str());
      return 4;
    }
    if (hp.head_kind == HeadKind::rnnt && hp.joint_num_extra_outputs != 0) {
      log_printf(log_error, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
           hp.joint_num_extra_outputs);
      return 4;
    }
    if (hp.head_kind == HeadKind::tdt) {
      if (hp.tdt_durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
      if (static_cast<std::int64_t>(hp.tdt_durations.size()) != hp.joint_num_extra_outputs) {
        log_printf(log_error, "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
             hp.tdt_durations.size(), hp.joint_num_extra_outputs);
        return 4;
      }
      for (std::int32_t d : hp.tdt_durations) {
        if (d < 0) {
          log_printf(log_error, "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
          return 4;
        }
        // The decoder adds a duration to a frame index.
        if (d > kMaxDuration) {
          log_printf(log_error, "parakeet: stt.parakeet.tdt.durations contains %d (at most %d frames)", d, kMaxDuration);
          return 4;
        }
      }
      if (hp.max_symbols < 0) {
        log_printf(log_error, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
        return 4;
      }
      // Without a per-frame limit a token with duration 0 never moves the frame on, and the
      // decoder would only stop at its iteration cap.
      if (hp.max_symbols == 0) return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 1 (got 0)");
    }
  }
  const FrontendHparams& fe = hp.frontend;
  if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
    return fail("parakeet: frontend dimensions must be positive");
  // The mel filters are num_mels rows of n_fft / 2 + 1 values, made at load: a damaged size
  // must not turn them into gigabytes.
  if (fe.n_fft > 16384 || fe.num_mels > 1024) {
    log_printf(log_error, "parakeet: stt.frontend.n_fft=%d and num_mels=%d must not exceed 16384 and 1024", fe.n_fft,
               fe.num_mels);
    return 4;
  }
  if (fe.win_length > fe.n_fft) {
    log_printf(log_error, "parakeet: frontend win_length (%d) > n_fft (%d)", fe.win_length, fe.n_fft);
    return 4;
  }
  if (!(fe.f_min >= 0.0f && fe.f_min < fe.f_max)) {
    log_printf(log_error, "parakeet: frontend mel band invalid: f_min=%f f_max=%f", fe.f_min, fe.f_max);
    return 4;
  }
  if (!(fe.dither >= 0.0f)) {
    log_printf(log_error, "parakeet: frontend dither must be >= 0 (got %f)", fe.dither);
    return 4;
  }
  if (fe.type != "mel") {
    log_printf(log_error, "parakeet: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    return 4;
  }
  if (fe.window != "hann") {
    log_printf(log_error, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", fe.window.c_str());
    return 4;
  }
  if (fe.normalize != "per_feature" && fe.normalize != "none") {
    log_printf(log_error,
         "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
         fe.normalize.c_str());
    return 4;
  }
  if (!power_of_two(fe.n_fft)) {
    log_printf(log_error, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", fe.n_fft);
    return 4;
  }
  return 0;
}

}  // namespace

std::int32_t read_hparams(const gguf_context* g, ParakeetHparams& hp) {
  if (g == nullptr) return 1;
  hp = ParakeetHparams{};
  PK_TRY(read_encoder(g, hp));
  PK_TRY(read_head(g, hp));
  PK_TRY(read_frontend(g, hp.frontend));
  PK_TRY(read_prompt(g, hp.prompt));
  PK_TRY(read_speaker_kernels(g, hp.spk));
  return validate(hp);
}

std::int32_t subsampled_bins(const ParakeetHparams& hp) {
  std::int32_t n = hp.frontend.num_mels;
  for (int i = 0; i < 3; ++i) n = subsample_once(n, hp.causal_subsampling());
  return n;
}

}  // namespace transcribe::parakeet
