#include "tools/model_fixture/model_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <ggml-cpu.h>
#include <gguf.h>

namespace bf::fixtures {

std::uint64_t Rng::next() {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float Rng::uniform(float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>((next() >> 11) * (1.0 / 9007199254740992.0));
}

std::vector<float> round_to_type(const std::vector<float>& v, ggml_type type, std::int64_t row) {
  if (type == GGML_TYPE_F32) return v;
  const std::int64_t n = static_cast<std::int64_t>(v.size());
  std::vector<std::uint8_t> raw(ggml_row_size(type, row) * static_cast<size_t>(n / row));
  ggml_quantize_chunk(type, v.data(), raw.data(), 0, n / row, row, nullptr);
  std::vector<float> back(v.size());
  ggml_get_type_traits(type)->to_float(raw.data(), back.data(), n);
  return back;
}

std::int64_t element_count(const std::vector<std::int64_t>& ne) {
  std::int64_t n = 1;
  for (auto v : ne) n *= v;
  return n;
}

FixtureTensor* TensorSet::find(const std::string& name) {
  for (auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

const FixtureTensor* TensorSet::find(const std::string& name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

void TensorSet::set(const std::string& name, std::vector<float> values) {
  FixtureTensor* t = find(name);
  if (t == nullptr) return;
  t->values = round_to_type(values, t->type, t->ne[0]);
}

void TensorSet::fill(const std::string& name, float v) {
  FixtureTensor* t = find(name);
  if (t != nullptr) set(name, std::vector<float>(t->values.size(), v));
}

FixtureTensor& TensorSet::add(Rng& rng, const std::string& name, std::vector<std::int64_t> ne, ggml_type type,
                              float lo, float hi) {
  FixtureTensor t;
  t.name = name;
  t.ne = std::move(ne);
  t.type = type;
  if (type != GGML_TYPE_F32 && t.ne[0] % ggml_blck_size(type) != 0) t.type = GGML_TYPE_F16;
  std::vector<float> v(static_cast<size_t>(element_count(t.ne)));
  for (auto& x : v) x = rng.uniform(lo, hi);
  t.values = round_to_type(v, t.type, t.ne[0]);
  tensors.push_back(std::move(t));
  return tensors.back();
}

bool TensorSet::erase(const std::string& name) {
  for (auto it = tensors.begin(); it != tensors.end(); ++it) {
    if (it->name != name) continue;
    tensors.erase(it);
    return true;
  }
  return false;
}

bool write_fixture_gguf(const std::vector<FixtureTensor>& tensors, const std::string& path,
                        const std::function<void(gguf_context*)>& keys) {
  gguf_context* g = gguf_init_empty();
  if (keys) keys(g);
  ggml_init_params ip{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
  ggml_context* meta = ggml_init(ip);
  std::vector<std::vector<std::uint8_t>> data(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    const FixtureTensor& t = tensors[i];
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (size_t k = 0; k < t.ne.size(); ++k) ne[k] = t.ne[k];
    ggml_tensor* gt = ggml_new_tensor(meta, t.type, static_cast<int>(t.ne.size()), ne);
    ggml_set_name(gt, t.name.c_str());
    data[i].resize(ggml_nbytes(gt));
    if (t.type == GGML_TYPE_F32) {
      std::memcpy(data[i].data(), t.values.data(), data[i].size());
    } else {
      ggml_quantize_chunk(t.type, t.values.data(), data[i].data(), 0, ggml_nelements(gt) / t.ne[0], t.ne[0], nullptr);
    }
    gguf_add_tensor(g, gt);
    gguf_set_tensor_data(g, t.name.c_str(), data[i].data());
  }
  bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(meta);
  return ok;
}

void write_unigram_vocab(gguf_context* g, const std::vector<std::string>& pieces, const std::vector<int>& control_ids) {
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  std::vector<const char*> toks;
  for (const auto& p : pieces) toks.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", toks.data(), toks.size());
  std::vector<std::int32_t> types(pieces.size(), 1);
  for (int id : control_ids)
    if (id >= 0 && static_cast<size_t>(id) < types.size()) types[static_cast<size_t>(id)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

std::vector<std::string> word_pieces() {
  return {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81quick", "\xE2\x96\x81" "brown", "\xE2\x96\x81" "fox",
          "\xE2\x96\x81jump", "s", "\xE2\x96\x81over", "\xE2\x96\x81lazy", "\xE2\x96\x81" "dog", "<en-US>",
          "\xE2\x96\x81" "a"};
}

namespace {
double htk_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double htk_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }
}  // namespace

double htk_band_centre_hz(int band, int num_mels, double f_min, double f_max) {
  const double lo = htk_mel(f_min), step = (htk_mel(f_max) - lo) / (num_mels + 1);
  return htk_hz(lo + (band + 1) * step);
}

std::vector<float> htk_filterbank(int num_mels, int n_fft, int sample_rate, double f_min, double f_max) {
  const int bins = n_fft / 2 + 1;
  std::vector<float> fb(static_cast<size_t>(num_mels) * bins, 0.0f);
  for (int m = 0; m < num_mels; ++m) {
    const double l = m == 0 ? f_min : htk_band_centre_hz(m - 1, num_mels, f_min, f_max);
    const double c = htk_band_centre_hz(m, num_mels, f_min, f_max);
    const double r = htk_band_centre_hz(m + 1, num_mels, f_min, f_max);
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * sample_rate / n_fft;
      const double w = f <= c ? (f - l) / (c - l) : (r - f) / (r - c);
      fb[static_cast<size_t>(m) * bins + k] = static_cast<float>(std::max(w, 0.0));
    }
  }
  return fb;
}

std::vector<float> hann_window(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
  return w;
}

void append_tone(std::vector<float>& pcm, double hz, double seconds) {
  const int n = static_cast<int>(seconds * 16000), ramp = 160;
  for (int i = 0; i < n; ++i) {
    const double env = std::min({1.0, i / static_cast<double>(ramp), (n - 1 - i) / static_cast<double>(ramp)});
    pcm.push_back(static_cast<float>(0.3 * env * std::sin(2 * M_PI * hz * i / 16000.0)));
  }
}

}  // namespace bf::fixtures
