// Text primitives under the tokenizer: a strict UTF-8 codec, Unicode 15.1 category flags per
// codepoint, the byte-level alphabet (every byte as a printable codepoint) and the
// pretokenizers that cut text into words before byte-pair merging. Pure functions over
// read-only tables built once. Malformed input throws std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

inline constexpr uint16_t kUndefined = 0x0001;
inline constexpr uint16_t kNumber = 0x0002;
inline constexpr uint16_t kLetter = 0x0004;
inline constexpr uint16_t kSeparator = 0x0008;
inline constexpr uint16_t kAccentMark = 0x0010;
inline constexpr uint16_t kPunctuation = 0x0020;
inline constexpr uint16_t kSymbol = 0x0040;
inline constexpr uint16_t kControl = 0x0080;
inline constexpr uint16_t kWhitespace = 0x0100;

// Sequence length from the lead byte's high nibble (0x0-0xB: 1, 0xC-0xD: 2, 0xE: 3, 0xF: 4).
int utf8_len(uint8_t lead);
std::string cpt_to_utf8(uint32_t cpt);
// Decodes the codepoint at `pos` and moves `pos` past it.
uint32_t utf8_next_cpt(std::string_view text, std::size_t& pos);
std::vector<uint32_t> utf8_to_cpts(std::string_view text);
uint16_t cpt_flags(uint32_t cpt);

// The byte-level text of a byte, and back (-1 for anything that is not one such text).
const std::string& byte_to_text(uint8_t byte);
int byte_decode(std::string_view text);

std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_gpt2(std::string_view text);
std::vector<std::string> split_gpt2_raw(std::string_view text);  // words as plain UTF-8

}  // namespace transcribe::unicode
