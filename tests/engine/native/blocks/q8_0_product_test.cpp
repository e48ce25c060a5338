// Both forms of the Q8_0 product (AVX2, AVX-512 VNNI) against a double-precision reference of the same quantised numbers:
// the weights as ggml's Q8_0 rows hold them, the activations quantised here by the Q8_0 rule
// (per 32 values, scale max/127 kept as FP16, values rounded to nearest). Only the float
// summation order differs, so the tolerance is a few float roundings of the block terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/native/blocks/fused_layer_norm.hpp"
#include "engine/native/blocks/graph_util.hpp"
#include "engine/native/blocks/q8_0_product.hpp"
#include "engine/native/blocks/sigmoid_gate.hpp"
#include "ggml_harness.hpp"

namespace {

struct Shape {
  int k, rows, cols, threads;
};

void PrintTo(const Shape& s, std::ostream* os) {
  *os << "k " << s.k << ", rows " << s.rows << ", cols " << s.cols << ", threads " << s.threads;
}

struct Data {
  std::vector<float> w, x, bias;
  std::vector<std::uint8_t> wq;
};

Data make(const Shape& s) {
  Data d;
  d.w.resize(static_cast<size_t>(s.k) * s.rows);
  d.x.resize(static_cast<size_t>(s.k) * s.cols);
  std::uint32_t z = 12345u + static_cast<std::uint32_t>(s.k * 31 + s.rows * 7 + s.cols);
  auto next = [&] {
    z = z * 1664525u + 1013904223u;
    return static_cast<float>(z >> 8) / 16777216.0f - 0.5f;
  };
  for (auto& v : d.w) v = next();
  for (size_t i = 0; i < d.x.size(); ++i) d.x[i] = next() * ((i / 32) % 5 == 0 ? 40.0f : 1.0f);
  // A column of zeros (a zero block scale) and a block of one loud value.
  if (s.cols > 2)
    for (int i = 0; i < s.k; ++i) d.x[static_cast<size_t>(s.k) + i] = 0.0f;
  d.x[0] = 1000.0f;
  d.bias.resize(static_cast<size_t>(s.rows));
  for (auto& v : d.bias) v = 8.0f * next();
  d.wq.resize(ggml_row_size(GGML_TYPE_Q8_0, s.k) * s.rows);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, d.w.data(), d.wq.data(), 0, s.rows, s.k, nullptr);
  return d;
}

// Reference: y[c][r] = sum over blocks of d_w * d_x * sum(q_w * q_x); `bound` the sum of the
// blocks' magnitudes, the scale of the float rounding the kernel may add. With an offset, x is
// quantised as max(x + offset, 0) and offset times the row's sum of held weights taken off.
void reference(const Shape& s, const Data& d, std::vector<double>* y, std::vector<double>* bound,
               float offset = 0.0f) {
  std::vector<float> wd(d.w.size());
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(d.wq.data(), wd.data(), static_cast<int64_t>(wd.size()));
  y->assign(static_cast<size_t>(s.rows) * s.cols, 0.0);
  bound->assign(y->size(), 0.0);
  for (int c = 0; c < s.cols; ++c) {
    std::vector<double> xq(static_cast<size_t>(s.k));
    for (int b = 0; b < s.k / 32; ++b) {
      float xb[32];
      for (int i = 0; i < 32; ++i) {
        xb[i] = d.x[static_cast<size_t>(c) * s.k + b * 32 + i];
        if (offset != 0.0f) xb[i] = std::max(xb[i] + offset, 0.0f);
      }
      float amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(xb[i]));
      const double scale = ggml_fp16_to_fp32(ggml_fp32_to_fp16(amax / 127.0f));
      const float inv = amax != 0 ? 127.0f / amax : 0.0f;
      for (int i = 0; i < 32; ++i) xq[static_cast<size_t>(b * 32 + i)] = std::nearbyint(xb[i] * inv) * scale;
    }
    for (int r = 0; r < s.rows; ++r) {
      double sum = 0, mag = 0;
      for (int b = 0; b < s.k / 32; ++b) {
        double blk = 0;
        for (int i = b * 32; i < b * 32 + 32; ++i) blk += static_cast<double>(wd[static_cast<size_t>(r) * s.k + i]) * xq[static_cast<size_t>(i)];
        sum += blk;
        mag += std::fabs(blk);
        double wsum = 0;
        for (int i = b * 32; i < b * 32 + 32; ++i) wsum += wd[static_cast<size_t>(r) * s.k + i];
        sum -= offset * wsum;
        mag += offset * std::fabs(wsum);
      }
      (*y)[static_cast<size_t>(c) * s.rows + r] = sum;
      (*bound)[static_cast<size_t>(c) * s.rows + r] = mag;
    }
  }
}

class Q8_0Product : public ::testing::TestWithParam<Shape> {};

void check_kernel(const Shape& s, const Data& d, const std::vector<double>& y, const std::vector<double>& bound,
                  transcribe::Q8_0Kernel kernel);

const char* kernel_name(transcribe::Q8_0Kernel kernel) {
  switch (kernel) {
    case transcribe::Q8_0Kernel::avx2: return "avx2";
    case transcribe::Q8_0Kernel::avx2_unsigned: return "avx2_unsigned";
    case transcribe::Q8_0Kernel::avx2_offset: return "avx2_offset";
    case transcribe::Q8_0Kernel::avx512_vnni: return "avx512_vnni";
    default: return "none";
  }
}

constexpr transcribe::Q8_0Kernel kKernels[] = {transcribe::Q8_0Kernel::avx2, transcribe::Q8_0Kernel::avx2_unsigned,
                                               transcribe::Q8_0Kernel::avx2_offset, transcribe::Q8_0Kernel::avx512_vnni};

// The unsigned form is for activations that are never negative: it gets them after a ReLU.
void relu(Data* d) {
  for (auto& v : d->x) v = std::max(v, 0.0f);
}

constexpr float kSiluMin = -0.2784645f;

// The offset form is for a SiLU's results: it gets them, with blocks of SiLU's least value
// alone, that value beside small ones (a block whose largest value is near 0.3), and a value a
// float SiLU may dip to below the least.
void silu(Data* d, int k) {
  for (auto& v : d->x) v = v / (1.0f + std::exp(-v));
  const size_t cols = d->x.size() / static_cast<size_t>(k);
  for (size_t c = 0; c < cols; ++c) {
    float* x = d->x.data() + c * static_cast<size_t>(k);
    for (int i = 0; i < 32; ++i) x[i] = kSiluMin;
    if (k >= 64)
      for (int i = 32; i < 64; ++i) x[i] = i % 3 == 0 ? kSiluMin : 0.3f * static_cast<float>(i % 7) / 6.0f;
    x[k - 1] = -0.27847f;
  }
}

// Which of the three data sets each kernel takes: signed, after a ReLU, after a SiLU.
int data_of(transcribe::Q8_0Kernel kernel) {
  return kernel == transcribe::Q8_0Kernel::avx2_unsigned ? 1 : kernel == transcribe::Q8_0Kernel::avx2_offset ? 2 : 0;
}

TEST_P(Q8_0Product, MatchesTheDoubleReferenceOverEveryThreadsShare) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  const Shape s = GetParam();
  Data data[3] = {make(s), data[0], data[0]};
  relu(&data[1]);
  silu(&data[2], s.k);
  std::vector<double> y[3], bound[3];
  for (int i = 0; i < 3; ++i) reference(s, data[i], &y[i], &bound[i], i == 2 ? transcribe::kQ8_0SiluOffset : 0.0f);
  for (const auto kernel : kKernels) {
    if (!transcribe::q8_0_kernel_available(kernel)) continue;
    SCOPED_TRACE(kernel_name(kernel));
    const int u = data_of(kernel);
    check_kernel(s, data[u], y[u], bound[u], kernel);
  }
}

// Weights of -128 (no quantiser makes them, a file may hold them) and 127 against activations
// at full scale: the largest pair sums each form makes must neither overflow nor saturate.
TEST(Q8_0ProductExtremes, FullScaleWeightsAndActivationsSumExactly) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  const Shape s{128, 24, 5, 2};
  Data d = make(s);
  const size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, s.k);
  for (int r = 0; r < s.rows; ++r)
    for (int b = 0; b < s.k / 32; ++b) {
      std::uint8_t* blk = d.wq.data() + static_cast<size_t>(r) * row_bytes + static_cast<size_t>(b) * 34;
      const ggml_fp16_t one = ggml_fp32_to_fp16(1.0f / 128);
      std::memcpy(blk, &one, sizeof one);
      // Whole blocks of -128, of 127, and blocks mixing both in pairs.
      for (int i = 0; i < 32; ++i) {
        const int kind = (r + b) % 3;
        const int v = kind == 0 ? -128 : kind == 1 ? 127 : (i / 2) % 2 == 0 ? -128 : 127;
        blk[2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
      }
    }
  // The held weights are the values now: the error against the plain product is nil.
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(d.wq.data(), d.w.data(), static_cast<int64_t>(d.w.size()));
  // Every activation block at its full scale: each value the block's largest magnitude.
  for (size_t i = 0; i < d.x.size(); ++i)
    d.x[i] = ((i / 2) % 3 == 0 ? -1.0f : 1.0f) * (1.0f + static_cast<float>((i / 32) % 7));
  for (int i = 0; i < s.k; ++i) d.x[static_cast<size_t>(i)] = 3.0f;  // a column of one value
  Data data[3] = {d, d, d};
  for (size_t i = 0; i < d.x.size(); ++i) data[1].x[i] = std::fabs(d.x[i]);
  // After a SiLU: the negative values at its least, so that each offset block still has one
  // value at full scale and others at zero.
  for (size_t i = 0; i < d.x.size(); ++i) data[2].x[i] = d.x[i] < 0 ? kSiluMin : d.x[i];
  std::vector<double> y[3], bound[3];
  for (int i = 0; i < 3; ++i) reference(s, data[i], &y[i], &bound[i], i == 2 ? transcribe::kQ8_0SiluOffset : 0.0f);
  for (const auto kernel : kKernels) {
    if (!transcribe::q8_0_kernel_available(kernel)) continue;
    SCOPED_TRACE(kernel_name(kernel));
    const int u = data_of(kernel);
    check_kernel(s, data[u], y[u], bound[u], kernel);
  }
}

// One form of a product and the results it must give: its bias, activation, whether strips are
// claimed from a counter, and its residual.
struct ProductForm {
  const char* name;
  const float* bias;
  transcribe::ProductActivation activation;
  bool claimed;
  const transcribe::ProductResidual* residual;
  const std::vector<float>& want;
};

// The forms every kernel has, each with the results check_kernel computed for it.
std::vector<ProductForm> product_forms(const Data& d, const std::vector<float>& plain, const std::vector<float>& biased,
                                       const std::vector<float>& activated, const std::vector<float>& added,
                                       const transcribe::ProductResidual& res) {
  using transcribe::ProductActivation;
  return {{"plain", nullptr, ProductActivation::none, false, nullptr, plain},
          {"claimed", nullptr, ProductActivation::none, true, nullptr, plain},
          {"bias", d.bias.data(), ProductActivation::none, false, nullptr, biased},
          {"bias and SiLU", d.bias.data(), ProductActivation::silu, true, nullptr, activated},
          {"residual", d.bias.data(), ProductActivation::silu, false, &res, added}};
}

void check_kernel(const Shape& s, const Data& d, const std::vector<double>& y, const std::vector<double>& bound,
                  transcribe::Q8_0Kernel kernel) {
  // The output rows are padded: nothing may be written past a column's `rows` values.
  const int stride = s.rows + 3;
  const float kUntouched = -12345.0f;
  std::vector<float> dst(static_cast<size_t>(stride) * s.cols, kUntouched);
  std::vector<std::uint8_t> q(transcribe::q8_0_activation_bytes(s.k, s.cols, kernel));
  const size_t w_stride = ggml_row_size(GGML_TYPE_Q8_0, s.k);
  auto share = [&](auto&& step) {
    std::vector<std::thread> ts;
    for (int i = 0; i < s.threads; ++i) ts.emplace_back(step, i);
    for (auto& t : ts) t.join();
  };
  share([&](int i) {
    transcribe::q8_0_quantize_columns(d.x.data(), s.k * sizeof(float), s.k, s.cols, q.data(), i, s.threads, kernel);
  });
  share([&](int i) {
    transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, nullptr, dst.data(),
                             stride * sizeof(float), i, s.threads, kernel);
  });
  std::vector<float> biased(dst.size(), kUntouched), activated(dst.size(), kUntouched), claimed(dst.size(), kUntouched);
  // Strips claimed from a counter give every value the fixed shares gave, bit for bit.
  std::atomic<int64_t> next{0};
  share([&](int i) {
    transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, nullptr, claimed.data(),
                             stride * sizeof(float), i, s.threads, kernel, transcribe::ProductActivation::none, &next);
  });
  ASSERT_EQ(claimed, dst);
  share([&](int i) {
    transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, d.bias.data(), biased.data(),
                             stride * sizeof(float), i, s.threads, kernel);
  });
  share([&](int i) {
    transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, d.bias.data(), activated.data(),
                             stride * sizeof(float), i, s.threads, kernel, transcribe::ProductActivation::silu);
  });
  // ReLU in the stores (AVX2's kernels): the biased values with every negative one made zero.
  if (kernel != transcribe::Q8_0Kernel::avx512_vnni) {
    std::vector<float> rectified(dst.size(), kUntouched);
    share([&](int i) {
      transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, d.bias.data(), rectified.data(),
                               stride * sizeof(float), i, s.threads, kernel, transcribe::ProductActivation::relu);
    });
    for (int c = 0; c < s.cols; ++c)
      for (int r = 0; r < stride; ++r) {
        const size_t i = static_cast<size_t>(c) * stride + r;
        ASSERT_EQ(rectified[i], r < s.rows ? std::max(biased[i], 0.0f) : kUntouched) << "ReLU row " << r << " column " << c;
      }
  }
  // A residual (its columns laid out as dst's, padding included) added to half of each
  // activated result in the stores: a multiply and an add, as the separate steps round.
  std::vector<float> residual(dst.size()), added(dst.size(), kUntouched);
  for (size_t i = 0; i < residual.size(); ++i) residual[i] = d.x[i % d.x.size()] * 3.0f;
  const transcribe::ProductResidual res{residual.data(), stride * sizeof(float), 0.5f};
  share([&](int i) {
    transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, d.bias.data(), added.data(),
                             stride * sizeof(float), i, s.threads, kernel, transcribe::ProductActivation::silu, nullptr,
                             &res);
  });
  for (int c = 0; c < s.cols; ++c)
    for (int r = 0; r < stride; ++r) {
      const size_t i = static_cast<size_t>(c) * stride + r;
      const float want = residual[i] + activated[i] * 0.5f;
      ASSERT_EQ(added[i], r < s.rows ? want : kUntouched) << "residual row " << r << " column " << c;
    }
  // Scales that are not a power of two tell a multiply and an add from one fused multiply-add.
  for (const float scale : {1.0f, 0.3f, -1.7f}) {
    SCOPED_TRACE("residual scale " + std::to_string(scale));
    std::vector<float> scaled(dst.size(), kUntouched);
    const transcribe::ProductResidual other{residual.data(), stride * sizeof(float), scale};
    share([&](int i) {
      transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), s.cols, d.bias.data(), scaled.data(),
                               stride * sizeof(float), i, s.threads, kernel, transcribe::ProductActivation::silu,
                               nullptr, &other);
    });
    for (int c = 0; c < s.cols; ++c)
      for (int r = 0; r < stride; ++r) {
        const size_t i = static_cast<size_t>(c) * stride + r;
        volatile float product = activated[i] * scale;  // rounded on its own
        const float want = residual[i] + product;
        ASSERT_EQ(scaled[i], r < s.rows ? want : kUntouched) << "residual row " << r << " column " << c;
      }
  }
  // One or two columns alone, which the kernel works straight from the rows as they lie, give
  // what they give among more columns, bit for bit, in every form.
  {
    using transcribe::ProductActivation;
    std::vector<float> rectified(dst.size(), kUntouched);
    for (int c = 0; c < s.cols; ++c)
      for (int r = 0; r < s.rows; ++r) {
        const size_t i = static_cast<size_t>(c) * stride + r;
        rectified[i] = std::max(biased[i], 0.0f);
      }
    std::vector<ProductForm> forms = product_forms(d, dst, biased, activated, added, res);
    if (kernel != transcribe::Q8_0Kernel::avx512_vnni)
      forms.push_back({"bias and ReLU", d.bias.data(), ProductActivation::relu, true, nullptr, rectified});
    for (int n = 1; n <= std::min(2, s.cols - 1); ++n)
      for (const ProductForm& f : forms) {
        SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(n) + " column(s) alone");
        std::vector<float> got(static_cast<size_t>(stride) * n, kUntouched);
        std::atomic<int64_t> counter{0};
        share([&](int i) {
          transcribe::q8_0_product(d.wq.data(), w_stride, s.rows, s.k, q.data(), n, f.bias, got.data(),
                                   stride * sizeof(float), i, s.threads, kernel, f.activation,
                                   f.claimed ? &counter : nullptr, f.residual);
        });
        ASSERT_EQ(got, std::vector<float>(f.want.begin(), f.want.begin() + static_cast<std::ptrdiff_t>(got.size())));
      }
  }
  double plain_err = 0, plain_den = 0;
  for (int c = 0; c < s.cols; ++c) {
    for (int r = 0; r < s.rows; ++r) {
      const double got = dst[static_cast<size_t>(c) * stride + r];
      const double want = y[static_cast<size_t>(c) * s.rows + r];
      ASSERT_NEAR(got, want, 1e-5 * bound[static_cast<size_t>(c) * s.rows + r] + 1e-30)
          << "row " << r << " column " << c;
      double exact = 0;
      for (int i = 0; i < s.k; ++i)
        exact += static_cast<double>(d.w[static_cast<size_t>(r) * s.k + i]) * d.x[static_cast<size_t>(c) * s.k + i];
      plain_err += (got - exact) * (got - exact);
      plain_den += exact * exact;
    }
    for (int r = s.rows; r < stride; ++r) ASSERT_EQ(dst[static_cast<size_t>(c) * stride + r], kUntouched) << "column " << c;
    // The bias goes into the stores: the same sums, then one float add, as a separate pass
    // would make. Its padding stays untouched as well.
    for (int r = 0; r < stride; ++r) {
      const size_t i = static_cast<size_t>(c) * stride + r;
      ASSERT_EQ(biased[i], r < s.rows ? dst[i] + d.bias[static_cast<size_t>(r)] : kUntouched)
          << "biased row " << r << " column " << c;
      // SiLU of the biased value, within a couple of float roundings. Where e^-v overflows a
      // float, as in ggml's SiLU, the result is zero.
      if (r >= s.rows) {
        ASSERT_EQ(activated[i], kUntouched) << "column " << c;
        continue;
      }
      const double v = biased[i], e = std::exp(-v);
      const double silu = e > std::numeric_limits<float>::max() ? 0.0 : v / (1.0 + e);
      ASSERT_NEAR(activated[i], silu, 2 * std::numeric_limits<float>::epsilon() * std::fabs(silu) + 1e-37)
          << "activated row " << r << " column " << c;
    }
  }
  // Against the unquantised product the error is Q8_0's own, under 2 % RMS.
  EXPECT_LT(std::sqrt(plain_err / plain_den), 0.02);
  // The same weight regrouped in place into a kernel's layout gives every form's results bit
  // for bit (plain, claimed strips, bias, SiLU, residual), over all the columns and over one or
  // two alone. The AVX2 kernels read both AVX2 layouts: their own form's in place, the other
  // form's made plain strip by strip.
  if (!transcribe::q8_0_regroupable_rows(s.rows, s.k, w_stride)) return;
  using transcribe::Q8_0Layout;
  const std::vector<Q8_0Layout> layouts =
      kernel == transcribe::Q8_0Kernel::avx512_vnni
          ? std::vector<Q8_0Layout>{Q8_0Layout::regrouped}
          : std::vector<Q8_0Layout>{Q8_0Layout::regrouped_avx2, Q8_0Layout::regrouped_avx2_unsigned};
  for (const Q8_0Layout layout : layouts) {
    SCOPED_TRACE(layout == Q8_0Layout::regrouped           ? "VNNI layout"
                 : layout == Q8_0Layout::regrouped_avx2 ? "AVX2 signed layout"
                                                          : "AVX2 unsigned layout");
    std::vector<std::uint8_t> wr = d.wq;
    transcribe::q8_0_regroup_rows(wr.data(), w_stride, s.rows, s.k, layout);
    ASSERT_NE(wr, d.wq);
    for (const ProductForm& f : product_forms(d, dst, biased, activated, added, res))
      for (const int n : {s.cols, 1, 2}) {
        if (n > s.cols) continue;
        SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(n) + " column(s)");
        std::vector<float> got(static_cast<size_t>(stride) * n, kUntouched);
        std::atomic<int64_t> counter{0};
        share([&](int i) {
          transcribe::q8_0_product(wr.data(), w_stride, s.rows, s.k, q.data(), n, f.bias, got.data(),
                                   stride * sizeof(float), i, s.threads, kernel, f.activation,
                                   f.claimed ? &counter : nullptr, f.residual, layout);
        });
        ASSERT_EQ(got, std::vector<float>(f.want.begin(), f.want.begin() + static_cast<std::ptrdiff_t>(got.size())));
      }
  }
}

// Row counts off the strips (16 and 32 rows) and the groups (8 and 16 rows), column counts off
// the tiles (3 and 6 columns) and the 96-column chunk, one column, more threads than tasks;
// whole strips claimed before the last ones in column parts, the parts uneven (5 chunks in 4)
// and the last strip partial; row counts of whole groups with a last strip of one group, for
// the regrouped layout. Bands of strips worked together (2 to 4 strips, the last band short
// and its last strip partial) over column chunks sized by k (30 columns at k 3072, 21 at 4096,
// 96 below), the columns off the chunks, at 1, 2, 3 and 5 threads.
INSTANTIATE_TEST_SUITE_P(Shapes, Q8_0Product,
                         ::testing::Values(Shape{32, 8, 1, 1}, Shape{64, 16, 4, 1}, Shape{96, 24, 5, 2},
                                           Shape{64, 13, 7, 3}, Shape{256, 5, 1, 4}, Shape{128, 33, 3, 2},
                                           Shape{1024, 40, 97, 3}, Shape{512, 64, 193, 8}, Shape{4096, 17, 2, 2},
                                           Shape{160, 100, 8, 3}, Shape{64, 129, 11, 5}, Shape{256, 200, 400, 3},
                                           Shape{128, 48, 13, 3}, Shape{2048, 80, 9, 4}, Shape{3072, 200, 61, 1},
                                           Shape{768, 301, 100, 2}, Shape{4096, 520, 100, 1},
                                           Shape{512, 1400, 40, 5}, Shape{256, 790, 50, 3}));

}  // namespace

// ---- in a graph ---------------------------------------------------------------------------

namespace {

// y = w · x through weight_product on the CPU backend, beside ggml's own product of the same
// tensors; x is read through a view whose columns are further apart than K.
struct GraphCase {
  int k, n, t, b;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << "k " << c.k << ", n " << c.n << ", t " << c.t << ", b " << c.b; }

class WeightProductGraph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(WeightProductGraph, TakesTheQ8_0ProductAndAgreesWithGgml) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  const GraphCase c = GetParam();
  blocks_test::Graph g;
  std::vector<float> wv;
  ggml_tensor* w = g.param({c.k, c.n}, blocks_test::random_values(static_cast<size_t>(c.k) * c.n, 3), GGML_TYPE_Q8_0, &wv);
  const int wide = c.k + 32;
  const auto xv = blocks_test::random_values(static_cast<size_t>(wide) * c.t * c.b, 4, 2.0f);
  ggml_tensor* big = g.input({wide, c.t, c.b}, xv);
  ggml_tensor* x = ggml_view_3d(g.ctx(), big, c.k, c.t, c.b, big->nb[1], big->nb[2], 0);
  ggml_tensor* bias = g.param({c.n}, blocks_test::random_values(static_cast<size_t>(c.n), 5, 4.0f));
  g.upload_params();  // the engine builds its graphs over loaded weights
  // Without a bias, with one, with one and SiLU: ours against ggml's product, add and SiLU.
  // After a ReLU the input is never negative, and its quantisation unsigned where the CPU's
  // best kernel is AVX2's.
  using transcribe::ProductActivation;
  struct Variant {
    const char* name;
    ggml_tensor* b;
    ProductActivation activation;
    bool relu;
    ggml_tensor *ours, *theirs;
  };
  Variant variants[] = {{"plain", nullptr, ProductActivation::none, false, nullptr, nullptr},
                        {"with bias", bias, ProductActivation::none, false, nullptr, nullptr},
                        {"with bias and SiLU", bias, ProductActivation::silu, false, nullptr, nullptr},
                        {"with bias and ReLU", bias, ProductActivation::relu, false, nullptr, nullptr},
                        {"after a ReLU, with bias", bias, ProductActivation::none, true, nullptr, nullptr}};
  ggml_tensor* theirs = ggml_mul_mat(g.ctx(), w, ggml_cont(g.ctx(), x));
  ggml_tensor* rectified = ggml_relu(g.ctx(), x);
  ggml_tensor* theirs_rectified = ggml_mul_mat(g.ctx(), w, rectified);
  for (Variant& v : variants) {
    v.ours = transcribe::weight_product(g.ctx(), w, v.relu ? rectified : x, v.b, v.activation);
    // The bias and the activation are no nodes of their own (ReLU only in AVX2's stores).
    const bool in_stores =
        v.activation != ProductActivation::relu || transcribe::q8_0_best_kernel() != transcribe::Q8_0Kernel::avx512_vnni;
    if (in_stores) {
      ASSERT_EQ(v.ours->op, GGML_OP_CUSTOM) << v.name;
    }
    ASSERT_EQ(v.ours->ne[0], c.n);
    ASSERT_EQ(v.ours->ne[1], c.t);
    ASSERT_EQ(v.ours->ne[2], c.b);
    v.theirs = v.relu ? theirs_rectified : theirs;
    if (v.b != nullptr) v.theirs = ggml_add(g.ctx(), v.theirs, v.b);
    if (v.activation == ProductActivation::silu) v.theirs = ggml_silu(g.ctx(), v.theirs);
    if (v.activation == ProductActivation::relu) v.theirs = ggml_relu(g.ctx(), v.theirs);
    for (ggml_tensor* t : {v.ours, v.theirs}) {
      ggml_set_output(t);
      ggml_build_forward_expand(g.graph(), t);
    }
  }
  g.run(variants[0].ours);
  const auto bv = blocks_test::Graph::read(bias);
  // ggml's product quantises the activations by the same rule: only the summation order
  // differs. Against the double product of the held weights and unquantised x, Q8_0's error.
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const auto got = blocks_test::Graph::read(v.ours), want = blocks_test::Graph::read(v.theirs);
    double diff = 0, err = 0, den = 0;
    for (int col = 0; col < c.t * c.b; ++col)
      for (int r = 0; r < c.n; ++r) {
        double exact = v.b != nullptr ? bv[static_cast<size_t>(r)] : 0.0;
        for (int i = 0; i < c.k; ++i)
          exact += static_cast<double>(wv[static_cast<size_t>(r) * c.k + i]) *
                   (v.relu ? std::max(xv[static_cast<size_t>(col) * wide + i], 0.0f) : xv[static_cast<size_t>(col) * wide + i]);
        if (v.activation == ProductActivation::silu) exact /= 1.0 + std::exp(-exact);
        if (v.activation == ProductActivation::relu) exact = std::max(exact, 0.0);
        const size_t at = static_cast<size_t>(col) * c.n + r;
        diff = std::max(diff, std::fabs(got[at] - want[at]) / (std::fabs(exact) + 1.0));
        err += (got[at] - exact) * (got[at] - exact);
        den += exact * exact;
      }
    EXPECT_LT(diff, 1e-4);
    EXPECT_LT(std::sqrt(err / den), 0.01);
  }
}

// A product that applies ReLU in its stores hands its results to the next product as never
// negative: the next one's input goes as unsigned bytes on AVX2. Both products against ggml's
// chain of product, bias, ReLU and product, and against the double chain of the held weights.
TEST(WeightProduct, TheProductAfterAReluInTheStoresAgreesWithGgmlsChain) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  const int k = 96, n = 160, m = 40, t = 23;
  blocks_test::Graph g;
  std::vector<float> w1v, w2v;
  ggml_tensor* w1 = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 6), GGML_TYPE_Q8_0, &w1v);
  ggml_tensor* w2 = g.param({n, m}, blocks_test::random_values(static_cast<size_t>(n) * m, 7), GGML_TYPE_Q8_0, &w2v);
  const auto b1v = blocks_test::random_values(static_cast<size_t>(n), 8, 0.5f);
  ggml_tensor* b1 = g.param({n}, b1v);
  const auto xv = blocks_test::random_values(static_cast<size_t>(k) * t, 9, 2.0f);
  ggml_tensor* x = g.input({k, t}, xv);
  g.upload_params();
  ggml_tensor* h = transcribe::weight_product(g.ctx(), w1, x, b1, transcribe::ProductActivation::relu);
  ggml_tensor* ours = transcribe::weight_product(g.ctx(), w2, h);
  ggml_tensor* theirs =
      ggml_mul_mat(g.ctx(), w2, ggml_relu(g.ctx(), ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w1, x), b1)));
  for (ggml_tensor* o : {ours, theirs}) {
    ggml_set_output(o);
    ggml_build_forward_expand(g.graph(), o);
  }
  g.run(ours);
  const auto got = blocks_test::Graph::read(ours), want = blocks_test::Graph::read(theirs);
  double diff = 0, err = 0, den = 0;
  for (int col = 0; col < t; ++col) {
    std::vector<double> hid(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      double v = b1v[static_cast<size_t>(r)];
      for (int i = 0; i < k; ++i) v += static_cast<double>(w1v[static_cast<size_t>(r) * k + i]) * xv[static_cast<size_t>(col) * k + i];
      hid[static_cast<size_t>(r)] = std::max(v, 0.0);
    }
    for (int r = 0; r < m; ++r) {
      double exact = 0;
      for (int i = 0; i < n; ++i) exact += static_cast<double>(w2v[static_cast<size_t>(r) * n + i]) * hid[static_cast<size_t>(i)];
      const size_t at = static_cast<size_t>(col) * m + r;
      diff = std::max(diff, std::fabs(got[at] - want[at]) / (std::fabs(exact) + 1.0));
      err += (got[at] - exact) * (got[at] - exact);
      den += exact * exact;
    }
  }
  // The hidden values may round apart by a quantisation step here and there: the two chains
  // agree to within a few of those, and each is within Q8_0's error of the double chain.
  EXPECT_LT(diff, 1e-2);
  EXPECT_LT(std::sqrt(err / den), 0.02);
}

// A SiLU's results (its own node's, read through a transpose, or a product's that applies it in
// its stores) and a GELU's (each of ggml's three forms, whose least values lie above SiLU's) go
// to the next product offset as unsigned bytes on AVX2, and signed values as
// they were: each graph product gives, bit for bit, what the kernel it should take gives on the
// values it reads, residual and bias included; and it agrees with ggml's product of them.
TEST(WeightProduct, ASilusOrAGelusResultsTakeTheOffsetFormAndAgreeWithGgml) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  using transcribe::Q8_0Kernel;
  const int k = 96, n = 160, m = 40, t = 23;
  blocks_test::Graph g;
  std::vector<float> w2v;
  ggml_tensor* w1 = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 6), GGML_TYPE_Q8_0);
  ggml_tensor* w2 = g.param({n, m}, blocks_test::random_values(static_cast<size_t>(n) * m, 7), GGML_TYPE_Q8_0, &w2v);
  ggml_tensor* b1 = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 8, 0.5f));
  const auto b2v = blocks_test::random_values(static_cast<size_t>(m), 10, 0.5f);
  ggml_tensor* b2 = g.param({m}, b2v);
  ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 9, 2.0f));
  // Frames as [t, n], so that the SiLU's results reach the product through a transpose.
  ggml_tensor* frames = g.input({t, n}, blocks_test::random_values(static_cast<size_t>(t) * n, 11, 2.0f));
  const auto rv = blocks_test::random_values(static_cast<size_t>(m) * t, 12, 1.0f);
  ggml_tensor* res = g.input({m, t}, rv);
  ggml_tensor* signed_in = g.input({n, t}, blocks_test::random_values(static_cast<size_t>(n) * t, 13, 2.0f));
  g.upload_params();
  const Q8_0Kernel best = transcribe::q8_0_best_kernel();
  const Q8_0Kernel offset = best == Q8_0Kernel::avx2 ? Q8_0Kernel::avx2_offset : best;
  struct Case {
    const char* name;
    ggml_tensor* in;  // the F32 values the product reads
    bool residual;
    Q8_0Kernel kernel;
    ggml_tensor *ours, *theirs;
  };
  Case cases[] = {
      {"SiLU in the stores", transcribe::weight_product(g.ctx(), w1, x, b1, transcribe::ProductActivation::silu), true,
       offset, nullptr, nullptr},
      {"SiLU node through a transpose", ggml_cont(g.ctx(), ggml_transpose(g.ctx(), ggml_silu(g.ctx(), frames))), false,
       offset, nullptr, nullptr},
      {"GELU (erf) node", ggml_gelu_erf(g.ctx(), signed_in), true, offset, nullptr, nullptr},
      {"GELU node", ggml_gelu(g.ctx(), signed_in), false, offset, nullptr, nullptr},
      {"quick GELU node", ggml_gelu_quick(g.ctx(), signed_in), false, offset, nullptr, nullptr},
      {"signed", signed_in, false, best, nullptr, nullptr},
  };
  for (Case& c : cases) {
    c.ours = c.residual ? transcribe::residual_product(g.ctx(), w2, c.in, b2, res, 0.5f)
                        : transcribe::weight_product(g.ctx(), w2, c.in, b2);
    ASSERT_EQ(c.ours->op, GGML_OP_CUSTOM) << c.name;
    c.theirs = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w2, c.in), b2);
    if (c.residual) c.theirs = ggml_add(g.ctx(), res, ggml_scale(g.ctx(), c.theirs, 0.5f));
    for (ggml_tensor* o : {c.in, c.ours, c.theirs}) {
      ggml_set_output(o);
      ggml_build_forward_expand(g.graph(), o);
    }
  }
  g.run(cases[0].ours);
  std::vector<std::uint8_t> w2q(ggml_nbytes(w2));
  ggml_backend_tensor_get(w2, w2q.data(), 0, w2q.size());
  // The kernel's own two steps over the values the product read.
  auto direct = [&](const std::vector<float>& in, Q8_0Kernel kernel, bool residual) {
    std::vector<std::uint8_t> q(transcribe::q8_0_activation_bytes(n, t, kernel));
    transcribe::q8_0_quantize_columns(in.data(), n * sizeof(float), n, t, q.data(), 0, 1, kernel);
    std::vector<float> y(static_cast<size_t>(m) * t);
    const transcribe::ProductResidual r{rv.data(), m * sizeof(float), 0.5f};
    transcribe::q8_0_product(w2q.data(), ggml_row_size(GGML_TYPE_Q8_0, n), m, n, q.data(), t, b2v.data(), y.data(),
                             m * sizeof(float), 0, 1, kernel, transcribe::ProductActivation::none, nullptr,
                             residual ? &r : nullptr);
    return y;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = blocks_test::Graph::read(c.in), got = blocks_test::Graph::read(c.ours);
    const auto want = blocks_test::Graph::read(c.theirs);
    EXPECT_EQ(got, direct(in, c.kernel, c.residual));
    // The forms differ enough that taking the other one shows.
    if (c.kernel != best) {
      EXPECT_NE(got, direct(in, best, c.residual));
    }
    double diff = 0, err = 0, their_err = 0, den = 0;
    for (int col = 0; col < t; ++col)
      for (int r = 0; r < m; ++r) {
        double exact = b2v[static_cast<size_t>(r)];
        for (int i = 0; i < n; ++i)
          exact += static_cast<double>(w2v[static_cast<size_t>(r) * n + i]) * in[static_cast<size_t>(col) * n + i];
        const size_t at = static_cast<size_t>(col) * m + r;
        if (c.residual) exact = rv[at] + 0.5 * exact;
        diff += (got[at] - want[at]) * (got[at] - want[at]);
        err += (got[at] - exact) * (got[at] - exact);
        their_err += (want[at] - exact) * (want[at] - exact);
        den += exact * exact;
      }
    // ggml quantises the same values signed, so the two round apart: they agree within Q8_0's
    // error, and ours is as close to the double product of the held weights as ggml's.
    EXPECT_LT(std::sqrt(diff / den), 0.02);
    EXPECT_LT(std::sqrt(err / den), 0.02);
    EXPECT_LT(err, 1.2 * 1.2 * their_err);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WeightProductGraph,
                         ::testing::Values(GraphCase{64, 24, 1, 1}, GraphCase{256, 40, 7, 2}, GraphCase{1024, 16, 101, 1}));

using blocks_test::set_threads;

// Computes every output in one graph; each one at an even place must equal the one after it,
// bit for bit.
void expect_pairs_equal(blocks_test::Graph& g, const std::vector<ggml_tensor*>& outs) {
  for (ggml_tensor* o : outs) {
    ggml_set_output(o);
    ggml_build_forward_expand(g.graph(), o);
  }
  g.run(outs[0]);
  for (size_t i = 0; i < outs.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks_test::Graph::read(outs[i]), blocks_test::Graph::read(outs[i + 1]));
  }
}

// Products sharing one quantisation of their input give what products quantising it each
// give, bit for bit, with one quantisation step for all of them; the residual and its scale
// go into the stores (no nodes of their own) and give what ggml's scale and add give after
// our product, bit for bit.
TEST(WeightProduct, SharedQuantisationAndResidualInTheStores) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  blocks_test::Graph g;
  const int k = 128, n = 48, t = 9;
  ggml_tensor* w[3];
  for (int i = 0; i < 3; ++i)
    w[i] = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 11 + i), GGML_TYPE_Q8_0);
  // A weight type only ggml multiplies (float weights take a product of our own).
  ggml_tensor* q4 = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 14), GGML_TYPE_Q4_0);
  ggml_tensor* bias = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 15, 4.0f));
  ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 16, 2.0f));
  ggml_tensor* res = g.input({n, t}, blocks_test::random_values(static_cast<size_t>(n) * t, 17, 3.0f));
  g.upload_params();
  ASSERT_EQ(transcribe::quantised_input(g.ctx(), x, {w[0], q4}), x);  // a reader takes ggml's product
  ASSERT_EQ(transcribe::quantised_input(g.ctx(), x, {w[0], nullptr}), x);  // one reader: nothing to share
  ggml_tensor* xq = transcribe::quantised_input(g.ctx(), x, {w[0], w[1], w[2]});
  ASSERT_NE(xq, x);
  EXPECT_EQ(transcribe::product_input_values(xq), x);
  std::vector<ggml_tensor*> outs;
  for (int i = 0; i < 3; ++i) {
    ggml_tensor* shared = transcribe::weight_product(g.ctx(), w[i], xq, bias);
    ggml_tensor* own = transcribe::weight_product(g.ctx(), w[i], x, bias);
    EXPECT_EQ(shared->src[1], xq);
    EXPECT_NE(own->src[1], xq);
    outs.insert(outs.end(), {shared, own});
  }
  // ggml's path reads the F32 frames behind a shared quantisation.
  ggml_tensor* half = transcribe::weight_product(g.ctx(), q4, xq);
  EXPECT_EQ(half->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(half->src[1], x);
  ggml_tensor* fused = transcribe::residual_product(g.ctx(), w[0], x, bias, res, 0.5f);
  EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
  ggml_tensor* after = ggml_add(g.ctx(), res, ggml_scale(g.ctx(), transcribe::weight_product(g.ctx(), w[0], x, bias), 0.5f));
  ggml_tensor* unscaled = transcribe::residual_product(g.ctx(), w[1], x, nullptr, res);
  ggml_tensor* unscaled_after = ggml_add(g.ctx(), res, transcribe::weight_product(g.ctx(), w[1], x));
  // On ggml's path the scale and the add follow the product.
  ggml_tensor* slow = transcribe::residual_product(g.ctx(), q4, x, nullptr, res, 0.5f);
  EXPECT_EQ(slow->op, GGML_OP_ADD);
  EXPECT_EQ(slow->src[0], res);
  outs.insert(outs.end(), {fused, after, unscaled, unscaled_after});
  expect_pairs_equal(g, outs);
}

// Products of one shared quantisation stacked in one step give what each product's own step
// gives, bit for bit, with and without biases, at a chunk's shape and at thread counts that
// leave threads without strips of some product; from an input quantised for no one the step
// quantises it itself, and a weight the step cannot take refuses it.
TEST(WeightProduct, ProductsInOneStepGiveWhatTheirOwnStepsGive) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    set_threads(threads);
    blocks_test::Graph g;
    const int k = 256, t = 14;
    const int rows[3] = {64, 96, 32};
    ggml_tensor* w[3];
    ggml_tensor* b[3];
    for (int i = 0; i < 3; ++i) {
      w[i] = g.param({k, rows[i]}, blocks_test::random_values(static_cast<size_t>(k) * rows[i], 31 + i), GGML_TYPE_Q8_0);
      b[i] = g.param({rows[i]}, blocks_test::random_values(static_cast<size_t>(rows[i]), 34 + i, 2.0f));
    }
    ggml_tensor* f16 = g.param({k, 32}, blocks_test::random_values(static_cast<size_t>(k) * 32, 37), GGML_TYPE_F16);
    ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 38, 2.0f));
    g.upload_params();
    ggml_tensor* xq = transcribe::quantised_input(g.ctx(), x, {w[0], w[1], w[2]});
    ASSERT_NE(xq, x);
    ggml_tensor* one = transcribe::stacked_weight_product(g.ctx(), {w[0], w[1], w[2]}, {b[0], nullptr, b[2]}, xq);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->src[0], xq);  // one step over the shared quantisation
    EXPECT_EQ(transcribe::stacked_weight_product(g.ctx(), {w[0], f16}, {b[0], nullptr}, xq), nullptr);
    ggml_tensor* plain = transcribe::stacked_weight_product(g.ctx(), {w[1], w[2]}, {nullptr, b[2]}, x);
    ASSERT_NE(plain, nullptr);
    std::vector<ggml_tensor*> outs;
    auto part = [&](ggml_tensor* stacked, int64_t row0, int i) {
      return ggml_cont(g.ctx(), ggml_view_2d(g.ctx(), stacked, rows[i], t, stacked->nb[1], static_cast<size_t>(row0) * sizeof(float)));
    };
    for (int i = 0, row0 = 0; i < 3; row0 += rows[i], ++i)
      outs.insert(outs.end(), {part(one, row0, i), transcribe::weight_product(g.ctx(), w[i], x, i == 1 ? nullptr : b[i])});
    outs.insert(outs.end(), {part(plain, rows[1], 2), transcribe::weight_product(g.ctx(), w[2], x, b[2])});
    expect_pairs_equal(g, outs);
  }
  set_threads(2);
}

// Weights stacked in one step give, part by part, what their own products give, bit for bit,
// with and without biases, from a shared or a normalising quantisation, and past the readers
// a quantisation was made for; an input quantised once for many readers gives each of them
// what its own quantisation gives. A weight or bias the product does not take refuses the
// stack.
TEST(WeightProduct, StackedWeightsAndManyReadersGiveTheOwnProductsResults) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  blocks_test::Graph g;
  const int k = 128, t = 13;
  const int rows[3] = {48, 32, 64};
  ggml_tensor* w[3];
  ggml_tensor* b[3];
  for (int i = 0; i < 3; ++i) {
    w[i] = g.param({k, rows[i]}, blocks_test::random_values(static_cast<size_t>(k) * rows[i], 61 + i), GGML_TYPE_Q8_0);
    b[i] = g.param({rows[i]}, blocks_test::random_values(static_cast<size_t>(rows[i]), 64 + i, 4.0f));
  }
  ggml_tensor* f16 = g.param({k, 32}, blocks_test::random_values(static_cast<size_t>(k) * 32, 67), GGML_TYPE_F16);
  ggml_tensor* half_bias = g.param({32}, blocks_test::random_values(32, 68), GGML_TYPE_F16);
  ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 69, 2.0f));
  ggml_tensor* nw = g.param({k}, blocks_test::random_values(static_cast<size_t>(k), 70, 1.0f));
  g.upload_params();
  ggml_context* ctx = g.ctx();
  EXPECT_EQ(transcribe::stacked_weight_product(ctx, {w[0], f16}, {nullptr, nullptr}, x), nullptr);
  EXPECT_EQ(transcribe::stacked_weight_product(ctx, {w[0], w[1]}, {nullptr, half_bias}, x), nullptr);
  EXPECT_EQ(transcribe::stacked_weight_product(ctx, {w[0], w[1]}, {nullptr}, x), nullptr);
  std::vector<ggml_tensor*> outs;
  auto expect_parts = [&](ggml_tensor* stacked, std::initializer_list<int> which, bool biased, ggml_tensor* alone_input) {
    ASSERT_NE(stacked, nullptr);
    ASSERT_EQ(stacked->op, GGML_OP_CUSTOM);
    int64_t row0 = 0;
    for (int i : which) {
      ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, stacked, rows[i], t, stacked->nb[1], row0 * sizeof(float)));
      outs.insert(outs.end(), {part, transcribe::weight_product(ctx, w[i], alone_input, biased ? b[i] : nullptr)});
      row0 += rows[i];
    }
    EXPECT_EQ(stacked->ne[0], row0);
  };
  expect_parts(transcribe::stacked_weight_product(ctx, {w[0], w[1], w[2]}, {b[0], b[1], b[2]}, x), {0, 1, 2}, true, x);
  ggml_tensor* xq = transcribe::quantised_input(ctx, x, {w[0], w[1]});
  ASSERT_NE(xq, x);
  // Three parts and then two more: past the quantisation's four readers it is quantised again.
  expect_parts(transcribe::stacked_weight_product(ctx, {w[2], w[0], w[1]}, {nullptr, nullptr, nullptr}, xq), {2, 0, 1},
               false, x);
  ggml_tensor* again = transcribe::stacked_weight_product(ctx, {w[1], w[2]}, {b[1], b[2]}, xq);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->src[0], xq);
  expect_parts(again, {1, 2}, true, x);
  ggml_tensor* xn = transcribe::normalised_input(ctx, x, nw, nullptr, {w[0], w[1]});
  if (xn != nullptr)
    expect_parts(transcribe::stacked_weight_product(ctx, {w[0], w[1]}, {nullptr, nullptr}, xn), {0, 1}, false,
                 transcribe::fused_layer_norm(ctx, x, nw, nullptr));
  // Six readers of one quantisation.
  const std::vector<const ggml_tensor*> six = {w[0], w[1], w[2], w[0], w[1], w[2]};
  EXPECT_EQ(transcribe::shared_quantised_input(ctx, x, {w[0], f16}), x);
  EXPECT_EQ(transcribe::shared_quantised_input(ctx, x, {w[0]}), x);
  ggml_tensor* shared = transcribe::shared_quantised_input(ctx, x, six);
  ASSERT_NE(shared, x);
  for (int i = 0; i < 6; ++i) {
    ggml_tensor* y = transcribe::weight_product(ctx, w[i % 3], shared, b[i % 3]);
    EXPECT_EQ(y->src[1], shared) << i;
    outs.insert(outs.end(), {y, transcribe::weight_product(ctx, w[i % 3], x, b[i % 3])});
  }
  expect_pairs_equal(g, outs);
}

// The gate in the product's stores gives what the gate step makes of the product, bit for bit:
// with and without a bias, from plain rows and from rows regrouped at load, from a shared
// quantisation, over more columns than a chunk; weights whose halves are not whole groups of
// 16 rows, or without the VNNI kernel, are refused.
TEST(WeightProduct, GatedProductGivesTheGateOfTheProduct) {
  if (transcribe::q8_0_best_kernel() != transcribe::Q8_0Kernel::avx512_vnni) GTEST_SKIP() << "no AVX-512 VNNI";
  blocks_test::Graph g;
  const int k = 96, d = 48, t = 101;
  const auto wv = blocks_test::random_values(static_cast<size_t>(k) * 2 * d, 81);
  ggml_tensor* plain = g.param({k, 2 * d}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* held = g.param({k, 2 * d}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* odd = g.param({k, 2 * 40}, blocks_test::random_values(static_cast<size_t>(k) * 80, 82), GGML_TYPE_Q8_0);
  ggml_tensor* bias = g.param({2 * d}, blocks_test::random_values(static_cast<size_t>(2 * d), 83, 4.0f));
  ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 84, 2.0f));
  g.upload_params();
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(held));
  ggml_context* ctx = g.ctx();
  EXPECT_EQ(transcribe::gated_weight_product(ctx, odd, x, nullptr), nullptr);
  ggml_tensor* xq = transcribe::quantised_input(ctx, x, {plain, held});
  ASSERT_NE(xq, x);
  std::vector<ggml_tensor*> outs;
  for (ggml_tensor* w : {plain, held})
    for (ggml_tensor* b : {bias, static_cast<ggml_tensor*>(nullptr)})
      for (ggml_tensor* in : {x, xq}) {
        ggml_tensor* gated = transcribe::gated_weight_product(ctx, w, in, b);
        ASSERT_NE(gated, nullptr);
        EXPECT_EQ(gated->ne[0], d);
        EXPECT_EQ(gated->ne[1], t);
        outs.insert(outs.end(), {gated, transcribe::sigmoid_gate(ctx, transcribe::weight_product(ctx, plain, x, b), true)});
      }
  expect_pairs_equal(g, outs);
}

// A layer norm quantised in the same step gives the products what the norm's own step and
// their quantisation give, bit for bit, with and without the norm's bias: for the readers it
// was made for, for a fifth product past the readers it counts (quantised again, normed), and
// on ggml's path (which gets the normed frames). So for each norm's eps (the conformers' 1e-5
// and the SAN-M layers' 1e-12): a frame whose variance is near the smaller one tells them apart.
TEST(WeightProduct, NormalisedQuantisationGivesWhatTheNormThenTheProductsGive) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  for (const float eps : {1e-5f, 1e-12f}) {
    SCOPED_TRACE(eps);
    blocks_test::Graph g;
    const int k = 256, n = 40, t = 11;
    ggml_tensor* w[3];
    for (int i = 0; i < 3; ++i)
      w[i] = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 21 + i), GGML_TYPE_Q8_0);
    ggml_tensor* f16 = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 24), GGML_TYPE_F16);
    ggml_tensor* bias = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 25, 4.0f));
    auto xv = blocks_test::random_values(static_cast<size_t>(k) * t, 26, 2.0f);
    for (int i = 0; i < k; ++i) xv[static_cast<size_t>(i)] += 500.0f;  // a frame far from zero
    // A frame of deviations about 1e-5 (variance about 1e-10): eps 1e-5 all but silences it,
    // 1e-12 scales it up to unit variance.
    for (int i = 0; i < k; ++i) xv[static_cast<size_t>(k + i)] = 1.0f + 1e-5f * xv[static_cast<size_t>(2 * k + i)] / 2.0f;
    ggml_tensor* x = g.input({k, t}, xv);
    ggml_tensor* nw = g.param({k}, blocks_test::random_values(static_cast<size_t>(k), 27, 1.0f));
    ggml_tensor* nb = g.param({k}, blocks_test::random_values(static_cast<size_t>(k), 28, 1.0f));
    g.upload_params();
    if (!transcribe::fused_layer_norm_fits(x, nw, nb)) GTEST_SKIP() << "no AVX-512 on this CPU";
    EXPECT_EQ(transcribe::normalised_input(g.ctx(), x, nw, nb, {w[0], f16}, eps), nullptr);  // a reader takes ggml's product
    EXPECT_EQ(transcribe::normalised_input(g.ctx(), x, nw, nb, {nullptr}, eps), nullptr);    // no reader
    ggml_tensor* xn = transcribe::normalised_input(g.ctx(), x, nw, nb, {w[0], w[1], w[2]}, eps);
    ggml_tensor* xn_unbiased = transcribe::normalised_input(g.ctx(), x, nw, nullptr, {w[1]}, eps);
    ASSERT_NE(xn, nullptr);
    ASSERT_NE(xn_unbiased, nullptr);
    EXPECT_EQ(transcribe::product_input_values(xn), x);
    ggml_tensor* normed = transcribe::fused_layer_norm(g.ctx(), x, nw, nb, eps);
    ggml_tensor* normed_unbiased = transcribe::fused_layer_norm(g.ctx(), x, nw, nullptr, eps);
    // The norm of the other eps, whose products must differ on the quiet frame.
    ggml_tensor* other = transcribe::fused_layer_norm(g.ctx(), x, nw, nb, eps == 1e-5f ? 1e-12f : 1e-5f);
    std::vector<ggml_tensor*> outs;
    for (int i = 0; i < 5; ++i) {
      ggml_tensor* fused = transcribe::weight_product(g.ctx(), w[i % 3], xn, bias);
      EXPECT_EQ(fused->src[1] == xn, i < 4) << i;
      outs.insert(outs.end(), {fused, transcribe::weight_product(g.ctx(), w[i % 3], normed, bias)});
    }
    outs.insert(outs.end(), {transcribe::weight_product(g.ctx(), w[1], xn_unbiased),
                             transcribe::weight_product(g.ctx(), w[1], normed_unbiased)});
    ggml_tensor* slow = transcribe::weight_product(g.ctx(), f16, xn);
    EXPECT_EQ(slow->op, GGML_OP_MUL_MAT);
    outs.insert(outs.end(), {slow, transcribe::weight_product(g.ctx(), f16, normed)});
    ggml_tensor* apart = transcribe::weight_product(g.ctx(), w[0], other, bias);
    ggml_set_output(apart);
    ggml_build_forward_expand(g.graph(), apart);
    expect_pairs_equal(g, outs);
    const auto ours = blocks_test::Graph::read(outs[0]), theirs = blocks_test::Graph::read(apart);
    float most = 0;  // the quiet frame's largest difference between the two eps
    for (int r = 0; r < n; ++r) most = std::max(most, std::abs(ours[static_cast<size_t>(n + r)] - theirs[static_cast<size_t>(n + r)]));
    EXPECT_GT(most, 1.0f);
  }
}

// A product that quantises its results in its own step gives the next products what
// quantising its results apart gives them, bit for bit: its results themselves, products past
// the readers it was made for, a residual, a reader held in its kernel's layout, from a plain or
// a normalising quantisation, with no activation, a SiLU or (on AVX2, in the unsigned form) a
// ReLU, from a plain or a held weight, at widths of one column, a chunk and more than a column
// run, and at thread counts that leave threads without strips. Where it cannot (rows not whole
// blocks, a gate, a reader it cannot feed) it refuses.
TEST(WeightProduct, AProductQuantisingItsResultsFeedsTheNextAsQuantisingApartWould) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  using transcribe::ProductActivation;
  const bool vnni = transcribe::q8_0_best_kernel() == transcribe::Q8_0Kernel::avx512_vnni;
  for (int threads : {1, 3, 8})
    for (int t : {1, 14, 100})
      for (ProductActivation act : {ProductActivation::none, ProductActivation::silu, ProductActivation::relu})
        for (bool held_first : {false, true}) {
          SCOPED_TRACE(testing::Message() << threads << " threads, " << t << " columns, activation "
                                          << static_cast<int>(act) << (held_first ? ", held" : ", plain"));
          set_threads(threads);
          blocks_test::Graph g;
          const int k = 128, hidden = 96, n = 48;
          ggml_tensor* w1 = g.param({k, hidden}, blocks_test::random_values(static_cast<size_t>(k) * hidden, 61), GGML_TYPE_Q8_0);
          ggml_tensor* b1 = g.param({hidden}, blocks_test::random_values(static_cast<size_t>(hidden), 62, 2.0f));
          const auto w2v = blocks_test::random_values(static_cast<size_t>(hidden) * n, 63);
          ggml_tensor* w2 = g.param({hidden, n}, w2v, GGML_TYPE_Q8_0);
          ggml_tensor* w2_held = g.param({hidden, n}, w2v, GGML_TYPE_Q8_0);
          ggml_tensor* b2 = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 64, 2.0f));
          ggml_tensor* odd = g.param({k, 48}, blocks_test::random_values(static_cast<size_t>(k) * 48, 65), GGML_TYPE_Q8_0);
          ggml_tensor* f16 = g.param({hidden, n}, blocks_test::random_values(static_cast<size_t>(hidden) * n, 66), GGML_TYPE_F16);
          ggml_tensor* nw = g.param({k}, blocks_test::random_values(static_cast<size_t>(k), 67, 1.0f));
          ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 68, 2.0f));
          ggml_tensor* res = g.input({n, t}, blocks_test::random_values(static_cast<size_t>(n) * t, 69, 3.0f));
          g.upload_params();
          if (held_first) {
            ASSERT_TRUE(transcribe::q8_0_regroup_weight(w1));
          }
          // The reader held as the loaders hold a weight that reads such results.
          ASSERT_TRUE(transcribe::q8_0_regroup_weight(w2_held, act != ProductActivation::none));
          EXPECT_EQ(transcribe::quantised_weight_product(g.ctx(), odd, x, nullptr, ProductActivation::none, {w2}), nullptr);
          EXPECT_EQ(transcribe::quantised_weight_product(g.ctx(), w1, x, b1, ProductActivation::gate, {w2}), nullptr);
          EXPECT_EQ(transcribe::quantised_weight_product(g.ctx(), w1, x, b1, act, {f16}), nullptr);
          EXPECT_EQ(transcribe::quantised_weight_product(g.ctx(), w1, x, b1, act, {odd}), nullptr);
          EXPECT_EQ(transcribe::quantised_weight_product(g.ctx(), w1, x, b1, act, {nullptr}), nullptr);
          ggml_tensor* h = transcribe::quantised_weight_product(g.ctx(), w1, x, b1, act, {w2, w2_held});
          if (vnni && act == ProductActivation::relu) {  // ReLU only in AVX2's stores
            EXPECT_EQ(h, nullptr);
            continue;
          }
          ASSERT_NE(h, nullptr);
          ggml_tensor* values = transcribe::product_input_values(h);
          ASSERT_EQ(values->ne[0], hidden);
          ASSERT_EQ(values->ne[1], t);
          ggml_tensor* apart = transcribe::weight_product(g.ctx(), w1, x, b1, act);
          std::vector<ggml_tensor*> outs = {ggml_cont(g.ctx(), values), apart};
          ggml_tensor* first = transcribe::weight_product(g.ctx(), w2, h, b2);
          EXPECT_EQ(first->src[1], h);
          outs.insert(outs.end(), {first, transcribe::weight_product(g.ctx(), w2, apart, b2)});
          ggml_tensor* held = transcribe::residual_product(g.ctx(), w2_held, h, nullptr, res, 0.5f);
          EXPECT_EQ(held->src[1], h);  // read in place: the quantisation's form is its layout's
          outs.insert(outs.end(), {held, transcribe::residual_product(g.ctx(), w2, apart, nullptr, res, 0.5f)});
          ggml_tensor* third = transcribe::weight_product(g.ctx(), w2, h, b2);  // past its two readers
          EXPECT_NE(third->src[1], h);
          outs.insert(outs.end(), {third, transcribe::weight_product(g.ctx(), w2, apart, b2)});
          ggml_tensor* slow = transcribe::weight_product(g.ctx(), f16, h);  // reads the values
          for (ggml_tensor* src : slow->src) EXPECT_NE(src, h);
          outs.insert(outs.end(), {slow, transcribe::weight_product(g.ctx(), f16, apart)});
          if (ggml_tensor* xn = transcribe::normalised_input(g.ctx(), x, nw, nullptr, {w1})) {
            ggml_tensor* hn = transcribe::quantised_weight_product(g.ctx(), w1, xn, nullptr, act, {w2});
            ASSERT_NE(hn, nullptr);
            ggml_tensor* normed = transcribe::fused_layer_norm(g.ctx(), x, nw, nullptr);
            outs.insert(outs.end(), {transcribe::weight_product(g.ctx(), w2, hn, b2),
                                     transcribe::weight_product(g.ctx(), w2, transcribe::weight_product(g.ctx(), w1, normed, nullptr, act), b2)});
          }
          expect_pairs_equal(g, outs);
        }
  set_threads(2);
}

// A weight regrouped at load gives what the same weight read as plain rows gives, bit for bit,
// in every form the graphs use (shared quantisation, bias, SiLU, residual, a reshaped view);
// weights it cannot hold so stay as they are.
TEST(WeightProduct, ARegroupedWeightGivesThePlainWeightsResults) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  blocks_test::Graph g;
  const int k = 256, n = 48, t = 9;
  const auto wv = blocks_test::random_values(static_cast<size_t>(k) * n, 41);
  ggml_tensor* plain = g.param({k, n}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* held = g.param({k, n}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* other = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 42), GGML_TYPE_Q8_0);
  ggml_tensor* partial = g.param({k, 40}, blocks_test::random_values(static_cast<size_t>(k) * 40, 43), GGML_TYPE_Q8_0);
  ggml_tensor* f16 = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 44), GGML_TYPE_F16);
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, k, n);
  ggml_tensor* bias = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 45, 4.0f));
  ggml_tensor* x = g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 46, 2.0f));
  ggml_tensor* res = g.input({n, t}, blocks_test::random_values(static_cast<size_t>(n) * t, 47, 3.0f));
  // Frames as rows, read transposed: values not adjacent, which only ggml's product takes as it is.
  ggml_tensor* across = ggml_transpose(g.ctx(), g.input({t, k}, blocks_test::random_values(static_cast<size_t>(k) * t, 48)));
  g.upload_params();
  EXPECT_FALSE(transcribe::q8_0_regroup_weight(partial));  // a last group of 8 rows
  EXPECT_FALSE(transcribe::q8_0_regroup_weight(f16));
  EXPECT_FALSE(transcribe::q8_0_regroup_weight(unplaced));
  for (ggml_tensor* w : {partial, f16, unplaced}) EXPECT_FALSE(transcribe::q8_0_is_regrouped(w));
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(held));
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(other));
  EXPECT_TRUE(transcribe::q8_0_is_regrouped(held));
  EXPECT_FALSE(transcribe::q8_0_is_regrouped(plain));
  ggml_tensor* view = ggml_reshape_2d(g.ctx(), held, k, n);
  EXPECT_TRUE(transcribe::q8_0_is_regrouped(view));
  ggml_tensor* xq = transcribe::quantised_input(g.ctx(), x, {held, other});
  ASSERT_NE(xq, x);
  using transcribe::ProductActivation;
  std::vector<ggml_tensor*> outs = {
      transcribe::weight_product(g.ctx(), held, x), transcribe::weight_product(g.ctx(), plain, x),
      transcribe::weight_product(g.ctx(), held, xq, bias, ProductActivation::silu),
      transcribe::weight_product(g.ctx(), plain, x, bias, ProductActivation::silu),
      transcribe::residual_product(g.ctx(), view, x, bias, res, 0.5f),
      transcribe::residual_product(g.ctx(), plain, x, bias, res, 0.5f),
      transcribe::weight_product(g.ctx(), held, across), transcribe::weight_product(g.ctx(), plain, ggml_cont(g.ctx(), across))};
  for (ggml_tensor* o : outs) EXPECT_EQ(o->op, GGML_OP_CUSTOM);
  expect_pairs_equal(g, outs);
}

// A weight held in the unsigned layout keeps its rows' offset terms from its regroup. Rows
// regrouped again in the same place (other weights there) take their own terms, not the ones
// kept before, and rows whose terms were dropped make their own: each time the offset form's
// product gives the plain rows' results bit for bit, over many columns and over one.
TEST(Q8_0HeldTerms, RowsRegroupedInThePlaceOfOthersOrDroppedGiveTheirOwnResults) {
  if (transcribe::q8_0_best_kernel() != transcribe::Q8_0Kernel::avx2) GTEST_SKIP() << "not the AVX2 kernel";
  using transcribe::Q8_0Kernel;
  using transcribe::Q8_0Layout;
  const int k = 256, rows = 48, cols = 13;
  const size_t stride = ggml_row_size(GGML_TYPE_Q8_0, k);
  auto quantised = [&](unsigned seed) {
    const auto v = blocks_test::random_values(static_cast<size_t>(k) * rows, seed, 0.5f);
    std::vector<std::uint8_t> q(stride * rows);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, rows, k, nullptr);
    return q;
  };
  // A SiLU's results: never below its least value, so the offset form takes them.
  auto xv = blocks_test::random_values(static_cast<size_t>(k) * cols, 83, 2.0f);
  for (float& v : xv) v = std::max(v, -0.27f);
  std::vector<std::uint8_t> xq(transcribe::q8_0_activation_bytes(k, cols, Q8_0Kernel::avx2_offset));
  transcribe::q8_0_quantize_columns(xv.data(), k * sizeof(float), k, cols, xq.data(), 0, 1, Q8_0Kernel::avx2_offset);
  auto product = [&](const std::vector<std::uint8_t>& w, Q8_0Layout layout, int n) {
    std::vector<float> out(static_cast<size_t>(rows) * n);
    transcribe::q8_0_product(w.data(), stride, rows, k, xq.data(), n, nullptr, out.data(), rows * sizeof(float), 0, 1,
                             Q8_0Kernel::avx2_offset, transcribe::ProductActivation::none, nullptr, nullptr, layout);
    return out;
  };
  const auto a = quantised(81), b = quantised(82);
  std::vector<std::uint8_t> held = a;
  transcribe::q8_0_regroup_rows(held.data(), stride, rows, k, Q8_0Layout::regrouped_avx2_unsigned);
  const Q8_0Layout in_place = Q8_0Layout::regrouped_avx2_unsigned;
  for (const int n : {cols, 1}) EXPECT_EQ(product(held, in_place, n), product(a, Q8_0Layout::plain, n));
  // Other rows in the same place.
  std::copy(b.begin(), b.end(), held.begin());
  transcribe::q8_0_regroup_rows(held.data(), stride, rows, k, Q8_0Layout::regrouped_avx2_unsigned);
  for (const int n : {cols, 1}) EXPECT_EQ(product(held, in_place, n), product(b, Q8_0Layout::plain, n));
  transcribe::q8_0_forget_held_rows(held.data());
  for (const int n : {cols, 1}) EXPECT_EQ(product(held, in_place, n), product(b, Q8_0Layout::plain, n));
}

// On AVX2 a weight is held in the layout of the form its input takes: a SiLU's results, which
// go as unsigned bytes, read one held for them in place, and a signed input reads it made
// plain again; a weight held for signed inputs takes a SiLU's results quantised signed, as a
// plain weight takes values it knows no bound of. Each gives the plain weight's results for
// the same quantisation, bit for bit, over many columns and over one.
TEST(WeightProduct, AnAvx2HeldWeightTakesTheFormOfItsLayout) {
  if (transcribe::q8_0_best_kernel() != transcribe::Q8_0Kernel::avx2) GTEST_SKIP() << "not the AVX2 kernel";
  blocks_test::Graph g;
  const int k = 256, n = 48;
  const auto wv = blocks_test::random_values(static_cast<size_t>(k) * n, 61);
  ggml_tensor* plain = g.param({k, n}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* for_silu = g.param({k, n}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* for_signed = g.param({k, n}, wv, GGML_TYPE_Q8_0);
  ggml_tensor* bias = g.param({n}, blocks_test::random_values(static_cast<size_t>(n), 62, 4.0f));
  std::vector<ggml_tensor*> outs;
  std::vector<ggml_tensor*> xs;
  for (const int t : {37, 1}) xs.push_back(g.input({k, t}, blocks_test::random_values(static_cast<size_t>(k) * t, 63 + t, 2.0f)));
  g.upload_params();
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(for_silu, true));
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(for_signed));
  using transcribe::Q8_0Layout;
  EXPECT_EQ(transcribe::q8_0_layout(for_silu), Q8_0Layout::regrouped_avx2_unsigned);
  EXPECT_EQ(transcribe::q8_0_layout(for_signed), Q8_0Layout::regrouped_avx2);
  EXPECT_EQ(transcribe::q8_0_layout(plain), Q8_0Layout::plain);
  ggml_context* ctx = g.ctx();
  for (ggml_tensor* x : xs) {
    ggml_tensor* silu = ggml_silu(ctx, x);
    // The same values with no bound the product can see: quantised signed.
    ggml_tensor* unbounded = ggml_scale(ctx, silu, 1.0f);
    outs.insert(outs.end(), {transcribe::weight_product(ctx, for_silu, silu, bias), transcribe::weight_product(ctx, plain, silu, bias),
                             transcribe::weight_product(ctx, for_silu, x, bias), transcribe::weight_product(ctx, plain, x, bias),
                             transcribe::weight_product(ctx, for_signed, silu, bias),
                             transcribe::weight_product(ctx, plain, unbounded, bias),
                             transcribe::weight_product(ctx, for_signed, x), transcribe::weight_product(ctx, plain, x)});
  }
  for (ggml_tensor* o : outs) EXPECT_EQ(o->op, GGML_OP_CUSTOM);
  expect_pairs_equal(g, outs);
}

// ggml's own product reads Q8_0 as plain rows: a regrouped weight is refused on every way
// there (a product input ours does not take, ggml's product asked for directly, a view that
// moves the rows) rather than multiplied into garbage.
TEST(WeightProductDeathTest, ARegroupedWeightNeverReachesGgmlsProduct) {
  if (!transcribe::q8_0_product_available()) GTEST_SKIP() << "no AVX2/FMA/F16C on this CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger run for each abort's backtrace
  blocks_test::Graph g;
  const int k = 64, n = 32;
  ggml_tensor* w = g.param({k, n}, blocks_test::random_values(static_cast<size_t>(k) * n, 51), GGML_TYPE_Q8_0);
  ggml_tensor* x = g.input({k, 3}, blocks_test::random_values(static_cast<size_t>(k) * 3, 52));
  ggml_tensor* x16 = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, k, 3);
  g.upload_params();
  ASSERT_TRUE(transcribe::q8_0_regroup_weight(w));
  // An F16 input is cast for the product instead.
  EXPECT_EQ(transcribe::weight_product(g.ctx(), w, x16)->op, GGML_OP_CUSTOM);
  EXPECT_DEATH(transcribe::mul_mat_acc(g.ctx(), w, x), "regrouped Q8_0 weight reached ggml's product");
  ggml_tensor* half = ggml_view_2d(g.ctx(), w, k, n / 2, w->nb[1], w->nb[1] * (n / 2));
  EXPECT_DEATH(transcribe::weight_product(g.ctx(), half, x), "moves its rows");
}

// Where the product does not apply, ggml's own runs: a weight of another type, a weight not
// yet in a buffer, a weight repacked into an extra buffer type.
TEST(WeightProduct, LeavesOtherWeightsToGgml) {
  blocks_test::Graph g;
  ggml_tensor* f16 = g.param({64, 8}, blocks_test::random_values(64 * 8, 5), GGML_TYPE_F16);
  ggml_tensor* x = g.input({64, 3}, blocks_test::random_values(64 * 3, 6));
  ggml_tensor* unplaced = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 64, 8);
  ggml_tensor* q8 = g.param({64, 8}, blocks_test::random_values(64 * 8, 7), GGML_TYPE_Q8_0);
  ggml_tensor* bias = g.param({8}, blocks_test::random_values(8, 8));
  ggml_tensor* half_bias = g.param({8}, blocks_test::random_values(8, 8), GGML_TYPE_F16);
  g.upload_params();
  EXPECT_EQ(transcribe::weight_product(g.ctx(), f16, x)->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(transcribe::weight_product(g.ctx(), unplaced, x)->op, GGML_OP_MUL_MAT);
  // A bias on ggml's path is added after its product; on ours, one of another type too.
  struct BiasCase {
    ggml_tensor *w, *b;
    ggml_op product;
  };
  const BiasCase with_bias[] = {
      {f16, bias, GGML_OP_MUL_MAT}, {unplaced, bias, GGML_OP_MUL_MAT}, {q8, half_bias, GGML_OP_CUSTOM}};
  for (const BiasCase& bc : with_bias) {
    if (bc.product == GGML_OP_CUSTOM && !transcribe::q8_0_product_available()) continue;
    ggml_tensor* y = transcribe::weight_product(g.ctx(), bc.w, x, bc.b);
    ASSERT_EQ(y->op, GGML_OP_ADD);
    EXPECT_EQ(y->src[0]->op, bc.product);
    EXPECT_EQ(y->src[1], bc.b);
    // SiLU then follows the add.
    ggml_tensor* a = transcribe::weight_product(g.ctx(), bc.w, x, bc.b, transcribe::ProductActivation::silu);
    ASSERT_EQ(a->op, GGML_OP_UNARY);
    EXPECT_EQ(ggml_get_unary_op(a), GGML_UNARY_OP_SILU);
    ASSERT_EQ(a->src[0]->op, GGML_OP_ADD);
    EXPECT_EQ(a->src[0]->src[0]->op, bc.product);
  }
  ggml_backend_dev_t dev = ggml_backend_get_device(blocks_test::cpu_backend());
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  auto get = reinterpret_cast<GetExtra>(
      ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(dev), "ggml_backend_dev_get_extra_bufts"));
  ggml_backend_buffer_type_t* extra = get != nullptr ? get(dev) : nullptr;
  if (extra == nullptr || *extra == nullptr) return;
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* wctx = ggml_init(p);
  ggml_tensor* held = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, 64, 8);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, *extra);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(transcribe::weight_product(g.ctx(), held, x)->op, GGML_OP_MUL_MAT) << ggml_backend_buft_name(*extra);
  ggml_backend_buffer_free(buf);
  ggml_free(wctx);
}

}  // namespace
