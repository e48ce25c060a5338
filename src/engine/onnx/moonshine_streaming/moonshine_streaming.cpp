#include "engine/onnx/moonshine_streaming/moonshine_streaming.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/onnx/core/tokens.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::moonshine::streaming";

struct Needs {
  std::string_view name;
  std::vector<std::string_view> in, out;
};
const Needs kComponents[] = {
    {"frontend",
     {"audio_chunk", "sample_buffer", "sample_len", "conv1_buffer", "conv2_buffer", "frame_count"},
     {"features", "sample_buffer_out", "sample_len_out", "conv1_buffer_out", "conv2_buffer_out", "frame_count_out"}},
    {"encoder", {"features"}, {"encoded"}},
    {"adapter", {"encoded", "pos_offset"}, {"memory"}},
    {"cross_kv", {"memory"}, {"k_cross", "v_cross"}},
    {"decoder_kv", {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"}, {"out_k_self", "out_v_self", "logits"}},
};

Res<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return io_error(std::error_code(errno ? errno : EIO, std::generic_category()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// First `n` values of an output; a shorter output is refused rather than read past its end.
Res<View<float>> at_least(Ort::Value& v, std::size_t n, std::string_view name) {
  auto f = view_f32(v);
  if (!f) return f;
  if (f->count < n) return inference(fmt::format("Output {} holds {} values, {} needed", name, f->count, n));
  return f;
}
}  // namespace

Res<MoonshineStreamingConfig> parse_streaming_config(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return config(e.what());
  }
  auto get = [&](const char* key) -> std::uint64_t {
    if (!doc.is_object() || !doc.contains(key)) return 0;
    const auto& v = doc[key];
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;  // negative, fractional or not a number
  };
  MoonshineStreamingConfig c;
  c.max_seq_len = get("max_seq_len");
  if (c.max_seq_len == 0) c.max_seq_len = 448;
  c.encoder_dim = get("encoder_dim");
  c.decoder_dim = get("decoder_dim");
  c.depth = get("depth");
  c.nheads = get("nheads");
  c.head_dim = get("head_dim");
  c.vocab_size = get("vocab_size");
  c.bos_id = get("bos_id");
  c.eos_id = get("eos_id");
  c.frame_len = get("frame_len");
  c.total_lookahead = get("total_lookahead");
  c.d_model_frontend = get("d_model_frontend");
  c.c1 = get("c1");
  c.c2 = get("c2");
  if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0)
    return config("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
  // Sizes multiply into buffer lengths; absurd values would overflow them.
  for (auto v : {c.encoder_dim, c.decoder_dim, c.depth, c.nheads, c.head_dim, c.vocab_size, c.d_model_frontend, c.c1})
    if (v > (1u << 20)) return config(fmt::format("Invalid streaming config: dimension {} is too large", v));
  return c;
}

std::vector<std::string> parse_tokenizer_bin(std::string_view b) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < b.size()) {
    auto first = static_cast<unsigned char>(b[i]);
    std::size_t len = 0, head = 1;
    if (first == 0) {
      out.emplace_back();
      ++i;
      continue;
    }
    if (first < 128) {
      len = first;
    } else {
      if (i + 1 >= b.size()) break;
      len = (first - 128u) + 128u * static_cast<unsigned char>(b[i + 1]);
      head = 2;
    }
    if (i + head + len > b.size()) break;
    out.emplace_back(b.substr(i + head, len));
    i += head + len;
  }
  return out;
}

Res<Session> MoonshineStreamingEngine::load_component(const std::filesystem::path& dir, Quantization q,
                                                      int threads, std::string_view name) {
  std::vector<std::string> cands;
  if (q == Quantization::FP32) {
    cands = {fmt::format("{}.ort", name), fmt::format("{}.onnx", name)};
  } else {
    auto s = quantization_suffix(q);
    cands = {fmt::format("{}.{}.ort", name, s), fmt::format("{}.ort", name), fmt::format("{}.{}.onnx", name, s),
             fmt::format("{}.onnx", name)};
  }
  std::error_code ec;
  for (const auto& c : cands) {
    auto p = dir / c;
    if (std::filesystem::exists(p, ec)) {
      log::info(kTarget, "Loading streaming model component: {}", p.string());
      auto s = Session::create(p, threads);
      if (!s) return s;
      for (const auto& n : kComponents)
        if (n.name == name)
          if (auto r = s->require(fmt::format("Moonshine streaming {}", name), n.in, n.out); !r)
            return std::unexpected(r.error());
      return s;
    }
  }
  return model_not_found(dir / cands.front());
}

Res<MoonshineStreamingEngine> MoonshineStreamingEngine::load(const std::filesystem::path& dir, Quantization q,
                                                             int threads) {
  auto cfg_path = dir / "streaming_config.json";
  std::error_code ec;
  if (!std::filesystem::exists(cfg_path, ec) || ec) return model_not_found(cfg_path);
  auto text = read_file(cfg_path);
  if (!text) return std::unexpected(text.error());
  auto cfg = parse_streaming_config(*text);
  if (!cfg) return std::unexpected(cfg.error());
  MoonshineStreamingEngine e;
  e.config_ = *cfg;
  Session* slots[] = {&e.frontend_, &e.encoder_, &e.adapter_, &e.cross_kv_, &e.decoder_kv_};
  for (std::size_t i = 0; i < 5; ++i) {
    auto s = load_component(dir, q, threads, kComponents[i].name);
    if (!s) return std::unexpected(s.error());
    *slots[i] = std::move(*s);
  }
  auto tok_path = dir / "tokenizer.bin";
  if (!std::filesystem::exists(tok_path, ec)) return model_not_found(tok_path);
  auto bytes = read_file(tok_path);
  if (!bytes) return std::unexpected(bytes.error());
  e.tokens_ = parse_tokenizer_bin(*bytes);
  if (e.tokens_.empty()) return bf::onnx::config("No tokens found in tokenizer.bin");
  log::info(kTarget, "Loaded streaming model from {}", dir.string());
  return e;
}

Res<std::vector<std::int64_t>> MoonshineStreamingEngine::generate(std::span<const float> samples) {
  const auto& c = config_;
  const auto I = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  std::vector<float> sample_buffer(79, 0.0f), conv1(c.d_model_frontend * 4, 0.0f), conv2(c.c1 * 4, 0.0f);
  std::int64_t sample_len = 0, frame_count = 0;
  std::vector<float> features, memory;
  std::size_t total_frames = 0, encoded_frames = 0, memory_frames = 0;
  std::int64_t pos_offset = 0;
  const std::size_t N = samples.size();

  for (std::size_t at = 0; at < N; at += 1280) {
    const std::size_t C = std::min<std::size_t>(1280, N - at);
    Inputs in;
    auto add = [&](const char* name, Res<Ort::Value> v) -> Res<void> {
      if (!v) return std::unexpected(v.error());
      in.emplace_back(name, std::move(*v));
      return {};
    };
    for (auto r : {add("audio_chunk", tensor_f32(samples.subspan(at, C), {1, I(C)})),
                   add("sample_buffer", tensor_f32(sample_buffer, {1, 79})),
                   add("sample_len", tensor_i64(std::span(&sample_len, 1), {1})),
                   add("conv1_buffer", tensor_f32(conv1, {1, I(c.d_model_frontend), 4})),
                   add("conv2_buffer", tensor_f32(conv2, {1, I(c.c1), 4})),
                   add("frame_count", tensor_i64(std::span(&frame_count, 1), {1}))})
      if (!r) return std::unexpected(r.error());
    auto out = frontend_.run(std::move(in));
    if (!out) return std::unexpected(out.error());
    auto fv = out->get("features", "Missing output: features");
    if (!fv) return std::unexpected(fv.error());
    auto f = view_f32(**fv);
    if (!f) return inference("features not contiguous");
    if (f->shape.size() != 3) return inference(fmt::format("features have shape {}", shape_text(f->shape)));
    const auto T = static_cast<std::size_t>(std::max<std::int64_t>(f->shape[1], 0));
    if (T >= 1) {
      if (static_cast<std::uint64_t>(f->shape[2]) != c.encoder_dim || f->count < T * c.encoder_dim)
        return inference(fmt::format("features have shape {}; frames of {} values expected", shape_text(f->shape),
                                     c.encoder_dim));
      features.insert(features.end(), f->data, f->data + T * c.encoder_dim);
      total_frames += T;
    }
    auto sb = out->get("sample_buffer_out", "Missing output: sample_buffer_out");
    if (!sb) return std::unexpected(sb.error());
    auto sbv = at_least(**sb, 79, "sample_buffer_out");
    if (!sbv) return std::unexpected(sbv.error());
    std::copy(sbv->data, sbv->data + 79, sample_buffer.begin());
    auto sl = out->get("sample_len_out", "Missing output: sample_len_out");
    if (!sl) return std::unexpected(sl.error());
    auto slv = view_i64(**sl);
    if (!slv || slv->count < 1) return inference("Output sample_len_out holds no value");
    sample_len = slv->data[0];
    for (auto [name, buf] : {std::pair{"conv1_buffer_out", &conv1}, std::pair{"conv2_buffer_out", &conv2}}) {
      auto cb = out->get(name, fmt::format("Missing output: {}", name));
      if (!cb) return std::unexpected(cb.error());
      auto cv = view_f32(**cb);
      if (!cv) return std::unexpected(cv.error());
      std::fill(buf->begin(), buf->end(), 0.0f);
      std::copy(cv->data, cv->data + std::min(cv->count, buf->size()), buf->begin());
    }
    auto fc = out->get("frame_count_out", "Missing output: frame_count_out");
    if (!fc) return std::unexpected(fc.error());
    auto fcv = view_i64(**fc);
    if (!fcv || fcv->count < 1) return inference("Output frame_count_out holds no value");
    frame_count = fcv->data[0];
  }

  if (total_frames > encoded_frames) {
    const std::size_t n = total_frames - encoded_frames;
    const std::size_t left = 16 * c.depth;
    const std::size_t s = encoded_frames > left ? encoded_frames - left : 0;
    const std::size_t o = encoded_frames - s;
    Inputs in;
    auto win = tensor_f32(std::span(features).subspan(s * c.encoder_dim, (total_frames - s) * c.encoder_dim),
                          {1, I(total_frames - s), I(c.encoder_dim)});
    if (!win) return std::unexpected(win.error());
    in.emplace_back("features", std::move(*win));
    auto out = encoder_.run(std::move(in));
    if (!out) return std::unexpected(out.error());
    auto ev = out->get("encoded", "Missing output: encoded");
    if (!ev) return std::unexpected(ev.error());
    auto enc = view_f32(**ev);
    if (!enc) return inference("encoded not contiguous");
    const std::int64_t rows = enc->shape.size() >= 2 ? enc->shape[1] : 0;
    if (rows < I(o + n))
      return inference(fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", o, n, rows));
    if (enc->count < (o + n) * c.encoder_dim)
      return inference(fmt::format("Output encoded holds {} values, {} needed", enc->count, (o + n) * c.encoder_dim));
    Inputs ain;
    auto rows_in = tensor_f32(std::span(enc->data + o * c.encoder_dim, n * c.encoder_dim), {1, I(n), I(c.encoder_dim)});
    if (!rows_in) return std::unexpected(rows_in.error());
    auto po = tensor_i64(std::span(&pos_offset, 1), {1});
    if (!po) return std::unexpected(po.error());
    ain.emplace_back("encoded", std::move(*rows_in));
    ain.emplace_back("pos_offset", std::move(*po));
    auto aout = adapter_.run(std::move(ain));
    if (!aout) return std::unexpected(aout.error());
    auto mv = aout->get("memory", "Missing output: memory");
    if (!mv) return std::unexpected(mv.error());
    auto mem = at_least(**mv, n * c.decoder_dim, "memory");
    if (!mem) return std::unexpected(mem.error());
    memory.insert(memory.end(), mem->data, mem->data + n * c.decoder_dim);
    memory_frames += n;
    pos_offset += I(n);
    encoded_frames = total_frames;
  }
  std::vector<std::int64_t> result;
  if (memory_frames == 0) return result;

  // Cross keys and values from the whole memory.
  std::vector<float> k_cross, v_cross;
  std::int64_t cross_len = 0;
  {
    Inputs in;
    auto m = tensor_f32(memory, {1, I(memory_frames), I(c.decoder_dim)});
    if (!m) return std::unexpected(m.error());
    in.emplace_back("memory", std::move(*m));
    auto out = cross_kv_.run(std::move(in));
    if (!out) return std::unexpected(out.error());
    auto kv = out->get("k_cross", "Missing output: k_cross");
    if (!kv) return std::unexpected(kv.error());
    auto kshape = shape_of(**kv);
    if (kshape.size() < 4) return inference(fmt::format("k_cross has shape {}", shape_text(kshape)));
    cross_len = kshape[3];
    const std::size_t count = c.depth * c.nheads * static_cast<std::size_t>(cross_len) * c.head_dim;
    auto k = at_least(**kv, count, "k_cross");
    if (!k) return std::unexpected(k.error());
    k_cross.assign(k->data, k->data + count);
    auto vv = out->get("v_cross", "Missing output: v_cross");
    if (!vv) return std::unexpected(vv.error());
    auto v = at_least(**vv, count, "v_cross");
    if (!v) return std::unexpected(v.error());
    v_cross.assign(v->data, v->data + count);
  }

  const float secs = static_cast<float>(N) / 16000.0f;
  const std::size_t budget =
      std::min<std::size_t>(static_cast<std::size_t>(std::ceil(secs * 6.5f)), static_cast<std::size_t>(c.max_seq_len));
  if (budget == 0) return result;
  std::int64_t current = I(c.bos_id);
  RepeatGuard guard{static_cast<std::size_t>(c.eos_id), 8};
  std::vector<float> k_self, v_self;
  std::int64_t self_len = 0;
  const std::size_t per_pos = c.depth * c.nheads * c.head_dim;
  while (result.size() < budget) {
    k_self.resize(per_pos * static_cast<std::size_t>(self_len), 0.0f);
    v_self.resize(per_pos * static_cast<std::size_t>(self_len), 0.0f);
    Inputs in;
    const std::vector<std::int64_t> self_shape{I(c.depth), 1, I(c.nheads), self_len, I(c.head_dim)};
    const std::vector<std::int64_t> cross_shape{I(c.depth), 1, I(c.nheads), cross_len, I(c.head_dim)};
    auto add = [&](const char* name, Res<Ort::Value> v) -> Res<void> {
      if (!v) return std::unexpected(v.error());
      in.emplace_back(name, std::move(*v));
      return {};
    };
    for (auto r : {add("token", tensor_i64(std::span(&current, 1), {1, 1})), add("k_self", tensor_f32(k_self, self_shape)),
                   add("v_self", tensor_f32(v_self, self_shape)), add("out_k_cross", tensor_f32(k_cross, cross_shape)),
                   add("out_v_cross", tensor_f32(v_cross, cross_shape))})
      if (!r) return std::unexpected(r.error());
    auto out = decoder_kv_.run(std::move(in));
    if (!out) return std::unexpected(out.error());
    auto ks = out->get("out_k_self", "Missing output: out_k_self");
    if (!ks) return std::unexpected(ks.error());
    auto vs = out->get("out_v_self", "Missing output: out_v_self");
    if (!vs) return std::unexpected(vs.error());
    auto kshape = shape_of(**ks);
    if (kshape.size() < 4 || kshape[3] < 0) return inference(fmt::format("out_k_self has shape {}", shape_text(kshape)));
    const std::size_t count = per_pos * static_cast<std::size_t>(kshape[3]);
    auto kv = at_least(**ks, count, "out_k_self");
    if (!kv) return std::unexpected(kv.error());
    auto vv = at_least(**vs, count, "out_v_self");
    if (!vv) return std::unexpected(vv.error());
    k_self.assign(kv->data, kv->data + count);
    v_self.assign(vv->data, vv->data + count);
    self_len = kshape[3];
    auto lg = out->get("logits", "Missing output: logits");
    if (!lg) return std::unexpected(lg.error());
    auto logits = at_least(**lg, c.vocab_size, "logits");
    if (!logits) return std::unexpected(logits.error());
    auto [go, token] = repeat_guard(guard, std::span(logits->data, c.vocab_size));
    if (!go) break;
    result.push_back(I(token));
    current = I(token);
  }
  return result;
}

std::string MoonshineStreamingEngine::text(std::span<const std::int64_t> ids) const {
  std::string bytes;
  for (auto id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) continue;
    const auto& t = tokens_[static_cast<std::size_t>(id)];
    if (t.empty() || (t.size() >= 3 && t.front() == '<' && t.back() == '>')) continue;
    bytes += t;
  }
  return trim_unicode(marker_to_space(lossy_utf8(bytes)));
}

Res<std::string> MoonshineStreamingEngine::transcribe(std::span<const float> samples) {
  auto ids = generate(samples);
  if (!ids) return std::unexpected(ids.error());
  return text(*ids);
}

}  // namespace bf::onnx
