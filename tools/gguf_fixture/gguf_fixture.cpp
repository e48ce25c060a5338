#include "tools/gguf_fixture/gguf_fixture.hpp"

#include <cstring>
#include <fstream>
#include <memory>

#include "gguf.h"

namespace bf::gguf_fixture {
namespace {

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.01f * static_cast<float>(i);
  return v;
}

int64_t count(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  return n;
}

std::vector<uint8_t> encode(ggml_type type, const std::vector<int64_t>& ne, std::vector<float> values) {
  const int64_t n = count(ne);
  if (values.empty()) values = ramp(static_cast<size_t>(n));
  values.resize(static_cast<size_t>(n), 0.0f);
  std::vector<uint8_t> out(tensor_bytes(type, ne));
  if (out.empty()) return out;
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), values.data(), out.size());
  } else {
    const int64_t row = ne.empty() ? 1 : ne[0];
    ggml_quantize_chunk(type, values.data(), out.data(), 0, n / row, row, nullptr);
  }
  return out;
}

}  // namespace

size_t tensor_bytes(ggml_type type, const std::vector<int64_t>& ne) {
  const int64_t blck = ggml_blck_size(type);
  if (ne.empty() || blck <= 0 || ne[0] % blck != 0) return 0;
  int64_t rows = 1;
  for (size_t i = 1; i < ne.size(); ++i) rows *= ne[i];
  return static_cast<size_t>(rows) * ggml_row_size(type, ne[0]);
}

GgufBuilder& GgufBuilder::set(std::string key, Value v) {
  for (auto& [k, val] : keys_) {
    if (k == key) {
      val = std::move(v);
      return *this;
    }
  }
  keys_.emplace_back(std::move(key), std::move(v));
  return *this;
}

GgufBuilder& GgufBuilder::set_str(std::string k, std::string v) { return set(std::move(k), std::move(v)); }
GgufBuilder& GgufBuilder::set_u32(std::string k, uint32_t v) { return set(std::move(k), v); }
GgufBuilder& GgufBuilder::set_i32(std::string k, int32_t v) { return set(std::move(k), v); }
GgufBuilder& GgufBuilder::set_f32(std::string k, float v) { return set(std::move(k), v); }
GgufBuilder& GgufBuilder::set_bool(std::string k, bool v) { return set(std::move(k), v); }
GgufBuilder& GgufBuilder::set_str_array(std::string k, std::vector<std::string> v) { return set(std::move(k), std::move(v)); }
GgufBuilder& GgufBuilder::set_i32_array(std::string k, std::vector<int32_t> v) { return set(std::move(k), std::move(v)); }

GgufBuilder& GgufBuilder::remove(const std::string& key) {
  std::erase_if(keys_, [&](const auto& kv) { return kv.first == key; });
  return *this;
}

GgufBuilder& GgufBuilder::add_f32(std::string name, std::vector<int64_t> ne, std::vector<float> values) {
  return add_typed(std::move(name), GGML_TYPE_F32, std::move(ne), std::move(values));
}

GgufBuilder& GgufBuilder::add_typed(std::string name, ggml_type type, std::vector<int64_t> ne,
                                    std::vector<float> values) {
  Tensor t{std::move(name), type, ne, encode(type, ne, std::move(values))};
  tensors_.push_back(std::move(t));
  return *this;
}

GgufBuilder& GgufBuilder::add_raw(Tensor t) {
  if (t.bytes.empty()) t.bytes.assign(tensor_bytes(t.type, t.ne), 0);
  tensors_.push_back(std::move(t));
  return *this;
}

GgufBuilder& GgufBuilder::retype(const std::string& name, ggml_type type) {
  for (auto& t : tensors_) {
    if (t.name != name) continue;
    t.type = type;
    t.bytes = encode(type, t.ne, {});
  }
  return *this;
}

GgufBuilder& GgufBuilder::reshape(const std::string& name, std::vector<int64_t> ne) {
  for (auto& t : tensors_) {
    if (t.name != name) continue;
    t.ne = std::move(ne);
    t.bytes = encode(t.type, t.ne, {});
  }
  return *this;
}

bf::Result<void> GgufBuilder::write(const std::filesystem::path& path) const {
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_empty(), gguf_free);
  for (const auto& [key, v] : keys_) {
    const char* k = key.c_str();
    if (auto* s = std::get_if<std::string>(&v)) gguf_set_val_str(g.get(), k, s->c_str());
    else if (auto* u = std::get_if<uint32_t>(&v)) gguf_set_val_u32(g.get(), k, *u);
    else if (auto* i = std::get_if<int32_t>(&v)) gguf_set_val_i32(g.get(), k, *i);
    else if (auto* f = std::get_if<float>(&v)) gguf_set_val_f32(g.get(), k, *f);
    else if (auto* b = std::get_if<bool>(&v)) gguf_set_val_bool(g.get(), k, *b);
    else if (auto* sa = std::get_if<std::vector<std::string>>(&v)) {
      std::vector<const char*> ptrs;
      for (const auto& s2 : *sa) ptrs.push_back(s2.c_str());
      gguf_set_arr_str(g.get(), k, ptrs.data(), ptrs.size());
    } else if (auto* ia = std::get_if<std::vector<int32_t>>(&v)) {
      gguf_set_arr_data(g.get(), k, GGUF_TYPE_INT32, ia->data(), ia->size());
    }
  }
  size_t data = 0;
  for (const auto& t : tensors_) data += t.bytes.size() + 64;
  ggml_init_params ip{};
  ip.mem_size = data + ggml_tensor_overhead() * (tensors_.size() + 1);
  ip.no_alloc = false;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), ggml_free);
  if (!ctx) return bf::fail("gguf fixture: cannot create tensor context");
  for (const auto& t : tensors_) {
    if (t.ne.empty() || t.ne.size() > 4) return bf::fail("gguf fixture: tensor " + t.name + " needs 1 to 4 dimensions");
    ggml_tensor* x = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
    if (t.bytes.size() != ggml_nbytes(x))
      return bf::fail("gguf fixture: tensor " + t.name + " payload size does not match its shape");
    std::memcpy(x->data, t.bytes.data(), t.bytes.size());
    gguf_add_tensor(g.get(), x);
  }
  if (!gguf_write_to_file(g.get(), path.c_str(), false)) return bf::fail("gguf fixture: cannot write " + path.string());
  return {};
}

uint64_t file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

bf::Result<void> truncate_file(const std::filesystem::path& path, uint64_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  if (ec) return bf::fail("cannot truncate " + path.string() + ": " + ec.message());
  return {};
}

bf::Result<void> add_sparse_ballast(const std::filesystem::path& path, uint64_t bytes,
                                    const std::function<bool(const std::string&)>& drop) {
  ggml_context* data = nullptr;
  gguf_init_params ip{false, &data};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> in(gguf_init_from_file(path.c_str(), ip), gguf_free);
  std::unique_ptr<ggml_context, decltype(&ggml_free)> data_owner(data, ggml_free);
  if (!in) return bf::fail("cannot read " + path.string());
  ggml_init_params mp{ggml_tensor_overhead() * 2, nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> meta(ggml_init(mp), ggml_free);
  std::unique_ptr<gguf_context, decltype(&gguf_free)> out(gguf_init_empty(), gguf_free);
  gguf_set_kv(out.get(), in.get());
  std::vector<ggml_tensor*> kept;
  for (int64_t i = 0; i < gguf_get_n_tensors(in.get()); ++i) {
    const std::string name = gguf_get_tensor_name(in.get(), i);
    if (drop && drop(name)) continue;
    ggml_tensor* t = ggml_get_tensor(data, name.c_str());
    gguf_add_tensor(out.get(), t);
    kept.push_back(t);
  }
  ggml_tensor* ballast = ggml_new_tensor_1d(meta.get(), GGML_TYPE_F32, static_cast<int64_t>(bytes / 4));
  ggml_set_name(ballast, "zz.ballast");
  gguf_add_tensor(out.get(), ballast);
  const auto tmp = path.string() + ".ballast";
  if (!gguf_write_to_file(out.get(), tmp.c_str(), true)) return bf::fail("cannot write " + tmp);
  const uint64_t at = gguf_get_meta_size(out.get());
  std::fstream f(tmp, std::ios::in | std::ios::out | std::ios::binary);
  for (ggml_tensor* t : kept) {
    const int64_t id = gguf_find_tensor(out.get(), ggml_get_name(t));
    f.seekp(static_cast<std::streamoff>(at + gguf_get_tensor_offset(out.get(), id)));
    f.write(static_cast<const char*>(t->data), static_cast<std::streamsize>(ggml_nbytes(t)));
  }
  f.close();
  if (!f) return bf::fail("cannot write " + tmp);
  const int64_t last = gguf_find_tensor(out.get(), "zz.ballast");
  if (auto r = truncate_file(tmp, at + gguf_get_tensor_offset(out.get(), last) + bytes); !r) return r;
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return bf::fail("cannot rename " + tmp + ": " + ec.message());
  return {};
}

bf::Result<void> overwrite_bytes(const std::filesystem::path& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return bf::fail("cannot open " + path.string());
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) return bf::fail("cannot write " + path.string());
  return {};
}

bf::Result<void> write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) return bf::fail("cannot write " + path.string());
  return {};
}

namespace {
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}
}  // namespace

std::vector<uint8_t> legacy_whisper_bytes(const LegacyWhisperLayout& s) {
  std::vector<uint8_t> out;
  put(out, s.magic);
  for (int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                    s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels, s.ftype, s.mel_n_mel, s.mel_n_fft})
    put(out, v);
  std::vector<float> filters = s.mel_filters;
  if (filters.empty() && s.mel_n_mel > 0 && s.mel_n_fft > 0) {
    filters.resize(static_cast<size_t>(s.mel_n_mel) * static_cast<size_t>(s.mel_n_fft));
    for (size_t i = 0; i < filters.size(); ++i) filters[i] = 0.001f * static_cast<float>(i % 997);
  }
  for (float f : filters) put(out, f);
  put(out, s.n_vocab_entries >= 0 ? s.n_vocab_entries : static_cast<int32_t>(s.vocab.size()));
  for (const auto& w : s.vocab) {
    put(out, static_cast<uint32_t>(w.size()));
    out.insert(out.end(), w.begin(), w.end());
  }
  for (const auto& t : s.tensors) {
    put(out, static_cast<int32_t>(t.ne.size()));
    put(out, static_cast<int32_t>(t.name.size()));
    put(out, t.ttype);
    for (int32_t d : t.ne) put(out, d);
    out.insert(out.end(), t.name.begin(), t.name.end());
    if (!t.payload.empty()) {
      out.insert(out.end(), t.payload.begin(), t.payload.end());
    } else {
      std::vector<int64_t> ne(t.ne.begin(), t.ne.end());
      out.resize(out.size() + tensor_bytes(static_cast<ggml_type>(t.ttype), ne), 0);
    }
  }
  out.insert(out.end(), s.trailing.begin(), s.trailing.end());
  return out;
}

bf::Result<void> write_legacy_whisper(const std::filesystem::path& path, const LegacyWhisperLayout& layout) {
  return write_bytes(path, legacy_whisper_bytes(layout));
}

}  // namespace bf::gguf_fixture
