// The common ground of the synthetic model writers: seeded values that are the same on every
// platform, tensors that remember the floats they hold after storage (dequantised for F16
// and quantised types), and the GGUF writer with a sentencepiece-style vocabulary. Each
// family's writer describes its keys and tensors on top of this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ggml.h>

struct gguf_context;

namespace bf::fixtures {

// splitmix64: the same values on every platform and library.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next();
  float uniform(float lo, float hi);
};

struct FixtureTensor {
  std::string name;
  std::vector<std::int64_t> ne;  // innermost first
  ggml_type type = GGML_TYPE_F32;
  std::vector<float> values;     // as stored (after rounding to the type)
};

// Rounds values to what a tensor of `type` stores (rows of `row` values).
std::vector<float> round_to_type(const std::vector<float>& v, ggml_type type, std::int64_t row);

std::int64_t element_count(const std::vector<std::int64_t>& ne);

// A list of named tensors with lookup and rewriting.
struct TensorSet {
  std::vector<FixtureTensor> tensors;

  FixtureTensor* find(const std::string& name);
  const FixtureTensor* find(const std::string& name) const;
  // Replaces a tensor's values (rounded to its type again).
  void set(const std::string& name, std::vector<float> values);
  // Sets every value of a tensor to v.
  void fill(const std::string& name, float v);
  // Appends a tensor of uniform values in [lo, hi); a type whose block does not divide the
  // first dimension falls back to F16.
  FixtureTensor& add(Rng& rng, const std::string& name, std::vector<std::int64_t> ne, ggml_type type, float lo,
                     float hi);
  // Removes a tensor; false when there is none of that name.
  bool erase(const std::string& name);
};

// Writes the tensors; `keys` fills the key/value part first.
bool write_fixture_gguf(const std::vector<FixtureTensor>& tensors, const std::string& path,
                        const std::function<void(gguf_context*)>& keys);

// tokenizer.ggml.* keys of a unigram vocabulary; the listed ids get token type 3 (control).
void write_unigram_vocab(gguf_context* g, const std::vector<std::string>& pieces, const std::vector<int>& control_ids);

// "<unk>", the nine pieces of "the quick brown fox jumps over the lazy dog" (ids 1..9, "jump"
// and "s" apart), a language tag "<en-US>" (10) and "a" (11).
std::vector<std::string> word_pieces();

// Triangular filters equally spaced on the HTK mel scale between f_min and f_max: num_mels
// rows of n_fft / 2 + 1 bin weights. band_centre_hz gives the peak of band j.
std::vector<float> htk_filterbank(int num_mels, int n_fft, int sample_rate, double f_min, double f_max);
double htk_band_centre_hz(int band, int num_mels, double f_min, double f_max);
// The periodic Hann window.
std::vector<float> hann_window(int n);
// A tone of `seconds` at `hz` with 10 ms raised-cosine edges, amplitude 0.3.
void append_tone(std::vector<float>& pcm, double hz, double seconds);

// The model's matrix type, or F16 for the types that convolution kernels allow.
inline ggml_type conv_type_for(ggml_type matrix_type) {
  return matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

}  // namespace bf::fixtures
