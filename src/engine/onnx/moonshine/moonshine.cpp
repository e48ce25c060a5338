#include "engine/onnx/moonshine/moonshine.hpp"

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::moonshine::model";
constexpr std::string_view kEncIn[] = {"input_values"};
constexpr std::string_view kEncOut[] = {"last_hidden_state"};
constexpr std::string_view kDecIn[] = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
constexpr std::string_view kDecOut[] = {"logits"};

bool contains(const std::vector<std::string>& v, std::string_view n) {
  for (const auto& x : v)
    if (x == n) return true;
  return false;
}

std::string kv_name(std::string_view prefix, std::size_t layer, std::string_view kind, std::string_view part) {
  return fmt::format("{}.{}.{}.{}", prefix, layer, kind, part);
}

std::string position_text(std::string_view text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}
}  // namespace

MoonshineVariant moonshine_variant(std::uint8_t code) {
  static constexpr float rate[] = {6, 13, 13, 13, 13, 8, 13, 6, 6};
  MoonshineVariant v;
  v.layers = code < 7 ? 6 : 8;
  v.head_dim = code < 7 ? 36 : 52;
  v.heads = 8;
  v.tokens_per_second = rate[std::min<std::uint8_t>(code, 8)];
  return v;
}

Res<MoonshineTokenizer> parse_moonshine_tokenizer(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return config(std::string(e.what()) + position_text(text, e.byte > 0 ? e.byte - 1 : 0));
  } catch (const nlohmann::json::exception& e) {
    return config(e.what());
  }
  MoonshineTokenizer t;
  const nlohmann::json* vocab = nullptr;
  if (doc.is_object() && doc.contains("model") && doc["model"].is_object() && doc["model"].contains("vocab") &&
      doc["model"]["vocab"].is_object())
    vocab = &doc["model"]["vocab"];
  if (vocab)
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
      const auto& v = it.value();
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
        t.vocab[static_cast<std::uint32_t>(v.get<std::uint64_t>())] = it.key();
    }
  if (t.vocab.empty()) return config("No vocabulary found in tokenizer.json");
  if (doc.is_object() && doc.contains("added_tokens") && doc["added_tokens"].is_array())
    for (const auto& a : doc["added_tokens"]) {
      if (!a.is_object() || !a.contains("special") || !a["special"].is_boolean() || !a["special"].get<bool>()) continue;
      if (!a.contains("id")) continue;
      const auto& id = a["id"];
      if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0))
        t.special_ids.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
    }
  return t;
}

std::size_t MoonshineEngine::budget(std::size_t samples, float tps) {
  float duration = static_cast<float>(samples) / 16000.0f;
  return static_cast<std::size_t>(std::ceil(duration * tps));
}

Res<MoonshineEngine> MoonshineEngine::load(const std::filesystem::path& dir, std::uint8_t variant) {
  auto enc_path = resolve_model_path(dir, "encoder_model", Quantization::FP32);
  auto dec_path = resolve_model_path(dir, "decoder_model_merged", Quantization::FP32);
  std::error_code ec;
  if (!std::filesystem::exists(enc_path, ec)) return model_not_found(enc_path);
  if (!std::filesystem::exists(dec_path, ec)) return model_not_found(dec_path);
  log::info(kTarget, "Loading Moonshine encoder from {}...", enc_path.string());
  auto enc = Session::create(enc_path);
  if (!enc) return std::unexpected(enc.error());
  log::info(kTarget, "Loading Moonshine decoder from {}...", dec_path.string());
  auto dec = Session::create(dec_path);
  if (!dec) return std::unexpected(dec.error());
  if (auto r = enc->require("Moonshine encoder", kEncIn, kEncOut); !r) return std::unexpected(r.error());
  if (auto r = dec->require("Moonshine decoder", kDecIn, kDecOut); !r) return std::unexpected(r.error());
  MoonshineEngine e;
  e.encoder_ = std::move(*enc);
  e.decoder_ = std::move(*dec);
  e.encoder_input_names_ = e.encoder_.input_names();
  e.decoder_input_names_ = e.decoder_.input_names();
  e.variant_ = variant;
  e.cache_ = moonshine_variant(variant);
  // The cache follows the graph: an export with fewer layers or another head size than the
  // variant's would otherwise fail every run.
  std::size_t layers = 0;
  while (e.decoder_.input(kv_name("past_key_values", layers, "decoder", "key"))) ++layers;
  if (layers > 0) {
    e.cache_.layers = layers;
    const auto& shape = e.decoder_.input(kv_name("past_key_values", 0, "decoder", "key"))->shape;
    if (shape.size() == 4 && shape[1] > 0) e.cache_.heads = static_cast<std::size_t>(shape[1]);
    if (shape.size() == 4 && shape[3] > 0) e.cache_.head_dim = static_cast<std::size_t>(shape[3]);
    for (std::size_t l = 0; l < layers; ++l)
      for (auto kind : {"decoder", "encoder"})
        for (auto part : {"key", "value"})
          if (!e.decoder_.input(kv_name("past_key_values", l, kind, part)))
            return config(fmt::format("Moonshine decoder graph {} has no input named '{}'",
                                      dec_path.filename().string(), kv_name("past_key_values", l, kind, part)));
  }
  auto tok_path = dir / "tokenizer.json";
  if (!std::filesystem::exists(tok_path, ec)) return model_not_found(tok_path);
  std::ifstream in(tok_path, std::ios::binary);
  if (!in) return io_error(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tok = parse_moonshine_tokenizer(text);
  if (!tok) return std::unexpected(tok.error());
  e.tok_ = std::move(*tok);
  return e;
}

Res<std::string> MoonshineEngine::transcribe(std::span<const float> samples) {
  float duration = static_cast<float>(samples.size()) / 16000.0f;
  auto max = budget(samples.size(), moonshine_variant(variant_).tokens_per_second);
  log::debug(kTarget, "Transcribing {} samples ({}s), max_length={}", samples.size(), duration, max);
  auto ids = generate(samples, max);
  if (!ids) return std::unexpected(ids.error());
  return decode(*ids);
}

Res<std::vector<std::int64_t>> MoonshineEngine::generate(std::span<const float> samples, std::size_t max_tokens) {
  float duration = static_cast<float>(samples.size()) / 16000.0f;
  if (!(duration >= 0.1f && duration <= 64.0f))
    return inference(fmt::format("Audio duration must be between 0.1s and 64s, got {}s", duration));
  const auto N = static_cast<std::int64_t>(samples.size());
  std::vector<std::int64_t> mask(samples.size(), 1);
  Inputs ein;
  auto iv = tensor_f32(samples, {1, N});
  if (!iv) return std::unexpected(iv.error());
  ein.emplace_back("input_values", std::move(*iv));
  if (contains(encoder_input_names_, "attention_mask")) {
    auto m = tensor_i64(mask, {1, N});
    if (!m) return std::unexpected(m.error());
    ein.emplace_back("attention_mask", std::move(*m));
  }
  auto eout = encoder_.run(std::move(ein));
  if (!eout) return std::unexpected(eout.error());
  auto hid_v = eout->get("last_hidden_state", "Missing output: last_hidden_state");
  if (!hid_v) return std::unexpected(hid_v.error());
  auto hidden = view_f32(**hid_v);
  if (!hidden) return std::unexpected(hidden.error());
  std::vector<float> hidden_data(hidden->data, hidden->data + hidden->count);
  std::vector<std::int64_t> hidden_shape = hidden->shape;

  struct Entry {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
  };
  std::map<std::string, Entry> cache;
  const auto hd = static_cast<std::int64_t>(cache_.head_dim), heads = static_cast<std::int64_t>(cache_.heads);
  for (std::size_t l = 0; l < cache_.layers; ++l)
    for (auto kind : {"decoder", "encoder"})
      for (auto part : {"key", "value"}) cache[kv_name("past_key_values", l, kind, part)] = {{0, heads, 1, hd}, {}};

  std::vector<std::int64_t> ids{1};
  std::int64_t current = 1;
  RepeatGuard guard{2, 8};
  const bool dec_mask = contains(decoder_input_names_, "encoder_attention_mask");
  for (std::size_t step = 0; step < max_tokens; ++step) {
    Inputs din;
    for (const auto& [name, entry] : cache) {
      auto t = tensor_f32(entry.data, entry.shape);
      if (!t) return std::unexpected(t.error());
      din.emplace_back(name, std::move(*t));
    }
    auto tid = tensor_i64(std::span<const std::int64_t>(&current, 1), {1, 1});
    if (!tid) return std::unexpected(tid.error());
    din.emplace_back("input_ids", std::move(*tid));
    auto hs = tensor_f32(hidden_data, hidden_shape);
    if (!hs) return std::unexpected(hs.error());
    din.emplace_back("encoder_hidden_states", std::move(*hs));
    auto ucb = tensor_bool(step != 0, {1});
    if (!ucb) return std::unexpected(ucb.error());
    din.emplace_back("use_cache_branch", std::move(*ucb));
    if (dec_mask) {
      auto m = tensor_i64(mask, {1, N});
      if (!m) return std::unexpected(m.error());
      din.emplace_back("encoder_attention_mask", std::move(*m));
    }
    auto dout = decoder_.run(std::move(din));
    if (!dout) return std::unexpected(dout.error());
    auto lg = dout->get("logits", "Missing output: logits");
    if (!lg) return std::unexpected(lg.error());
    auto logits = view_f32(**lg);
    if (!logits) return std::unexpected(logits.error());
    if (logits->shape.size() != 3 || logits->shape[0] < 1 || logits->shape[1] < 1 || logits->shape[2] < 1)
      return inference(fmt::format("logits have shape {}; expected [batch, sequence, vocabulary]",
                                   shape_text(logits->shape)));
    const std::int64_t V = logits->shape[2];
    std::span<const float> row(logits->data + (logits->shape[1] - 1) * V, static_cast<std::size_t>(V));
    auto [go, token] = repeat_guard(guard, row);
    if (!go) break;
    ids.push_back(static_cast<std::int64_t>(token));
    current = static_cast<std::int64_t>(token);
    for (std::size_t l = 0; l < cache_.layers; ++l)
      for (auto kind : {"decoder", "encoder"}) {
        if (std::string_view(kind) == "encoder" && step != 0) continue;
        for (auto part : {"key", "value"}) {
          auto* p = dout->find(kv_name("present", l, kind, part));
          if (!p) continue;
          auto v = view_f32(*p);
          if (!v) return std::unexpected(v.error());
          cache[kv_name("past_key_values", l, kind, part)] = {v->shape, std::vector<float>(v->data, v->data + v->count)};
        }
      }
  }
  return ids;
}

std::string MoonshineEngine::decode(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (auto id : ids) {
    auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) & 0xFFFFFFFFu);
    if (std::find(tok_.special_ids.begin(), tok_.special_ids.end(), low) != tok_.special_ids.end()) continue;
    auto it = tok_.vocab.find(low);
    if (it == tok_.vocab.end()) continue;
    if (auto b = parse_byte_piece(it->second)) bytes.push_back(static_cast<char>(*b));
    else bytes += marker_to_space(it->second);
  }
  std::string text = lossy_utf8(bytes);
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace bf::onnx
