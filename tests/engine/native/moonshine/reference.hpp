// An independent double-precision reference of the moonshine networks, written from the
// model's definition with plain loops: the convolution stem and rotary encoder, and a decoder
// that recomputes every position at each step (no cache) for greedy decoding. The decoder
// part serves both moonshine families.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/model_fixture/model_fixture.hpp"
#include "tools/moonshine_fixture/moonshine_fixture.hpp"
#include "tools/moonshine_streaming_fixture/moonshine_streaming_fixture.hpp"

namespace bf::reference::moonshine {

using Frames = std::vector<std::vector<double>>;  // [time][channel]

// Encoder output [T_enc][E] of the raw samples.
Frames encode(const bf::fixtures::MoonshineFixture& fx, const std::vector<float>& pcm);

struct DecoderRef {
  const bf::fixtures::TensorSet* fx = nullptr;
  int layers = 0, d_model = 0, n_heads = 0, rot_dims = 0;
  double theta = 10000;
  std::string head = "dec.token_embd.weight";
  int start = 0, end = 0;
};

DecoderRef decoder_of(const bf::fixtures::MoonshineFixture& fx);

// Logits [V] of the last of `tokens` (positions 0..n-1) over the encoder frames `enc`
// (already in the decoder's width).
std::vector<double> last_logits(const DecoderRef& d, const Frames& enc, const std::vector<int>& tokens);
// Greedy tokens from the start token until the end token (not included) or `budget` tokens.
std::vector<int> greedy(const DecoderRef& d, const Frames& enc, int budget);

// Shared loops.
Frames linear(const bf::fixtures::TensorSet& fx, const std::string& w, const std::string& b, const Frames& x);
Frames layer_norm(const bf::fixtures::TensorSet& fx, const std::string& w, const Frames& x);
const std::vector<float>& values(const bf::fixtures::TensorSet& fx, const std::string& name);
// Multi-head attention of q over k/v ([time][heads*hd]) with the mask `allowed(i, j)`.
Frames attend(const Frames& q, const Frames& k, const Frames& v, int heads,
              const std::function<bool(int, int)>& allowed);
void rotate(Frames& x, int heads, int rot, double theta, int first_position);
double gelu(double x);

}  // namespace bf::reference::moonshine

namespace bf::reference::moonshine_streaming {

using Frames = bf::reference::moonshine::Frames;

// The T x T window rule of one layer.
bool window_allows(int i, int j, int left, int right);
// Encoder frames [T][E] of samples already padded to a multiple of frame_len.
Frames encode(const bf::fixtures::MoonshineStreamingFixture& fx, const std::vector<float>& pcm);
// Adapted frames [T][D]: positions first, first+1, ...
Frames adapt(const bf::fixtures::MoonshineStreamingFixture& fx, const Frames& enc, int first);
bf::reference::moonshine::DecoderRef decoder_of(const bf::fixtures::MoonshineStreamingFixture& fx);

}  // namespace bf::reference::moonshine_streaming
