// Measured load times and speed factors per model ("transcribe_speed.json"), and the
// progress estimate the recording overlay shows while a dictation is transcribed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf::transcription {

inline constexpr std::string_view kSpeedsFileName = "transcribe_speed.json";
inline constexpr double kDefaultSpeedFactor = 0.5;
inline constexpr double kDefaultLoadSeconds = 10.0;

struct Rates {
  std::map<std::string, double> engine;
  std::map<std::string, double> load;
};

// Both maps from the file text; an error for malformed text or a repeated key. An entry that
// is not a number, or a map that is not an object, is skipped (the valid entries stay).
Result<Rates> parse_rates(const std::string& text);
std::string serialize_rates(const Rates& rates);

class TranscribeSpeeds {
 public:
  // `clock` (null: the system clock) stamps the name of an unreadable file moved aside.
  explicit TranscribeSpeeds(std::optional<std::filesystem::path> path, std::shared_ptr<Clock> clock = nullptr)
      : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock::system()) {}

  double speed_factor(const std::string& model_id);
  double load_seconds(const std::string& model_id);
  void record_load_time(const std::string& model_id, double seconds);
  void record_speed_factor(const std::string& model_id, double factor);
  Rates snapshot();
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void record(bool engine, const std::string& model_id, double measured);
  void ensure_loaded_locked();
  void save(std::uint64_t generation, const std::string& text);

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  bool keep_file_ = false;  // an unreadable file that could not be moved aside: never overwritten
  std::optional<Rates> tables_;
  std::uint64_t generation_ = 0;  // of the last serialisation, under mu_
  std::mutex save_mu_;
  std::uint64_t saved_generation_ = 0;  // under save_mu_
};

// Writes through "<stem>.json.tmp" and renames it over the target.
Result<void> save_transcription_speeds(const std::filesystem::path& path, const std::string& text);

bool positive_finite(double v);

struct ProgressState {
  std::vector<std::uint64_t> window_ends;
  Clock::time_point load_start{};
  std::optional<Clock::time_point> transcription_start;
  double load_estimate = 0.0;
  double start_fraction = 0.0;
  std::uint64_t total = 0;
  std::size_t windows_done = 0;
  double transcription_estimate = 0.0;
  bool reported = false;
  std::uint8_t last_percent = 0;
};

// Fraction 0..1 shown for `state` at monotonic time `now`.
double progress_fraction(const ProgressState& state, Clock::time_point now);
// Switches to the transcription phase once, keeping the fraction reached while loading.
void progress_begin_transcription(ProgressState& state, Clock::time_point now, double estimate);
void progress_set_windows(ProgressState& state, std::vector<std::uint64_t> ends);
void progress_window_done(ProgressState& state, Clock::time_point now);

// The process-wide progress generation: a new reporter and a cancellation each take one.
std::uint64_t next_progress_generation();
std::uint64_t current_progress_generation();

}  // namespace bf::transcription
