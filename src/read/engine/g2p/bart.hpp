// The English fallback network: a tiny character-level BART (one encoder layer, one decoder
// layer, one head, width 128) that guesses the phonemes of a word the word list cannot read.
// Plain single-threaded float arithmetic; weights from a stored ZIP of .npy arrays.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bf::read {

class BartG2p {
 public:
  static std::expected<BartG2p, std::string> from_archive(std::string_view zip_bytes);
  // Nothing for an absent network, a word with other characters, or one too long.
  static std::optional<std::string> predict(const BartG2p* net, std::string_view word);

  struct Linear {
    std::vector<float> w, b;
    std::size_t in = 0, out = 0;
  };
  struct Norm {
    std::vector<float> w, b;
  };
  struct Attention {
    Linear q, k, v, o;
  };
  struct FeedForward {
    Linear fc1, fc2;
  };

 private:
  std::vector<char32_t> grapheme_chars_, phoneme_chars_;
  std::unordered_map<char32_t, std::int64_t> grapheme_index_;
  std::vector<float> shared_;  // V × 128
  std::size_t vocab_ = 0;
  std::vector<float> final_logits_bias_;
  std::vector<float> enc_pos_, dec_pos_;  // 66 × 128
  std::size_t enc_pos_rows_ = 0, dec_pos_rows_ = 0;
  Norm enc_ln_emb_, dec_ln_emb_;
  Attention enc_self_;
  Norm enc_self_ln_;
  FeedForward enc_ff_;
  Norm enc_final_ln_;
  Attention dec_self_;
  Norm dec_self_ln_;
  Attention dec_cross_;
  Norm dec_cross_ln_;
  FeedForward dec_ff_;
  Norm dec_final_ln_;
};

// The dialect's embedded network, or nothing (with the warning "English fallback network did
// not load: {}").
std::shared_ptr<const BartG2p> load_bart_fallback(bool british);

std::string fold_accents(std::string_view text);

}  // namespace bf::read
