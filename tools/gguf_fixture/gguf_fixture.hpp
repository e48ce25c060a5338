// Tiny speech-model files for tests: GGUF files of any architecture with keys and tensors
// given in code (written through ggml's gguf writer), helpers that damage a written file,
// and a writer of the legacy whisper ".bin" format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "ggml.h"

namespace bf::gguf_fixture {

struct Tensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> ne;         // innermost first
  std::vector<uint8_t> bytes;      // raw payload; empty: zeros of the right size
};

class GgufBuilder {
 public:
  GgufBuilder() = default;
  explicit GgufBuilder(std::string architecture) { set_str("general.architecture", std::move(architecture)); }

  GgufBuilder& set_str(std::string key, std::string value);
  GgufBuilder& set_u32(std::string key, uint32_t value);
  GgufBuilder& set_i32(std::string key, int32_t value);
  GgufBuilder& set_f32(std::string key, float value);
  GgufBuilder& set_bool(std::string key, bool value);
  GgufBuilder& set_str_array(std::string key, std::vector<std::string> values);
  GgufBuilder& set_i32_array(std::string key, std::vector<int32_t> values);
  GgufBuilder& remove(const std::string& key);

  // A float tensor; empty values: 0.01 * i for element i.
  GgufBuilder& add_f32(std::string name, std::vector<int64_t> ne, std::vector<float> values = {});
  // A tensor of any type from floats, quantised with ggml when the type needs it; empty
  // values: 0.01 * i. The innermost dimension must suit the type's block size.
  GgufBuilder& add_typed(std::string name, ggml_type type, std::vector<int64_t> ne, std::vector<float> values = {});
  // A tensor with its raw payload (empty: zeros).
  GgufBuilder& add_raw(Tensor tensor);

  // Damage helpers for an otherwise valid model: the named tensor gets another type (its
  // payload regenerated for that type) or another shape.
  GgufBuilder& retype(const std::string& name, ggml_type type);
  GgufBuilder& reshape(const std::string& name, std::vector<int64_t> ne);

  bf::Result<void> write(const std::filesystem::path& path) const;

 private:
  using Value = std::variant<std::string, uint32_t, int32_t, float, bool, std::vector<std::string>,
                             std::vector<int32_t>>;
  std::vector<std::pair<std::string, Value>> keys_;
  std::vector<Tensor> tensors_;
  GgufBuilder& set(std::string key, Value v);
};

// Bytes of a tensor of `type` and shape `ne` (0 when the shape does not suit the type).
size_t tensor_bytes(ggml_type type, const std::vector<int64_t>& ne);

// Damaged files.
bf::Result<void> truncate_file(const std::filesystem::path& path, uint64_t size);
bf::Result<void> overwrite_bytes(const std::filesystem::path& path, uint64_t offset, const std::string& bytes);
bf::Result<void> write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
uint64_t file_size(const std::filesystem::path& path);
// Rewrites a GGUF file with one more F32 tensor "zz.ballast" of `bytes` bytes (a multiple of
// 4) at the end of its data, left as a hole the file system stores no blocks for, and without
// the tensors `drop` names. A load that allocates every tensor then cannot have its buffer.
bf::Result<void> add_sparse_ballast(const std::filesystem::path& path, uint64_t bytes,
                                    const std::function<bool(const std::string&)>& drop = {});

// The legacy whisper ".bin" format. Defaults describe a valid tiny multilingual file.
struct LegacyTensor {
  std::string name;
  int32_t ttype = 0;
  std::vector<int32_t> ne;          // innermost first
  std::vector<uint8_t> payload;     // empty: zeros of the computed size
};

struct LegacyWhisperLayout {
  uint32_t magic = 0x67676d6c;
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 384;
  int32_t n_audio_head = 6;
  int32_t n_audio_layer = 4;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 384;
  int32_t n_text_head = 6;
  int32_t n_text_layer = 4;
  int32_t n_mels = 80;
  int32_t ftype = 1;
  int32_t mel_n_mel = 80;
  int32_t mel_n_fft = 201;
  std::vector<float> mel_filters;          // empty: n_mel x n_fft ramp values
  int32_t n_vocab_entries = -1;            // -1: vocab.size()
  std::vector<std::string> vocab = {"!", "\"", "#"};
  std::vector<LegacyTensor> tensors = {{"encoder.conv1.bias", 0, {384, 1}, {}}};
  std::vector<uint8_t> trailing;           // stray bytes after the last record
};

std::vector<uint8_t> legacy_whisper_bytes(const LegacyWhisperLayout& layout);
bf::Result<void> write_legacy_whisper(const std::filesystem::path& path, const LegacyWhisperLayout& layout);

}  // namespace bf::gguf_fixture
