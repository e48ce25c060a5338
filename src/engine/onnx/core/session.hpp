// ONNX model files and sessions: where a graph file is found in a model folder (with a
// preferred quantised variant), one ONNX Runtime session per graph on the CPU provider,
// the graph's custom metadata, and tensors in and out of a run. Runtime exceptions never
// leave this file: every call returns an Error of the Inference kind instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engine/onnx/core/error.hpp"

namespace bf::onnx {

namespace fs = std::filesystem;

enum class Quantization : std::uint8_t { FP32, FP16, INT8, INT4 };
std::string_view quantization_suffix(Quantization q);  // "", "fp16", "int8", "int4"

enum class OrtAccelerator : std::uint8_t { Auto, Cpu, Cuda, DirectMl, Rocm };
std::string_view accelerator_name(OrtAccelerator a);  // "auto", "cpu", "cuda", "directml", "rocm"
std::optional<OrtAccelerator> accelerator_from_name(std::string_view name);
// The process-wide preference, read whole at every session creation.
void set_ort_accelerator(OrtAccelerator a);
OrtAccelerator ort_accelerator();
// The intra-operator thread count of sessions opened without one; 0 (the start) leaves the
// runtime's own choice. For tools that compare engines at one thread count.
void set_ort_default_threads(int n);
int ort_default_threads();
// The inter-operator count of sessions opened without one; 0 (the start) leaves the parallel
// executor its own pool, 1 runs each graph's nodes one after the other. For tools that hold
// engines to one core budget.
void set_ort_default_inter_threads(int n);
int ort_default_inter_threads();

// dir/name.onnx for FP32 (nothing checked); else dir/name.{suffix}.onnx when it exists,
// falling back (with a warning) to dir/name.onnx.
fs::path resolve_model_path(const fs::path& dir, std::string_view name, Quantization q);
// The first of dir/c1, dir/c2, dir/onnx/c1, dir/onnx/c2 that exists, else ModelNotFound
// naming dir/reported.
Res<fs::path> find_onnx_file(const fs::path& dir, std::string_view c1, std::string_view c2, std::string_view reported);
// The first name of `candidates` that exists in the same probe order; ModelNotFound names
// dir/ the last candidate, the last file actually looked for.
Res<fs::path> find_first_onnx_file(const fs::path& dir, std::span<const std::string_view> candidates);

// One declared graph input or output.
struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // -1 for a dynamic dimension
  std::string type;                 // "tensor(float)[1,-1,80]"
};

// Named values for a run.
using Inputs = std::vector<std::pair<std::string, Ort::Value>>;

// What a run returned, by declared output name.
class Outputs {
 public:
  Ort::Value* find(std::string_view name);
  Ort::Value* at(std::size_t i) { return i < values_.size() ? &values_[i] : nullptr; }
  // The value, or Inference with `missing` as the message.
  Res<Ort::Value*> get(std::string_view name, std::string missing);
  std::vector<std::string> names_;
  std::vector<Ort::Value> values_;
};

class Session {
 public:
  // Opens the graph at `path`; a thread count of 0 or none takes ort_default_threads(). An
  // inter-operator count of 1 runs the graph's nodes one after the other.
  static Res<Session> create(const fs::path& path, std::optional<int> intra_threads = std::nullopt,
                             std::optional<int> inter_threads = std::nullopt);

  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  const ValueInfo* input(std::string_view name) const;
  const ValueInfo* output(std::string_view name) const;
  const fs::path& path() const { return path_; }

  // A graph that lacks a name the family needs is refused at load, naming it.
  Res<void> require(std::string_view graph, std::span<const std::string_view> inputs,
                    std::span<const std::string_view> outputs) const;

  // Runs with the given inputs and returns every declared output.
  Res<Outputs> run(Inputs inputs);

  // The custom metadata value; absent when missing, empty or not UTF-8.
  Res<std::optional<std::string>> metadata_string(std::string_view key) const;

 private:
  std::shared_ptr<Ort::Session> s_;
  fs::path path_;
  std::vector<ValueInfo> inputs_, outputs_;
};

Res<std::optional<std::int32_t>> metadata_parse(const Session& s, std::string_view key,
                                                std::optional<std::int32_t> fallback);
Res<std::optional<std::vector<float>>> metadata_floats(const Session& s, std::string_view key);
// Text forms of the two parsers (what metadata_parse and metadata_floats apply).
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);
std::expected<std::vector<float>, std::string> parse_float_list(std::string_view text);

std::string resolve_input_name(std::span<const std::string> input_names, std::string_view preferred,
                               std::span<const std::string_view> aliases);

// Tensors that own a copy of their data.
Res<Ort::Value> tensor_f32(std::span<const float> data, std::vector<std::int64_t> shape);
Res<Ort::Value> tensor_i64(std::span<const std::int64_t> data, std::vector<std::int64_t> shape);
Res<Ort::Value> tensor_i32(std::span<const std::int32_t> data, std::vector<std::int64_t> shape);
Res<Ort::Value> tensor_bool(bool value, std::vector<std::int64_t> shape);
Res<Ort::Value> zeros_f32(std::vector<std::int64_t> shape);

// A read view of a tensor's data, checked for its element type.
template <typename T>
struct View {
  const T* data = nullptr;
  std::size_t count = 0;
  std::vector<std::int64_t> shape;
  std::span<const T> span() const { return {data, count}; }
};
Res<View<float>> view_f32(const Ort::Value& v);
Res<View<std::int64_t>> view_i64(const Ort::Value& v);
std::vector<std::int64_t> shape_of(const Ort::Value& v);
std::string shape_text(std::span<const std::int64_t> shape);

}  // namespace bf::onnx
