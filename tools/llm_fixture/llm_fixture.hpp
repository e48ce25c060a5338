// A tiny random-weight language model in the llama architecture, with a small
// SentencePiece-style vocabulary and a chat template, that llama-server loads and runs.
// Its answers are nonsense words, but every request goes through the real server. Rows of
// the output projection for the special and byte tokens are zero, so a greedy answer is
// made of the vocabulary's words and never ends at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace bf::llm_fixture {

struct TinyLlm {
  std::uint32_t n_embd = 64;
  std::uint32_t n_head = 4;
  std::uint32_t n_layer = 2;
  std::uint32_t n_ff = 128;
  std::uint32_t context = 4096;
  std::uint32_t seed = 7;
};

bf::Result<void> write_tiny_llm(const std::filesystem::path& path, const TinyLlm& shape = {});

}  // namespace bf::llm_fixture
