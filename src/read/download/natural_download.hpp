// Fetching the two files of the natural voices (the speech model and the voice pack) into the
// voices folder, through the model downloader: a response deadline, a stall limit and
// cancellation at any moment come from there. Each file goes to "<name>.part", is checked by
// size and SHA-256, and is renamed into place; a partial file is never resumed, and it is
// removed on every failure. A file already present with the right size is hashed once before
// it is trusted, and that check is recorded in "natural-verified.json" beside it (size,
// modification time, digest), so the next download does not hash it again, and a voice load
// refuses a checked file that has changed since.
//
// One natural download runs at a time in the process (both would write the same partial
// files); a second call while one runs is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::read {

inline constexpr std::string_view kDownloadLogTarget = "brook_fen_lib::read";

struct NaturalVoiceFile {
  std::string remote_name;  // the name at the download address
  std::string local_name;   // the name in the voices folder
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters; empty: not known
};

// NATURAL_VOICE_FILES: the voice pack, then the model.
const std::vector<NaturalVoiceFile>& natural_voice_download_files();
// The release folder that serves the remote names.
std::string_view natural_voice_download_base();
// The sum of the table's sizes: the `total` of every progress event.
std::uint64_t natural_download_total(const std::vector<NaturalVoiceFile>& files);

// The payload of "read-voice-download-progress".
struct ReadVoiceDownloadProgress {
  std::string name = "natural";
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ReadVoiceDownloadProgress& p);

// Where the download command fetches from, when registered as managed state (tests and
// local mirrors); without it the shipped table and address apply.
struct NaturalDownloadSource {
  std::vector<NaturalVoiceFile> files;
  std::string base_url;
  models::DownloadLimits limits;
};

struct NaturalDownloadRequest {
  std::filesystem::path voices_dir;
  std::vector<NaturalVoiceFile> files = natural_voice_download_files();
  std::string base_url = std::string(natural_voice_download_base());
  std::function<void(const ReadVoiceDownloadProgress&)> progress;  // progress and final events
  std::shared_ptr<Clock> clock;                                    // null: the system clock
  models::DownloadLimits limits;
};

// Runs the whole download and sends the final event, after every outcome but a refused
// second call. The failure texts are the ones the command answers.
std::expected<void, std::string> download_natural_voices(const NaturalDownloadRequest& request);

// read_cancel_download: sets the process-wide cancel flag and stops a running transfer at
// once. A download that starts later clears the flag first.
void cancel_natural_download();

// True when every file of the table is in `voices_dir` and recorded as checked with its
// current size and modification time.
bool natural_files_verified(const std::filesystem::path& voices_dir, const std::vector<NaturalVoiceFile>& files);

// Before the natural files are loaded: a file that a download checked and that has changed
// since (another size or time) is hashed again and refused when it no longer has the digest it
// was checked with. A file with no record (put there by hand) cannot be checked and passes.
std::expected<void, std::string> check_natural_files_before_load(const std::filesystem::path& voices_dir);
// After the natural files were removed: their checks go with them.
void forget_natural_file_checks(const std::filesystem::path& voices_dir);

}  // namespace bf::read
