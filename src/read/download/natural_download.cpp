#include "read/download/natural_download.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "managers/models/download.hpp"

namespace bf::read {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "natural-verified.json";
constexpr std::string_view kUserAgent = "BrookFen";

// NATURAL_DOWNLOAD_CANCELLED, and the token of the transfer running now (if any).
std::atomic<bool> g_cancelled{false};
std::mutex g_token_mu;
std::optional<models::CancelToken> g_token;
// Single flight: held by the running download.
std::mutex g_flight;

struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<FileFacts> facts_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileFacts{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The verification record: for each local name, the size, time and digest it was checked at.
nlohmann::json read_record(const fs::path& dir) {
  auto text = read_file(dir / kRecordName);
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("files") || !j["files"].is_object()) return nlohmann::json::object();
  return j["files"];
}

bool recorded(const nlohmann::json& files, const NaturalVoiceFile& f, const FileFacts& facts) {
  auto it = files.find(f.local_name);
  if (it == files.end() || !it->is_object()) return false;
  return it->value("size", std::uint64_t{0}) == facts.size && it->value("mtime_ns", std::int64_t{0}) == facts.mtime_ns &&
         it->value("sha256", std::string()) == f.sha256;
}

void record_checked(const fs::path& dir, const NaturalVoiceFile& f, const FileFacts& facts) {
  auto files = read_record(dir);
  files[f.local_name] = {{"size", facts.size}, {"mtime_ns", facts.mtime_ns}, {"sha256", f.sha256}};
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["files"] = files;
  if (auto w = write_file_atomic(dir / kRecordName, doc.dump(2)); !w)
    log::warn(kDownloadLogTarget, "read: the check of '{}' could not be recorded: {}", f.local_name, w.error().full());
}

// A file of the right size that is present: trusted when recorded as checked, else hashed now.
bool present_and_sound(const fs::path& dir, const NaturalVoiceFile& f) {
  const fs::path path = dir / f.local_name;
  auto facts = facts_of(path);
  if (!facts || facts->size != f.size || f.sha256.empty()) return false;
  if (recorded(read_record(dir), f, *facts)) return true;
  auto digest = models::sha256_file_hex(path);
  if (!digest) {
    log::warn(kDownloadLogTarget, "read: '{}' cannot be read to check it: {}", f.local_name, digest.error().full());
    return false;
  }
  if (*digest != f.sha256) {
    log::warn(kDownloadLogTarget, "read: '{}' does not match its expected checksum; fetching it again", f.local_name);
    return false;
  }
  record_checked(dir, f, *facts);
  return true;
}

// With no digest known, nothing can be fetched; a file of the right size that is already
// there was copied in by the user, and a voice load takes such a file as it is too.
bool put_there_by_hand(const fs::path& dir, const NaturalVoiceFile& f) {
  if (!f.sha256.empty()) return false;
  auto facts = facts_of(dir / f.local_name);
  return facts && facts->size == f.size;
}

void install_token(const models::CancelToken& t) {
  std::lock_guard g(g_token_mu);
  g_token = t;
  // A cancel that came between the flag's clearing and now still stops this transfer.
  if (g_cancelled.load(std::memory_order_acquire)) t.cancel();
}

void drop_token() {
  std::lock_guard g(g_token_mu);
  g_token.reset();
}

// One file into place. `done` is the bytes of the files before it.
std::expected<void, std::string> fetch_one(const NaturalDownloadRequest& req, const NaturalVoiceFile& f,
                                           std::uint64_t done, std::uint64_t total, Clock& clock) {
  std::string base = req.base_url;
  while (base.ends_with('/')) base.pop_back();
  const std::string url = fmt::format("{}/{}", base, f.remote_name);
  if (f.sha256.empty()) return std::unexpected(fmt::format("{}: no checksum is known for this file", url));
  const fs::path final_path = req.voices_dir / f.local_name;
  fs::path partial = final_path;
  partial += ".part";
  remove_quietly(partial);  // never resumed

  models::CancelToken token;
  install_token(token);
  struct Untoken {
    ~Untoken() { drop_token(); }
  } untoken;
  std::optional<std::string> overflow;
  models::DownloadRequest dl;
  dl.model_id = "natural";
  dl.url = url;
  dl.partial_path = partial;
  dl.cancel = token;
  dl.user_agent = std::string(kUserAgent);
  // Hashed as it streams, so the file is not read back a second time.
  std::string digest;
  dl.streamed_sha256 = &digest;
  dl.events = [&](const models::DownloadEvent& ev) {
    if (ev.kind != models::DownloadEvent::Kind::Progress) return;
    if (ev.progress.downloaded > f.size) {
      // More than the file can be: stop before it fills the disk.
      overflow = fmt::format("{}: the server sent more than the expected {} bytes", url, f.size);
      token.cancel();
      return;
    }
    if (req.progress) req.progress({"natural", done + ev.progress.downloaded, total, false, std::nullopt});
  };
  auto r = models::download_model_file(dl, clock, req.limits);
  const bool body_started = fs::exists(partial);
  if (!r || *r == models::DownloadOutcome::Cancelled) remove_quietly(partial);
  if (overflow) return std::unexpected(*overflow);
  if (!r) {
    std::string why = r.error().full();
    // Before the body, the failure is the request's: it names the address.
    if (!body_started && why.find(url) == std::string::npos) why = fmt::format("{}: {}", url, why);
    return std::unexpected(why);
  }
  if (*r == models::DownloadOutcome::Cancelled) return std::unexpected("cancelled");

  auto facts = facts_of(partial);
  const std::uint64_t written = facts ? facts->size : 0;
  if (written != f.size) {
    remove_quietly(partial);
    return std::unexpected(fmt::format("download incomplete: {} of {} bytes", written, f.size));
  }
  if (digest != f.sha256) {
    remove_quietly(partial);
    return std::unexpected(fmt::format("{}: the file arrived damaged (checksum {})", url, digest));
  }
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    remove_quietly(partial);
    return std::unexpected(why);
  }
  if (auto now = facts_of(final_path)) record_checked(req.voices_dir, f, *now);
  return {};
}

}  // namespace

const std::vector<NaturalVoiceFile>& natural_voice_download_files() {
  // The digests of the release files are not known to this build, so the download refuses
  // rather than install files it cannot check.
  static const std::vector<NaturalVoiceFile> files = {
      {"voices-v1.0.bin", "natural-voices-1.bin", 28'214'398, ""},
      {"kokoro-v1.0.onnx", "natural-1.onnx", 325'532'387, ""},
  };
  return files;
}

std::string_view natural_voice_download_base() {
  return "https://github.com/thewh1teagle/kokoro-onnx/releases/download/model-files-v1.0";
}

std::uint64_t natural_download_total(const std::vector<NaturalVoiceFile>& files) {
  std::uint64_t t = 0;
  for (const auto& f : files) t += f.size;
  return t;
}

nlohmann::ordered_json to_json(const ReadVoiceDownloadProgress& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json(nullptr);
  j["finished"] = p.finished;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

void cancel_natural_download() {
  g_cancelled.store(true, std::memory_order_release);
  std::lock_guard g(g_token_mu);
  if (g_token) g_token->cancel();
}

bool natural_files_verified(const fs::path& dir, const std::vector<NaturalVoiceFile>& files) {
  auto rec = read_record(dir);
  for (const auto& f : files) {
    auto facts = facts_of(dir / f.local_name);
    if (!facts || f.sha256.empty() || !recorded(rec, f, *facts)) return false;
  }
  return true;
}

std::expected<void, std::string> check_natural_files_before_load(const fs::path& dir) {
  const auto rec = read_record(dir);
  // Only the names of the table: the record is a file, not a list of paths to read.
  for (const auto& f : natural_voice_download_files()) {
    auto it = rec.find(f.local_name);
    if (it == rec.end() || !it->is_object()) continue;
    const std::string sha = it->value("sha256", std::string());
    auto facts = facts_of(dir / f.local_name);
    if (!facts || sha.empty()) continue;
    const NaturalVoiceFile checked{f.remote_name, f.local_name, facts->size, sha};
    if (recorded(rec, checked, *facts)) continue;
    auto digest = models::sha256_file_hex(dir / f.local_name);
    if (!digest) return std::unexpected(fmt::format("'{}' cannot be read to check it: {}", f.local_name, digest.error().full()));
    if (*digest != sha)
      return std::unexpected(fmt::format("'{}' has changed since it was checked (checksum {})", f.local_name, *digest));
    record_checked(dir, checked, *facts);
  }
  return {};
}

void forget_natural_file_checks(const fs::path& dir) { remove_quietly(dir / kRecordName); }

std::expected<void, std::string> download_natural_voices(const NaturalDownloadRequest& req) {
  std::unique_lock flight(g_flight, std::try_to_lock);
  if (!flight.owns_lock()) return std::unexpected("a download of the natural voices is already running");
  auto clock = req.clock ? req.clock : Clock::system();
  g_cancelled.store(false, std::memory_order_release);
  const std::uint64_t total = natural_download_total(req.files);

  std::expected<void, std::string> outcome;
  std::error_code ec;
  fs::create_directories(req.voices_dir, ec);
  if (ec) outcome = std::unexpected(fmt::format("create {}: {}", req.voices_dir.string(), ec.message()));
  std::uint64_t done = 0;
  for (const auto& f : req.files) {
    if (!outcome) break;
    if (g_cancelled.load(std::memory_order_acquire)) {
      outcome = std::unexpected("cancelled");
      break;
    }
    if (put_there_by_hand(req.voices_dir, f)) {
      log::info(kDownloadLogTarget, "read: '{}' is in place; no checksum is known to check it, so it is used as it is",
                f.local_name);
    } else if (!present_and_sound(req.voices_dir, f)) {
      outcome = fetch_one(req, f, done, total, *clock);
    }
    done += f.size;
  }
  if (outcome) log::info(kDownloadLogTarget, "read: natural voice files are in place");
  else log::warn(kDownloadLogTarget, "read: natural voice download failed: {}", outcome.error());
  if (req.progress)
    req.progress({"natural", 0, std::nullopt, true, outcome ? std::nullopt : std::optional(outcome.error())});
  return outcome;
}

}  // namespace bf::read
