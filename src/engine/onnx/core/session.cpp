#include "engine/onnx/core/session.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cpu_provider_factory.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace bf::onnx {

namespace {
constexpr std::string_view kTarget = "transcribe_onnx::onnx::session";
std::atomic<std::uint8_t> g_accelerator{static_cast<std::uint8_t>(OrtAccelerator::Auto)};
std::atomic<int> g_default_threads{0};
std::atomic<int> g_default_inter_threads{0};

Ort::Env& env() {
  static Ort::Env e = [] {
    // Left alone, ONNX Runtime keeps a device id and a log of every session under
    // ~/.cache/Microsoft and sends them to Microsoft; nothing of a user's leaves the machine.
    // The variable is read when the first environment is made (the application's main sets
    // it before any thread starts; here it covers the tools and tests).
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    Ort::Env made(ORT_LOGGING_LEVEL_ERROR, "brook-fen-onnx");
    made.DisableTelemetryEvents();
    return made;
  }();
  return e;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string_view element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

ValueInfo describe(const std::string& name, const Ort::TypeInfo& ti) {
  ValueInfo v;
  v.name = name;
  if (ti.GetONNXType() == ONNX_TYPE_TENSOR) {
    auto t = ti.GetTensorTypeAndShapeInfo();
    v.is_tensor = true;
    v.element = t.GetElementType();
    v.shape = t.GetShape();
    v.type = fmt::format("tensor({}){}", element_name(v.element), shape_text(v.shape));
  } else {
    v.type = fmt::format("non-tensor value (kind {})", static_cast<int>(ti.GetONNXType()));
  }
  return v;
}

template <typename T>
Res<Ort::Value> owned_tensor(std::span<const T> data, std::vector<std::int64_t> shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0) return inference(fmt::format("negative dimension in tensor shape {}", shape_text(shape)));
    n *= static_cast<std::size_t>(d);
  }
  if (n != data.size())
    return inference(fmt::format("tensor shape {} needs {} values, got {}", shape_text(shape), n, data.size()));
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto v = Ort::Value::CreateTensor<T>(alloc, shape.data(), shape.size());
    if (n) std::memcpy(v.template GetTensorMutableData<T>(), data.data(), n * sizeof(T));
    return v;
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
}

template <typename T>
Res<View<T>> view_of(const Ort::Value& v, ONNXTensorElementDataType want) {
  try {
    if (!v.IsTensor()) return inference("value is not a tensor");
    auto info = v.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != want)
      return inference(fmt::format("tensor holds {}, expected {}", element_name(info.GetElementType()), element_name(want)));
    View<T> out;
    out.shape = info.GetShape();
    out.count = info.GetElementCount();
    out.data = v.GetTensorData<T>();
    return out;
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
}
}  // namespace

std::string_view quantization_suffix(Quantization q) {
  switch (q) {
    case Quantization::FP32: return "";
    case Quantization::FP16: return "fp16";
    case Quantization::INT8: return "int8";
    case Quantization::INT4: return "int4";
  }
  return "";
}

std::string_view accelerator_name(OrtAccelerator a) {
  switch (a) {
    case OrtAccelerator::Auto: return "auto";
    case OrtAccelerator::Cpu: return "cpu";
    case OrtAccelerator::Cuda: return "cuda";
    case OrtAccelerator::DirectMl: return "directml";
    case OrtAccelerator::Rocm: return "rocm";
  }
  return "auto";
}

std::optional<OrtAccelerator> accelerator_from_name(std::string_view name) {
  for (auto a : {OrtAccelerator::Auto, OrtAccelerator::Cpu, OrtAccelerator::Cuda, OrtAccelerator::DirectMl,
                 OrtAccelerator::Rocm})
    if (accelerator_name(a) == name) return a;
  return std::nullopt;
}

void set_ort_accelerator(OrtAccelerator a) { g_accelerator.store(static_cast<std::uint8_t>(a)); }
OrtAccelerator ort_accelerator() { return static_cast<OrtAccelerator>(g_accelerator.load()); }
void set_ort_default_threads(int n) { g_default_threads.store(std::max(n, 0)); }
int ort_default_threads() { return g_default_threads.load(); }
void set_ort_default_inter_threads(int n) { g_default_inter_threads.store(std::max(n, 0)); }
int ort_default_inter_threads() { return g_default_inter_threads.load(); }

fs::path resolve_model_path(const fs::path& dir, std::string_view name, Quantization q) {
  fs::path plain = dir / fmt::format("{}.onnx", name);
  if (q == Quantization::FP32) return plain;
  auto suffix = quantization_suffix(q);
  fs::path candidate = dir / fmt::format("{}.{}.onnx", name, suffix);
  if (file_exists(candidate)) {
    log::info(kTarget, "Loading {} model: {}", suffix, candidate.string());
    return candidate;
  }
  log::warn(kTarget, "{} model not found at {}, falling back to {}.onnx", suffix, candidate.string(), name);
  return plain;
}

Res<fs::path> find_onnx_file(const fs::path& dir, std::string_view c1, std::string_view c2, std::string_view reported) {
  for (const fs::path& base : {dir, dir / "onnx"})
    for (auto c : {c1, c2})
      if (file_exists(base / c)) return base / c;
  return model_not_found(dir / reported);
}

Res<fs::path> find_first_onnx_file(const fs::path& dir, std::span<const std::string_view> candidates) {
  for (std::size_t i = 0; i + 1 < candidates.size(); i += 2) {
    auto r = find_onnx_file(dir, candidates[i], candidates[i + 1], candidates[i]);
    if (r) return r;
  }
  if (candidates.size() % 2 == 1) {
    auto last = candidates.back();
    for (const fs::path& base : {dir, dir / "onnx"})
      if (file_exists(base / last)) return base / last;
  }
  return model_not_found(dir / (candidates.empty() ? std::string_view() : candidates.back()));
}

Ort::Value* Outputs::find(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return &values_[i];
  return nullptr;
}

Res<Ort::Value*> Outputs::get(std::string_view name, std::string missing) {
  if (auto* v = find(name)) return v;
  return inference(std::move(missing));
}

Res<Session> Session::create(const fs::path& path, std::optional<int> intra_threads, std::optional<int> inter_threads) {
  Session out;
  out.path_ = path;
  try {
    Ort::SessionOptions opts;
    opts.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    if (intra_threads && *intra_threads != 0) {
      opts.SetIntraOpNumThreads(*intra_threads);
    } else if (const int n = ort_default_threads(); n > 0) {
      opts.SetIntraOpNumThreads(n);
    }
    if (!inter_threads && ort_default_inter_threads() > 0) inter_threads = ort_default_inter_threads();
    if (inter_threads && *inter_threads == 1) {
      opts.SetExecutionMode(ORT_SEQUENTIAL);
      opts.SetInterOpNumThreads(1);
    } else {
      opts.SetExecutionMode(ORT_PARALLEL);
      if (inter_threads && *inter_threads > 1) opts.SetInterOpNumThreads(*inter_threads);
    }
    switch (ort_accelerator()) {
      case OrtAccelerator::Cuda:
      case OrtAccelerator::DirectMl:
      case OrtAccelerator::Rocm: {
        static constexpr std::string_view names[] = {"", "", "CUDA", "DirectML", "ROCm"};
        log::warn(kTarget, "{} support is not built into this application; the session falls back to the CPU",
                  names[static_cast<int>(ort_accelerator())]);
        break;
      }
      default: break;
    }
    opts.DisableCpuMemArena();
    if (OrtStatus* st = OrtSessionOptionsAppendExecutionProvider_CPU(opts, 0)) Ort::GetApi().ReleaseStatus(st);
    if (!file_exists(path)) return inference(fmt::format("File at `{}` does not exist", path.string()));
    out.s_ = std::make_shared<Ort::Session>(env(), path.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < out.s_->GetInputCount(); ++i) {
      auto name = out.s_->GetInputNameAllocated(i, alloc);
      out.inputs_.push_back(describe(name.get(), out.s_->GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < out.s_->GetOutputCount(); ++i) {
      auto name = out.s_->GetOutputNameAllocated(i, alloc);
      out.outputs_.push_back(describe(name.get(), out.s_->GetOutputTypeInfo(i)));
    }
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
  for (const auto& v : out.inputs_) log::info(kTarget, "Model input: name={}, type={}", v.name, v.type);
  for (const auto& v : out.outputs_) log::info(kTarget, "Model output: name={}, type={}", v.name, v.type);
  return out;
}

std::vector<std::string> Session::input_names() const {
  std::vector<std::string> n;
  for (const auto& v : inputs_) n.push_back(v.name);
  return n;
}

const ValueInfo* Session::input(std::string_view name) const {
  for (const auto& v : inputs_)
    if (v.name == name) return &v;
  return nullptr;
}
const ValueInfo* Session::output(std::string_view name) const {
  for (const auto& v : outputs_)
    if (v.name == name) return &v;
  return nullptr;
}

Res<void> Session::require(std::string_view graph, std::span<const std::string_view> ins,
                           std::span<const std::string_view> outs) const {
  for (auto n : ins)
    if (!input(n))
      return config(fmt::format("{} graph {} has no input named '{}'", graph, path_.filename().string(), n));
  for (auto n : outs)
    if (!output(n))
      return config(fmt::format("{} graph {} has no output named '{}'", graph, path_.filename().string(), n));
  return {};
}

Res<Outputs> Session::run(Inputs inputs) {
  Outputs out;
  std::vector<const char*> in_names, out_names;
  std::vector<Ort::Value> in_values;
  for (auto& [n, v] : inputs) {
    in_names.push_back(n.c_str());
    in_values.push_back(std::move(v));
  }
  for (const auto& o : outputs_) {
    out.names_.push_back(o.name);
    out_names.push_back(o.name.c_str());
  }
  try {
    out.values_ = s_->Run(Ort::RunOptions{nullptr}, in_names.data(), in_values.data(), in_values.size(),
                          out_names.data(), out_names.size());
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
  return out;
}

Res<std::optional<std::string>> Session::metadata_string(std::string_view key) const {
  try {
    Ort::ModelMetadata md = s_->GetModelMetadata();
    std::string k(key);
    if (k.find('\0') != std::string::npos) return std::optional<std::string>();
    Ort::AllocatorWithDefaultOptions alloc;
    Ort::AllocatedStringPtr v{nullptr, Ort::detail::AllocatedFree(alloc)};
    try {
      v = md.LookupCustomMetadataMapAllocated(k.c_str(), alloc);
    } catch (const Ort::Exception&) {
      return std::optional<std::string>();
    }
    if (!v) return std::optional<std::string>();
    std::string s(v.get());
    if (s.empty() || !is_valid_utf8(s)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(s));
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
}

std::expected<std::int32_t, std::string> parse_i32(std::string_view t) {
  if (t.empty()) return std::unexpected("cannot parse integer from empty string");
  bool neg = false;
  std::string_view d = t;
  if (d[0] == '+' || d[0] == '-') {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) break;
  }
  for (char c : d)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  if (neg) v = -v;
  if (v > 2147483647LL) return std::unexpected("number too large to fit in target type");
  if (v < -2147483648LL) return std::unexpected("number too small to fit in target type");
  return static_cast<std::int32_t>(v);
}

std::expected<std::vector<float>, std::string> parse_float_list(std::string_view text) {
  std::vector<float> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) return std::unexpected("cannot parse float from empty string");
    std::string_view body = piece;
    if (body[0] == '+') body.remove_prefix(1);
    float f = 0.0f;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), f);
    // "inf", "infinity" and "nan" are float literals too; from_chars reads them.
    if (ec == std::errc::result_out_of_range) {
      f = std::strtof(std::string(body).c_str(), nullptr);
      ec = {};
    }
    if (ec != std::errc() || p != body.data() + body.size() || body.empty() || body[0] == '+')
      return std::unexpected("invalid float literal");
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Res<std::optional<std::int32_t>> metadata_parse(const Session& s, std::string_view key,
                                                std::optional<std::int32_t> fallback) {
  auto v = s.metadata_string(key);
  if (!v) return config(fmt::format("failed to read metadata '{}': {}", key, v.error().message));
  if (!*v) return fallback;
  auto n = parse_i32(**v);
  if (!n) return config(fmt::format("failed to parse '{}': {}", key, n.error()));
  return std::optional<std::int32_t>(*n);
}

Res<std::optional<std::vector<float>>> metadata_floats(const Session& s, std::string_view key) {
  auto v = s.metadata_string(key);
  if (!v) return config(fmt::format("failed to read metadata '{}': {}", key, v.error().message));
  if (!*v) return std::optional<std::vector<float>>();
  auto f = parse_float_list(**v);
  if (!f) return config(fmt::format("failed to parse floats in '{}': {}", key, f.error()));
  return std::optional<std::vector<float>>(std::move(*f));
}

std::string resolve_input_name(std::span<const std::string> names, std::string_view preferred,
                               std::span<const std::string_view> aliases) {
  auto has = [&](std::string_view n) {
    for (const auto& x : names)
      if (x == n) return true;
    return false;
  };
  if (names.empty() || has(preferred)) return std::string(preferred);
  for (auto a : aliases)
    if (has(a)) return std::string(a);
  return std::string(preferred);
}

Res<Ort::Value> tensor_f32(std::span<const float> d, std::vector<std::int64_t> s) { return owned_tensor<float>(d, std::move(s)); }
Res<Ort::Value> tensor_i64(std::span<const std::int64_t> d, std::vector<std::int64_t> s) {
  return owned_tensor<std::int64_t>(d, std::move(s));
}
Res<Ort::Value> tensor_i32(std::span<const std::int32_t> d, std::vector<std::int64_t> s) {
  return owned_tensor<std::int32_t>(d, std::move(s));
}
Res<Ort::Value> tensor_bool(bool value, std::vector<std::int64_t> shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto v = Ort::Value::CreateTensor<bool>(alloc, shape.data(), shape.size());
    bool* p = v.GetTensorMutableData<bool>();
    for (std::size_t i = 0; i < n; ++i) p[i] = value;
    return v;
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
}
Res<Ort::Value> zeros_f32(std::vector<std::int64_t> shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0) return inference(fmt::format("negative dimension in tensor shape {}", shape_text(shape)));
    n *= static_cast<std::size_t>(d);
  }
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    auto v = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
    if (n) std::memset(v.GetTensorMutableData<float>(), 0, n * sizeof(float));
    return v;
  } catch (const Ort::Exception& e) {
    return inference(e.what());
  }
}

Res<View<float>> view_f32(const Ort::Value& v) { return view_of<float>(v, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT); }
Res<View<std::int64_t>> view_i64(const Ort::Value& v) {
  return view_of<std::int64_t>(v, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

std::vector<std::int64_t> shape_of(const Ort::Value& v) {
  try {
    if (!v.IsTensor()) return {};
    return v.GetTensorTypeAndShapeInfo().GetShape();
  } catch (const Ort::Exception&) {
    return {};
  }
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace bf::onnx
