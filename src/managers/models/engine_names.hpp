// Engine and model-format words are replaced by short codes ("whisper" -> "e01") in every
// log line and in error texts shown to the user, so that neither names an engine.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace bf::models {

// The fifteen pattern words, in order, with their codes.
inline constexpr std::pair<std::string_view, std::string_view> ENGINE_NAME_CODES[] = {
    {"whisper", "e01"},    {"parakeet", "e02"}, {"moonshine", "e03"},
    {"canary", "e04"},     {"sensevoice", "e05"}, {"gigaam", "e06"},
    {"gemma", "e07"},      {"dictalm", "e08"},  {"ivrit", "e09"},
    {"kokoro", "e10"},     {"piper", "e11"},    {"transcribe[._-]native", "e12"},
    {"llama", "e13"},      {"gguf", "e14"},     {"onnx", "e15"},
};

// One case-insensitive alternation of the words, compiled once.
const re2::RE2& engine_name_pattern();

// The text with every engine word replaced by its code; the input itself when none occurs.
std::string mask_engine_names(std::string text);

// Installs the mask in the logger, so every record is masked before any output sees it.
void install_engine_name_mask();

}  // namespace bf::models
