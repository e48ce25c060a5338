// transcribe_model_load_file: recognise the file, find the architecture's table and hand the
// loader record to the family.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/native/core/arch.hpp"
#include "engine/native/core/backend.hpp"
#include "engine/native/core/gguf_keys.hpp"
#include "engine/native/core/log.hpp"
#include "engine/native/core/records.hpp"
#include "engine/native/core/weights.hpp"

namespace transcribe {
namespace {

bool path_exists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

transcribe_status open_model_file(const char* path, ModelFileInfo* info, std::unique_ptr<gguf_context, GgufFree>* owner) {
  if (!path_exists(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = nullptr;
  gguf_context* ctx = gguf_init_from_file(path, gp);
  if (!ctx) return TRANSCRIBE_ERR_GGUF_LOAD;
  owner->reset(ctx);
  info->path = path;
  info->gguf = ctx;
  if (gguf_get_opt_string(ctx, "general.architecture", &info->architecture) != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (gguf_get_opt_string(ctx, "stt.variant", &info->variant) == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t n = gguf_get_n_kv(ctx);
  for (int64_t i = 0; i < n; ++i) {
    if (gguf_get_kv_type(ctx, i) != GGUF_TYPE_STRING) continue;
    const char* v = gguf_get_val_str(ctx, i);
    info->metadata[gguf_get_key(ctx, i)] = v ? v : "";
  }
  return TRANSCRIBE_OK;
}

// Without the whisper family the file is still read, so a damaged file gets its own status.
transcribe_status load_legacy(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
  if (LegacyWhisperLoader loader = legacy_whisper_loader()) return loader(path, params, out);
  LegacyWhisperFile file;
  transcribe_status st = load_legacy_whisper_bin(path, &file);
  return st != TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                                        transcribe_model** out) {
  init_backends_once();
  transcribe_status st = contain("transcribe_model_load_file", [&]() -> transcribe_status {
    if (!out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!path) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    if (params) {
      if (params->struct_size < TRANSCRIBE_END_OF(transcribe_model_load_params, device)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      p.backend = params->backend;
      p.device = params->device;
    }
    if (static_cast<uint32_t>(p.backend) > 6) {
      log_printf(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", p.backend);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (!path_exists(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    unsigned char magic[4];
    {
      std::FILE* f = std::fopen(path, "rb");
      if (!f) return TRANSCRIBE_ERR_GGUF_LOAD;
      const size_t got = std::fread(magic, 1, 4, f);
      std::fclose(f);
      if (got < 4) {
        log_printf(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    const uint32_t m = uint32_t(magic[0]) | uint32_t(magic[1]) << 8 | uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24;
    if (m == kLegacyWhisperMagic) return load_legacy(path, &p, out);

    ModelFileInfo info;
    std::unique_ptr<gguf_context, GgufFree> owner;
    if (transcribe_status rc = open_model_file(path, &info, &owner)) return rc;
    const transcribe_arch_ops* ops = find_arch(info.architecture);
    if (!ops) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (!ops->load) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    transcribe_status rc = ops->load(&info, &p, out);
    if (rc == TRANSCRIBE_OK && *out) (*out)->metadata = info.metadata;
    return rc;
  });
  if (st != TRANSCRIBE_OK && out && *out) {
    transcribe_model_free(*out);
    *out = nullptr;
  }
  return st;
}
