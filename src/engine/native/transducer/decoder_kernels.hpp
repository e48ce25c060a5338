// The products and per-step functions of the transducer decoders, on the host. Three forms:
// AVX-512 with fused multiply-adds where the CPU has it, AVX2 with them (eight lanes) where
// it has that, and a portable one (eight lanes, no fused products) elsewhere. Within a form,
// a row's result is the same bits whichever product computes it (one row, a run of rows, a
// tile of rows by frames) and whichever form the weights are held in, so a frame's projection
// does not depend on the frames beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

// A weight matrix, `rows` rows of `cols` values, as the decoder's products read it: F32, or a
// Q8_0 file's blocks kept as they are (int8 values, one scale per 32 values of a row). A Q8_0
// value is q * scale, which a float holds exactly, so the products give the same bits as
// over the F32 copy of the same weights, at a quarter of the bytes to read.
struct HeadMatrix {
  int rows = 0, cols = 0;
  std::vector<float> f32;        // rows * cols, empty in the Q8_0 form
  std::vector<std::int8_t> q8;   // rows * cols
  std::vector<float> scales;     // rows * cols / 32

  static HeadMatrix from_f32(int rows, int cols, std::vector<float> values);
  bool q8_form() const { return !q8.empty(); }
  bool shaped(int r, int c) const;
  float at(int r, int c) const;
  std::size_t bytes() const;
  // A matrix of the rows `order` names, each row the concatenation of that row of every
  // part (the parts of one form, each with `rows` rows; Q8_0 parts with cols % 32 == 0).
  static HeadMatrix gather(const std::vector<const HeadMatrix*>& parts, const std::vector<int>& order);
};

enum class HeadKernel { portable, avx2, avx512 };

// Whether this CPU runs `kernel`; the best form it runs.
bool head_kernel_available(HeadKernel kernel);
HeadKernel head_best_kernel();

// y[i] = W[r0 + i] · x + (b ? b[i] : 0) for r0 + i < r1.
void head_rows(const HeadMatrix& W, int r0, int r1, const float* x, const float* b, float* y,
               HeadKernel kernel = head_best_kernel());

// Y[t * ldy + r] = W[r] · X[t * W.cols ...] + (b ? b[r] : 0) for r in [r0, r1), t < T: tiles
// of rows by frames, each result the bits head_rows gives for it.
void head_frames(const HeadMatrix& W, int r0, int r1, const float* X, int T, const float* b, float* Y,
                 std::size_t ldy, HeadKernel kernel = head_best_kernel());

// The LSTM's gate rows come in blocks of up to 16 units (the last block may be narrower):
// for units u .. u + w - 1 the rows i, f, g, o of each, gate by gate. Row of gate g of unit j.
int lstm_gate_row(int P, int g, int j);

// The cells of unit blocks [b0, b1): c = f * c_prev + i * g, h = o * tanh(c) from the gate
// sums in `gates` (indexed by row as lstm_gate_row lays them out, before the nonlinearities).
void lstm_cells(const float* gates, const float* c_prev, float* c, float* h, int P, int b0, int b1,
                HeadKernel kernel = head_best_kernel());

// 1 - H / ln V for the entropy H of softmax(logits[0, V)).
float entropy_confidence(const float* logits, int V, HeadKernel kernel = head_best_kernel());

// The first index of the largest of v[0, n).
int head_argmax(const float* v, int n, HeadKernel kernel = head_best_kernel());

}  // namespace transcribe::parakeet
