// The legacy ggml whisper ".bin" file: a validating reader that never trusts a size it reads
// before checking it, and the copy of its tensor payloads into backend tensors.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include "engine/native/core/log.hpp"
#include "engine/native/core/weights.hpp"
#include "ggml-backend.h"

namespace transcribe {
namespace {

constexpr const char* kTag = "whisper-bin";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_i32(std::FILE* f, int32_t* v) { return std::fread(v, sizeof *v, 1, f) == 1; }
bool read_u32(std::FILE* f, uint32_t* v) { return std::fread(v, sizeof *v, 1, f) == 1; }

bool allowed_ttype(int32_t t) {
  switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14: case 15: case 30:
      return true;
    default:
      return false;
  }
}

bool whisper_geometry(const LegacyWhisperFile& w) {
  auto pos_multiple = [](int32_t state, int32_t heads) { return heads > 0 && state > 0 && state % heads == 0; };
  return w.n_vocab >= 51864 && w.n_vocab <= 51866 && w.n_audio_ctx >= 1 && w.n_audio_ctx <= 4096 &&
         pos_multiple(w.n_audio_state, w.n_audio_head) && w.n_audio_layer >= 1 && w.n_audio_layer <= 64 &&
         w.n_text_ctx >= 1 && w.n_text_ctx <= 4096 && pos_multiple(w.n_text_state, w.n_text_head) &&
         w.n_text_layer >= 1 && w.n_text_layer <= 64 && (w.n_mels == 80 || w.n_mels == 128) && w.ftype >= 0 &&
         w.ftype % 1000 <= 30;
}

// Bytes of a payload, 0 when the row is not a whole number of blocks or the size overflows.
uint64_t payload_bytes(int32_t ttype, const int64_t ne[4]) {
  const auto type = static_cast<ggml_type>(ttype);
  const int64_t blck = ggml_blck_size(type);
  const uint64_t tsize = ggml_type_size(type);
  if (blck <= 0 || tsize == 0 || ne[0] % blck != 0) return 0;
  uint64_t rows = 1;
  for (int i = 1; i < 4; ++i)
    if (__builtin_mul_overflow(rows, static_cast<uint64_t>(ne[i]), &rows)) return 0;
  uint64_t row_bytes = static_cast<uint64_t>(ne[0] / blck) * tsize;
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, row_bytes, &total)) return 0;
  return total;
}

}  // namespace

transcribe_status load_legacy_whisper_bin(const char* path, LegacyWhisperFile* out) {
  if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = LegacyWhisperFile{};
  if (!path) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  out->path = path;
  File f(std::fopen(path, "rb"));
  if (!f) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s", kTag, path);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  struct stat sb{};
  const uint64_t file_size = (fstat(fileno(f.get()), &sb) == 0) ? static_cast<uint64_t>(sb.st_size) : 0;

  uint32_t magic = 0;
  if (!read_u32(f.get(), &magic)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on magic", kTag);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (magic != kLegacyWhisperMagic) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper .bin)", kTag, magic,
               kLegacyWhisperMagic);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  int32_t* hp[] = {&out->n_vocab,      &out->n_audio_ctx,   &out->n_audio_state, &out->n_audio_head,
                   &out->n_audio_layer, &out->n_text_ctx,   &out->n_text_state,  &out->n_text_head,
                   &out->n_text_layer,  &out->n_mels,       &out->ftype};
  for (int32_t* v : hp) {
    if (!read_i32(f.get(), v)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on hparams", kTag);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  if (!whisper_geometry(*out)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
               "n_vocab=%d) — refusing to load as Whisper",
               kTag, out->n_audio_layer, out->n_text_layer, out->n_mels, out->n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  out->multilingual = out->n_vocab > 51864 ? 1 : 0;
  out->n_languages = out->n_vocab - 51765 - out->multilingual;

  if (!read_i32(f.get(), &out->mel_n_mel) || !read_i32(f.get(), &out->mel_n_fft)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on mel filter dims", kTag);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (out->mel_n_mel != out->n_mels) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, out->mel_n_mel,
               out->n_mels);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (out->mel_n_mel < 1 || out->mel_n_fft < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, out->mel_n_mel,
               out->mel_n_fft);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (out->mel_n_fft != 201) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
               kTag, out->mel_n_fft);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t n_filters = static_cast<size_t>(out->mel_n_mel) * 201;
  out->mel_filters.resize(n_filters);
  if (std::fread(out->mel_filters.data(), sizeof(float), n_filters, f.get()) != n_filters) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on mel filterbank (%zu floats)", kTag, n_filters);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  int32_t n_tokens = 0;
  if (!read_i32(f.get(), &n_tokens)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab count", kTag);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (n_tokens < 1 || n_tokens > out->n_vocab + 64) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens,
               out->n_vocab);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out->vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!read_u32(f.get(), &len)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab token %d length", kTag, i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (len > 1024) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: vocab token %d claims absurd length %u", kTag, i, len);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::string word(len, '\0');
    if (len > 0 && std::fread(word.data(), 1, len, f.get()) != len) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab token %d body", kTag, i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out->vocab.push_back(std::move(word));
  }

  for (;;) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f.get());
    if (got == 0 && std::feof(f.get())) break;
    if (got != sizeof n_dims || !read_i32(f.get(), &name_len) || !read_i32(f.get(), &ttype)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor header (after %zu tensors)", kTag, out->tensors.size());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (n_dims < 1 || n_dims > 4) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor n_dims=%d out of range", kTag, n_dims);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (name_len < 1 || name_len > 256) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor name_len=%d out of range", kTag, name_len);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!allowed_ttype(ttype)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: unknown ttype %d", kTag, ttype);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    LegacyTensorRecord rec;
    rec.ttype = ttype;
    rec.n_dims = n_dims;
    for (int d = 0; d < n_dims; ++d) {
      int32_t v = 0;
      if (!read_i32(f.get(), &v)) {
        log_printf(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor dims", kTag);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      if (v < 1) {
        log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor dim ne[%d]=%d non-positive", kTag, d, v);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      rec.ne[d] = v;
    }
    rec.name.assign(static_cast<size_t>(name_len), '\0');
    if (std::fread(rec.name.data(), 1, rec.name.size(), f.get()) != rec.name.size()) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor name", kTag);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    rec.nbytes = payload_bytes(ttype, rec.ne);
    if (rec.nbytes == 0) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                 kTag, rec.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)),
                 static_cast<long long>(rec.ne[0]), static_cast<long long>(rec.ne[1]),
                 static_cast<long long>(rec.ne[2]), static_cast<long long>(rec.ne[3]));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const off_t pos = ftello(f.get());
    rec.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    // The payload must lie inside the file: a seek past the end would succeed silently.
    if (pos < 0 || rec.offset > file_size || rec.nbytes > file_size - rec.offset ||
        fseeko(f.get(), static_cast<off_t>(rec.offset + rec.nbytes), SEEK_SET) != 0) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kTag,
                 rec.name.c_str(), static_cast<unsigned long long>(rec.offset),
                 static_cast<unsigned long long>(rec.nbytes));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out->tensors.push_back(std::move(rec));
  }
  if (out->tensors.empty()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: file declares no tensors", kTag);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_legacy_tensors(const char* path, const std::vector<LegacyStreamSlot>& slots,
                                        const char* log_name) {
  if (slots.empty()) return TRANSCRIBE_OK;
  File f(path ? std::fopen(path, "rb") : nullptr);
  if (!f) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", log_name, path ? path : "");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<unsigned char> buf;
  for (const auto& s : slots) {
    if (!s.dst) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: stream slot has null dst tensor", log_name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t expect = ggml_nbytes(s.dst);
    if (s.nbytes != expect) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                 log_name, ggml_get_name(s.dst), static_cast<unsigned long long>(s.nbytes), expect);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (s.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(f.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, ggml_get_name(s.dst));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (buf.size() < expect) buf.resize(expect);
    if (std::fread(buf.data(), 1, expect, f.get()) != expect) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\"", log_name, ggml_get_name(s.dst));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(s.dst, buf.data(), 0, expect);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
