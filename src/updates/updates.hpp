// Updates of the application from its signed feed: the check, and the install that downloads
// the release archive, verifies its minisign signature (Ed25519 over the BLAKE2b-512 hash of
// the file) and switches the installation over to it.
//
// An installation that can update itself is laid out as <root>/current -> releases/<version>,
// with the executable at <root>/current/bin/brook-fen. An install unpacks the archive into a
// staging folder beside the others and switches "current" with one rename, so a failure at
// any point leaves the running version as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace bf::updates {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "brook_fen_lib::updates";
inline constexpr std::string_view kUserAgent = "BrookFen-updater";
inline constexpr std::string_view kPortableManual = "updates_portable_manual";
inline constexpr std::string_view kNone = "updates_none";
// The platform key of this build in the feed's "platforms" map.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version, notes, date;
  bool operator==(const UpdateInfo&) const = default;
};
nlohmann::ordered_json to_json(const UpdateInfo& i);

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
};
nlohmann::ordered_json to_json(const UpdateProgress& p);

// What the updater is configured with. The build sets the feed and the key; tests point them
// at a loopback server.
struct UpdaterConfig {
  std::string feed_url;          // HTTPS, path "/latest.json"
  std::string public_key;        // base64 of a minisign public-key file; empty: none
  std::string current_version;   // the running release
  std::optional<fs::path> install_root;  // empty: from the running executable's place
  std::optional<fs::path> ca_file;       // extra trust for the feed's certificate (tests)
  std::uint64_t max_download_bytes = 512ull << 20;
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds stall_timeout{60};  // no byte for this long ends the download
};
// The build's own configuration.
UpdaterConfig build_config(std::string current_version);

// The process-wide lock of BF_DISABLE_UPDATER, read once.
bool update_checks_locked();
// The rule on one value of the variable (unset: nullopt).
bool locked_by(std::optional<std::string> value);

// The feed's offer for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes, date;  // date: Unix seconds as text
  std::string url, signature;              // signature: base64 of the minisign signature file
};

class Updater {
 public:
  static Result<Updater> build(UpdaterConfig config);
  // Nothing when the feed offers nothing newer than the running release.
  Result<std::optional<Release>> check() const;
  // Downloads the release (progress per chunk), verifies it and switches the installation to it.
  Result<void> install(const Release& release, const std::function<void(const UpdateProgress&)>& progress) const;
  const UpdaterConfig& config() const { return cfg_; }

 private:
  explicit Updater(UpdaterConfig c) : cfg_(std::move(c)) {}
  UpdaterConfig cfg_;
};

// -1, 0, 1 as `a` is older, the same or newer than `b` (dotted numbers; a pre-release
// suffix after "-" sorts below the release itself).
int compare_versions(std::string_view a, std::string_view b);
Result<Release> parse_feed(std::string_view body);
// RFC 3339 to Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// minisign: verifies `file` against the signature file text and the public-key file text.
Result<void> verify_minisign(const fs::path& file, std::string_view signature_file, std::string_view public_key_file);
std::optional<std::string> base64_decode(std::string_view text);

// Unpacks a release tar.gz into `dest` (folders, regular files, links). Every header is read
// first: an archive with a link that leaves `dest` through any chain, a loop, or an entry
// written through a link is refused before anything is written.
Result<void> unpack_release(const fs::path& archive, const fs::path& dest);

// The installation root of the running executable (<root>/releases/<v>/bin/brook-fen).
Result<fs::path> installation_root_of(const fs::path& executable);

}  // namespace bf::updates
