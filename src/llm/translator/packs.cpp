// Installing and removing a translation pack: disk space, the verified download, engine
// builds, "pack.json", the engine check and the warm-up; progress and stable error codes.
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "llm/translator/impl.hpp"
#include "managers/models/download.hpp"

namespace bf::translator {

namespace {
std::string amount(std::uint64_t bytes) {
  if (bytes < (1ULL << 30)) return fmt::format("{} MB", bytes >> 20);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return {};
}

fs::path partial_of(const fs::path& dest) {
  fs::path p = dest;
  if (dest.has_extension()) p += ".partial";
  else p.replace_extension("partial");
  return p;
}
}  // namespace

std::string classify_install_error(const Error& e) {
  struct Needle {
    std::string_view text, code;
  };
  // The downloader's own failures come first: a corrupt file, a size that does not fit and a
  // stalled transfer each have their own code.
  static constexpr Needle needles[] = {
      {"cancelled", "cancelled"},
      {"canceled", "cancelled"},
      {"llama-server not found", "blocked"},
      {"is a llama-server still running", "busy"},
      {"download verification failed", "checksum"},
      {"file is corrupt", "checksum"},
      {"server advertises", "checksum"},
      {"server sent more than the expected", "checksum"},
      {"download incomplete", "checksum"},
      {"transfer stalled", "network"},
      {"no response within", "network"},
      {"server object ends before the expected size", "unavailable"},
      {"server returned http 404", "unavailable"},
      {"server returned http 403", "unavailable"},
      {"server returned http 429", "rate_limited"},
      {"server returned http", "unavailable"},
      {"checksum", "checksum"},
      {"sha256", "checksum"},
      {"hash mismatch", "checksum"},
      {"unexpected size", "checksum"},
      {"no space", "disk_space"},
      {"os error 112", "disk_space"},
      {"os error 28", "disk_space"},
      {"access is denied", "permission"},
      {"permission denied", "permission"},
      {"os error 5)", "permission"},
      {"os error 13", "permission"},
      {"could not start on this computer", "engine"},
      {"timed out", "network"},
      {"timeout", "network"},
      {"connection", "network"},
      {"dns", "network"},
      {"tls", "network"},
      {"certificate", "network"},
      {"404", "unavailable"},
      {"403", "unavailable"},
      {"status code", "unavailable"},
  };
  // The downloader marks a failure on the way by its own error code, whatever its text says.
  if (e.code == models::kTransportErrorCode) return "network";
  const auto text = lower(e.full());
  for (const auto& n : needles)
    if (text.find(n.text) != std::string::npos) return std::string(n.code);
  return "unknown";
}

nlohmann::ordered_json to_json(const TranslatorProgress& p) {
  nlohmann::ordered_json j;
  j["stage"] = p.stage;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percentage"] = p.percentage;
  return j;
}

void Translator::emit_progress(std::string_view stage, std::uint64_t downloaded, std::uint64_t total,
                               double percentage) {
  {
    std::lock_guard g(impl_->mu);
    impl_->st.stage = std::string(stage);
    impl_->st.downloaded = downloaded;
    impl_->st.total = total;
    impl_->st.percentage = percentage;
  }
  if (cfg_.events) cfg_.events->emit("translator-progress", to_json(TranslatorProgress{std::string(stage), downloaded, total, percentage}));
}

bool Translator::cancel_install() {
  std::lock_guard g(impl_->mu);
  if (!impl_->st.cancel) return false;
  impl_->st.cancel->cancel();
  return true;
}

Result<void> Translator::download_file(const models::CancelToken& cancel, std::string_view stage,
                                       const std::string& url, const fs::path& dest, const std::string& sha256,
                                       std::uint64_t size) {
  emit_progress(stage, 0, size, 0.0);
  models::DownloadRequest req;
  req.expected_size = size;
  req.model_id = fmt::format("translator:{}", stage);
  req.url = url;
  req.partial_path = partial_of(dest);
  req.cancel = cancel;
  req.expected_sha256 = sha256;  // always: nothing unverified is used
  const std::string st(stage);
  req.events = [this, st](const models::DownloadEvent& ev) {
    if (ev.kind == models::DownloadEvent::Kind::Progress)
      emit_progress(st, ev.progress.downloaded, ev.progress.total, ev.progress.percentage);
  };
  auto r = models::download_model_file(req, clock(), cfg_.download_limits);
  if (!r) return fail(std::move(r.error()).context(fmt::format("downloading {}", stage)));
  if (*r == models::DownloadOutcome::Cancelled) return fail("cancelled");
  std::error_code ec;
  fs::rename(req.partial_path, dest, ec);
  if (ec)
    return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                    .context(fmt::format("moving the downloaded {} into place (an antivirus may still be holding it)", stage)));
  return {};
}

// A file already in place is used only when its size and digest are right; anything else
// is removed so the download starts clean.
bool Translator::reuse_verified(const fs::path& path, const std::string& sha256, std::uint64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != size || ec) return false;
  auto digest = models::sha256_file_hex(path);
  if (digest && *digest == lower(sha256)) return true;
  log::warn(kLogTarget, "translator: {} has the right size but the wrong digest; downloading it again",
            path.filename().string());
  fs::remove(path, ec);
  return false;
}

Result<void> Translator::install_pack() {
  models::CancelToken cancel;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->st.installing) return fail("already installing");
    impl_->st.installing = true;
    impl_->st.error.reset();
    impl_->st.error_code.reset();
    impl_->st.stage = find_llama_server() ? "pack" : "engine";
    impl_->st.percentage = 0;
    impl_->st.downloaded = impl_->st.total = 0;
    impl_->st.cancel = cancel;
    impl_->st.retry_after.reset();  // an install is an explicit new try
  }
  emit_status();

  auto run = [&]() -> Result<void> {
    if (!find_llama_server() && cfg_.engine_builds.empty()) return fail("no local engine build for this platform");
    auto dir = pack_dir();
    if (!dir) return fail(dir.error());
    if (auto r = make_dirs(*dir / "engine"); !r) return r;
    const auto& pack = selected_pack();
    const std::uint64_t needed = pack.size_bytes > UINT64_MAX - 536870912ULL ? UINT64_MAX : pack.size_bytes + 536870912ULL;
    struct statvfs vfs {};
    if (::statvfs(dir->c_str(), &vfs) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (free < needed)
        return fail(fmt::format("not enough disk space: {} free, {} needed (os error 112)", amount(free), amount(needed)));
    }
    stop_server();
    stop_leftover_server(*dir);
    std::map<std::string, std::string> servers;
    if (auto exe = find_llama_server()) servers["gpu"] = lossy_path(fs::absolute(*exe));
    for (const auto& b : cfg_.engine_builds) {
      auto r = install_engine_build(cancel, *dir, b);
      if (!r) return fail(r.error());
      servers[b.variant] = *r;
    }
    const auto& row = selected_pack();
    const fs::path base = dir->has_parent_path() ? dir->parent_path() : *dir;
    const fs::path model = base / row.file;
    if (!reuse_verified(model, row.sha256, row.size_bytes)) {
      auto r = download_file(cancel, "pack", cfg_.hub_base_url + row.url_path, model, row.sha256, row.size_bytes);
      if (!r) return r;
    }
    remove_pack_files(*dir, row.file);
    if (cancel.cancelled()) return fail("cancelled");
    PackManifest m{std::string(kEngineTag), servers, "", row.id, row.file, rfc3339_utc(clock().wall_now())};
    auto write_manifest = [&]() -> Result<void> {
      auto text = manifest_json(m);
      if (!text) return fail(text.error());
      return write_file_atomic(*dir / "pack.json", *text);
    };
    if (auto r = write_manifest(); !r) return r;
    emit_progress("verify", 0, 0, 0.0);
    auto mode = verify_engine(*dir, m);
    if (!mode) {
      stop_server();
      if (mode.error().chain.empty())
        return fail("the translation engine could not start on this computer (see packs/translation/server.log)");
      return fail(fmt::format("the translation engine could not start on this computer ({}) (see packs/translation/server.log)",
                              mode.error().full()));
    }
    m.mode = *mode;
    if (auto r = write_manifest(); !r) return r;
    log::info(kLogTarget, "Translation engine verified in '{}' mode", *mode);
    return {};
  };
  auto result = run();
  if (result) prewarm("install");
  {
    std::lock_guard g(impl_->mu);
    impl_->st.installing = false;
    impl_->st.stage.reset();
    impl_->st.cancel.reset();
    if (result) {
      impl_->st.error.reset();
      impl_->st.error_code.reset();
    } else {
      impl_->st.error = result.error().full();
      impl_->st.error_code = classify_install_error(result.error());
    }
  }
  if (result) log::info(kLogTarget, "Translation pack installed ({}, {})", kEngineLabel, selected_pack().label);
  else log::warn(kLogTarget, "Translation pack install failed: {}", result.error().full());
  emit_status();
  return result;
}

void Translator::remove_pack_files(const fs::path& dir, const std::optional<std::string>& keep) {
  const fs::path base = dir.has_parent_path() ? dir.parent_path() : dir;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    auto name = lossy_utf8(e.path().filename().string());
    if (!name.starts_with("translation-") || !name.ends_with(".gguf") || (keep && name == *keep)) continue;
    log::info(kLogTarget, "Removing the translation pack file {}", name);
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
}

Result<void> Translator::remove_pack() {
  stop_server();
  auto dir = pack_dir();
  if (!dir) return fail(dir.error());
  stop_leftover_server(*dir);
  remove_pack_files(*dir, std::nullopt);
  std::error_code ec;
  if (fs::exists(*dir, ec)) {
    fs::remove_all(*dir, ec);
    if (ec)
      return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                      .context(fmt::format("deleting {} (a translation server may still be running)", dir->string())));
  }
  log::info(kLogTarget, "Translation pack removed");
  emit_status();
  return {};
}

}  // namespace bf::translator
