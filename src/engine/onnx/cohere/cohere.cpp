#include "engine/onnx/cohere/cohere.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::cohere";
constexpr std::int64_t kCache[] = {8, 1, 8, 1024, 128};

struct InputName {
  std::string_view preferred;
  std::vector<std::string_view> aliases;
};
const InputName kDecoderInputs[] = {
    {"tokens", {"input_ids"}},
    {"in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}},
    {"in_n_layer_self_v_cache", {"past_key_values.value"}},
    {"n_layer_cross_k", {"encoder_kv_cache.key"}},
    {"n_layer_cross_v", {"encoder_kv_cache.value"}},
    {"offset", {"cache_position"}},
};
constexpr std::string_view kEncOut[] = {"n_layer_cross_k", "n_layer_cross_v"};
constexpr std::string_view kDecOut[] = {"logits", "out_n_layer_self_k_cache", "out_n_layer_self_v_cache"};
}  // namespace

std::vector<std::string> CohereEngine::decoder_inputs() const {
  std::vector<std::string> out;
  for (const auto& n : kDecoderInputs) out.push_back(resolve_input_name(decoder_input_names_, n.preferred, n.aliases));
  return out;
}

Res<CohereEngine> CohereEngine::load(const std::filesystem::path& dir) {
  // The int8 exports first, then the int4 one; a missing file names the last one probed.
  constexpr std::string_view enc_names[] = {"cohere-encoder.int8.onnx", "encoder_model.int8.onnx",
                                            "cohere-encoder.int4.onnx"};
  constexpr std::string_view dec_names[] = {"cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx",
                                            "cohere-decoder.int4.onnx"};
  auto enc_path = find_first_onnx_file(dir, enc_names);
  if (!enc_path) return std::unexpected(enc_path.error());
  auto dec_path = find_first_onnx_file(dir, dec_names);
  if (!dec_path) return std::unexpected(dec_path.error());
  auto vocab_path = find_onnx_file(dir, "tokens.txt", "vocabulary.txt", "tokens.txt");
  if (!vocab_path) return std::unexpected(vocab_path.error());
  log::info(kTarget, "Loading Cohere encoder from {}...", enc_path->string());
  auto enc = Session::create(*enc_path);
  if (!enc) return std::unexpected(enc.error());
  log::info(kTarget, "Loading Cohere decoder from {}...", dec_path->string());
  auto dec = Session::create(*dec_path);
  if (!dec) return std::unexpected(dec.error());
  auto vocab = load_vocab_txt(*vocab_path);
  if (!vocab) return std::unexpected(vocab.error());
  CohereEngine e;
  e.encoder_ = std::move(*enc);
  e.decoder_ = std::move(*dec);
  e.pieces_ = std::move(vocab->pieces);
  e.token_to_id_ = build_token_index(e.pieces_);
  e.encoder_input_name_ = e.encoder_.inputs().empty() ? "audio" : e.encoder_.inputs().front().name;
  e.decoder_input_names_ = e.decoder_.input_names();
  auto eos = e.token_to_id_.find("<|endoftext|>");
  e.eos_id_ = eos == e.token_to_id_.end() ? 3 : static_cast<std::int64_t>(eos->second);
  // Names the graphs must declare, checked now rather than inside the first run.
  if (e.encoder_.inputs().empty())
    return config(fmt::format("Cohere encoder graph {} declares no input", enc_path->filename().string()));
  if (auto r = e.encoder_.require("Cohere encoder", {}, kEncOut); !r) return std::unexpected(r.error());
  std::vector<std::string> names = e.decoder_inputs();
  std::vector<std::string_view> views(names.begin(), names.end());
  if (auto r = e.decoder_.require("Cohere decoder", views, kDecOut); !r) return std::unexpected(r.error());
  return e;
}

std::vector<std::int64_t> CohereEngine::build_prompt(std::span<const std::string> pieces,
                                                     const std::unordered_map<std::string, std::size_t>& ids) {
  std::vector<std::int64_t> out;
  for (const auto& p : pieces) {
    auto it = ids.find(p);
    if (it == ids.end()) {
      log::warn(kTarget, "Prompt token not found in vocab: {}", p);
      continue;
    }
    out.push_back(static_cast<std::int64_t>(it->second));
  }
  return out;
}

std::string CohereEngine::prompt_language(const std::optional<std::string>& language) const {
  std::string l = language.value_or("en");
  if (l == "zh-Hans" || l == "zh-Hant") l = "zh";
  if (l == "auto") l = "en";
  if (token_to_id_.empty() || !token_to_id_.contains(fmt::format("<|{}|>", l))) l = "en";
  return l;
}

Res<std::string> CohereEngine::transcribe(std::span<const float> samples, const CohereOptions& options) {
  if (options.translate)
    log::warn(kTarget, "Cohere ONNX export does not support local translation; ignoring translate=true");
  if (samples.empty()) return std::string();
  const std::string L = prompt_language(options.language);
  const std::string pieces[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                fmt::format("<|{}|>", L),  fmt::format("<|{}|>", L), "<|pnc|>",
                                "<|noitn|>",           "<|notimestamp|>",       "<|nodiarize|>"};
  auto prompt = build_prompt(pieces, token_to_id_);
  const std::size_t P = prompt.size();
  const std::size_t budget = P > 1024 ? 0 : std::min<std::size_t>(1024 - P, 512);

  Inputs ein;
  auto audio = tensor_f32(samples, {1, static_cast<std::int64_t>(samples.size())});
  if (!audio) return std::unexpected(audio.error());
  ein.emplace_back(encoder_input_name_, std::move(*audio));
  auto eout = encoder_.run(std::move(ein));
  if (!eout) return std::unexpected(eout.error());
  auto ck = eout->get("n_layer_cross_k", "Missing expected output: n_layer_cross_k");
  if (!ck) return std::unexpected(ck.error());
  auto cv = eout->get("n_layer_cross_v", "Missing expected output: n_layer_cross_v");
  if (!cv) return std::unexpected(cv.error());
  auto cross_k = view_f32(**ck);
  if (!cross_k) return std::unexpected(cross_k.error());
  auto cross_v = view_f32(**cv);
  if (!cross_v) return std::unexpected(cross_v.error());

  const auto names = decoder_inputs();
  std::vector<std::int64_t> cache_shape(std::begin(kCache), std::end(kCache));
  auto k0 = zeros_f32(cache_shape);
  if (!k0) return std::unexpected(k0.error());
  auto v0 = zeros_f32(cache_shape);
  if (!v0) return std::unexpected(v0.error());
  Ort::Value self_k = std::move(*k0), self_v = std::move(*v0);
  RepeatGuard guard{static_cast<std::size_t>(eos_id_), 8};
  std::vector<std::int64_t> generated;
  std::int64_t position = 0;
  if (P < 1024) {
    for (std::size_t step = 0; step < budget; ++step) {
      Inputs in;
      auto ids = step == 0 ? tensor_i64(prompt, {1, static_cast<std::int64_t>(P)})
                           : tensor_i64(std::span(&generated.back(), 1), {1, 1});
      if (!ids) return std::unexpected(ids.error());
      auto k = tensor_f32(cross_k->span(), cross_k->shape);
      if (!k) return std::unexpected(k.error());
      auto v = tensor_f32(cross_v->span(), cross_v->shape);
      if (!v) return std::unexpected(v.error());
      auto pos = tensor_i64(std::span(&position, 1), {});
      if (!pos) return std::unexpected(pos.error());
      in.emplace_back(names[0], std::move(*ids));
      in.emplace_back(names[1], std::move(self_k));
      in.emplace_back(names[2], std::move(self_v));
      in.emplace_back(names[3], std::move(*k));
      in.emplace_back(names[4], std::move(*v));
      in.emplace_back(names[5], std::move(*pos));
      auto out = decoder_.run(std::move(in));
      if (!out) return std::unexpected(out.error());
      auto lg = out->get("logits", "Missing logits output");
      if (!lg) return std::unexpected(lg.error());
      auto logits = view_f32(**lg);
      if (!logits) return std::unexpected(logits.error());
      const auto& s = logits->shape;
      if (s.size() != 3 || s[2] < 1) return inference(fmt::format("logits have shape {}", shape_text(s)));
      const std::int64_t last = s[1] > 0 ? s[1] - 1 : 0;
      const auto V = static_cast<std::size_t>(s[2]);
      if (logits->count < (static_cast<std::size_t>(last) + 1) * V)
        return inference(fmt::format("logits of shape {} hold no last position", shape_text(s)));
      auto [go, token] = repeat_guard(guard, std::span(logits->data + static_cast<std::size_t>(last) * V, V));
      if (!go) break;
      generated.push_back(static_cast<std::int64_t>(token));
      auto nk = out->get("out_n_layer_self_k_cache", "Missing expected output: out_n_layer_self_k_cache");
      if (!nk) return std::unexpected(nk.error());
      auto nv = out->get("out_n_layer_self_v_cache", "Missing expected output: out_n_layer_self_v_cache");
      if (!nv) return std::unexpected(nv.error());
      self_k = std::move(**nk);
      self_v = std::move(**nv);
      position += step == 0 ? static_cast<std::int64_t>(P) : 1;
    }
  }
  return pieces_to_text(generated, pieces_);
}

}  // namespace bf::onnx
