// The vocabulary of a speech model: token ids to text for every family, and text to ids for
// the families that prompt a decoder. Three kinds: sentencepiece-style pieces (decode only),
// byte-level BPE ("gpt2"), and raw-bytes pieces whose merge order is the token id. Filled at
// model load from the tokenizer.ggml.* keys (TokenizerData) or directly by a family; only
// read afterwards, so concurrent encode/decode calls are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe {

// The tokenizer.ggml.* keys as read from a model file.
struct TokenizerData {
  std::string model;                  // "tokenizer.ggml.model"
  std::optional<std::string> pre;     // "tokenizer.ggml.pre"
  std::vector<std::string> tokens;    // "tokenizer.ggml.tokens"
  std::optional<std::vector<float>> scores;         // "tokenizer.ggml.scores"
  std::optional<std::vector<int32_t>> token_types;  // "tokenizer.ggml.token_type"
  std::optional<std::vector<std::string>> merges;   // "tokenizer.ggml.merges"
  std::optional<int32_t> unknown_id, bos_id, eos_id, blank_id;
};

// Reads the keys, checking presence and types in load order. Status: 0, 1 (no context),
// 2 (unsupported model name), 4 (a key missing, mistyped or inconsistent).
int32_t read_tokenizer_data(const gguf_context* ctx, TokenizerData& out);

struct SpecialIds {
  int32_t unknown = -1, bos = -1, eos = -1, blank = -1;
};

class Tokenizer {
 public:
  enum Kind : int32_t { sentencepiece = 0, byte_level = 1, raw_bytes = 2 };

  // Status 0, 1 (no context), 2 (unsupported model), 4 (missing/mistyped/inconsistent key).
  int32_t load(const gguf_context* ctx);
  int32_t load(const TokenizerData& data);

  // Clears `ids`, then appends the ids of the UTF-8 text. Status 0, 1 (pretokenizer not
  // usable with raw bytes), 2 (model not encodable), 4 (vocabulary gaps). Malformed UTF-8
  // throws std::invalid_argument.
  int32_t encode(std::string_view text, std::vector<int32_t>& ids) const;
  // Skips negative and out-of-range ids; never fails.
  std::string decode(const int32_t* ids, int count) const;
  std::string decode(const std::vector<int32_t>& ids) const {
    return decode(ids.data(), static_cast<int>(ids.size()));
  }

  const std::string& token_text(int32_t id) const;  // shared empty string when invalid
  bool is_control(int32_t id) const;
  int32_t find_token(std::string_view piece) const;
  void set_token_id(std::string piece, int32_t id);
  int32_t set_pieces(std::vector<std::string> pieces, SpecialIds special);
  bool can_encode() const;

  const std::string& model_name() const { return model_; }
  const std::string& pretokenizer() const { return pre_; }
  Kind kind() const { return kind_; }
  int32_t n_tokens() const { return static_cast<int32_t>(pieces_.size()); }
  const std::vector<float>& scores() const { return scores_; }
  const std::vector<int32_t>& token_types() const { return types_; }
  SpecialIds special_ids() const { return special_; }
  int32_t unknown_id() const { return special_.unknown; }
  int32_t bos_id() const { return special_.bos; }
  int32_t eos_id() const { return special_.eos; }
  int32_t blank_id() const { return special_.blank; }
  // Rank of the merge (left, right), -1 when there is none.
  int32_t merge_rank(std::string_view left, std::string_view right) const;

 private:
  void rebuild_vocab();

  std::string model_;
  std::string pre_ = "qwen2";
  Kind kind_ = sentencepiece;
  std::vector<std::string> pieces_;
  std::vector<float> scores_;
  std::vector<int32_t> types_;
  std::unordered_map<std::string, int32_t> vocab_;
  std::unordered_map<std::string, int32_t> added_;
  std::unordered_map<std::string, int32_t> merges_;
  SpecialIds special_;
};

}  // namespace transcribe
