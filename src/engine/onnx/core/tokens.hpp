// Token tables and decoding helpers shared by the ONNX engines: the "tokens.txt" and
// "vocab.txt" formats, greedy CTC decoding, the greedy step with its repeat guard, and the
// SentencePiece piece rules ("▁" word marks and <0xHH> byte pieces).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/onnx/core/error.hpp"

namespace bf::onnx {

// A "vocab.txt" naming an id above this is refused: the piece list is sized by the
// largest id, and a crafted file must not ask for billions of entries.
inline constexpr std::uint64_t kMaxVocabId = 10'000'000;

using TokenMap = std::unordered_map<std::int64_t, std::string>;

struct Vocab {
  std::vector<std::string> pieces;  // by id; "▁" already a space
  std::optional<std::int32_t> blank_id;
};

// Whole-file read as UTF-8 text; failure is the Io kind.
Res<std::string> read_text_file(const std::filesystem::path& path);

Res<TokenMap> load_tokens_txt(const std::filesystem::path& path);
TokenMap parse_tokens_txt(std::string_view text);
void decode_base64_pieces(TokenMap& map);
// Standard base64 with canonical padding; nothing when the text is not that.
std::optional<std::string> base64_decode(std::string_view text);

Res<Vocab> load_vocab_txt(const std::filesystem::path& path);
Res<Vocab> parse_vocab_txt(std::string_view text);
std::unordered_map<std::string, std::size_t> build_token_index(std::span<const std::string> pieces);

// Logits [sequences, frames, vocabulary] read in place through their strides.
struct LogitsView {
  const float* data = nullptr;
  std::int64_t dims[3] = {0, 0, 0};
  std::int64_t strides[3] = {0, 0, 0};
  static LogitsView contiguous(const float* data, std::int64_t n, std::int64_t t, std::int64_t v) {
    return {data, {n, t, v}, {t * v, v, 1}};
  }
};
struct CtcHypothesis {
  std::vector<std::uint64_t> tokens;
  std::vector<std::uint32_t> frames;
};
namespace ctc {
std::vector<CtcHypothesis> greedy_decode(const LogitsView& logits, std::span<const std::size_t> lengths,
                                         std::uint64_t blank_id);
}

// Index of the largest score, the first of equal maxima; NaN never wins; 0 when none does.
std::size_t argmax_first(std::span<const float> scores);

struct RepeatGuard {
  std::size_t eos_id = 0;
  std::size_t max_repeats = 8;
  std::size_t last_token = static_cast<std::size_t>(-1);
  std::size_t repeat_count = 0;
};
// (continue?, token)
std::pair<bool, std::size_t> repeat_guard(RepeatGuard& g, std::span<const float> scores);
// The same rule for a token already chosen.
bool repeat_guard_accept(RepeatGuard& g, std::size_t token);

std::optional<unsigned char> parse_byte_piece(std::string_view piece);
std::string marker_to_space(std::string_view piece);
std::string join_apostrophes(std::string_view text);
std::string pieces_to_text(std::span<const std::int64_t> ids, std::span<const std::string> pieces);
// Trims ASCII and Unicode white space at both ends.
std::string trim_unicode(std::string_view s);

}  // namespace bf::onnx
