// Downloading one file over HTTP into "<final name>.partial": resume from the partial
// file's length, response deadline and stall limit on the injected clock, progress at most
// every 100 ms, cancellation, and a SHA-256 check before the caller moves the file into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::models {

inline constexpr std::string_view kDownloadLogTarget = "brook_fen_lib::managers::model::download";
inline constexpr std::size_t kHashReadSize = 65536;

// The error code of a download that failed on the way (no connection, name not found, time-out,
// TLS, a broken transfer), so callers classify by the transport's own cause, not by its wording.
inline constexpr std::string_view kTransportErrorCode = "network";

enum class DownloadOutcome { Completed, Cancelled };

struct ModelDownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;  // bytes in the partial file, a resumed prefix included
  std::uint64_t total = 0;       // expected final size; 0 when unknown
  double percentage = 0.0;
};
nlohmann::ordered_json to_json(const ModelDownloadProgress& p);

struct DownloadEvent {
  enum class Kind { Progress, VerificationStarted, VerificationCompleted } kind;
  ModelDownloadProgress progress;  // for Progress
};
using DownloadEventSink = std::function<void(const DownloadEvent&)>;

struct DownloadRequest {
  std::optional<std::uint64_t> expected_size;
  std::string model_id;
  std::string url;
  std::filesystem::path partial_path;
  CancelToken cancel;
  DownloadEventSink events;
  std::optional<std::string> expected_sha256;  // lower-case hex
  std::string user_agent;                      // empty: no User-Agent header
  // When set, receives on completion the lower-case hex SHA-256 of the whole file, hashed as
  // the bytes were written (a resumed prefix is hashed from the partial file first).
  std::string* streamed_sha256 = nullptr;
};

// Blocks until the file is complete and verified, the token fires, or the transfer fails.
Result<DownloadOutcome> download_model_file(const DownloadRequest& request, const Clock& clock,
                                            const DownloadLimits& limits = {});

// Sends VerificationStarted, checks the digest, sends VerificationCompleted on success.
Result<void> verify_download(const std::filesystem::path& path, const std::string& model_id,
                             const std::optional<std::string>& expected_sha256, const DownloadEventSink& events);
// Removes the file when the check fails; reads nothing without an expected digest.
Result<void> verify_download_sha256(const std::filesystem::path& path, const std::string& model_id,
                                    const std::optional<std::string>& expected_sha256);
// 64 lower-case hex digits of the file's SHA-256.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The sink of the model download command: "model-download-progress",
// "model-verification-started", "model-verification-completed".
DownloadEventSink model_download_event_sink(std::shared_ptr<EventSink> events, std::string model_id);

// "<base>/<repo>/resolve/<revision>/<file>".
std::string hub_file_url(std::string_view base, std::string_view repo_id, std::string_view revision,
                         std::string_view file);

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string_view http_reason_phrase(long status);

}  // namespace bf::models
