// The journal of a dictation under way: its 16 kHz samples as they are kept, appended to a
// hidden file in the recordings folder so that a crash, a kill or a stuck recorder loses at
// most the last unflushed fraction of a second. The file is an 8-byte mark followed by raw
// little-endian float32 samples; a torn last sample is ignored on reading.
//
// Names: ".dictation-{unix ms}[-n].journal" while it records; once the dictation has claimed
// its WAV, ".{wav name}.journal", so a recovery knows which recording it belongs to; and
// ".entry-{id}.journal" for a History entry committed without its recording (the WAV could not
// be written), so the next start gives that entry its audio instead of making a second one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace bf::audio {

inline constexpr std::string_view kJournalSuffix = ".journal";

// Creates a fresh, empty journal in `dir` (exclusively: two dictations never share one).
Result<std::filesystem::path> claim_journal(const std::filesystem::path& dir, std::int64_t unix_ms);
// ".{wav_name}.journal": the journal of the dictation whose recording is `wav_name`.
std::string journal_name_for_recording(std::string_view wav_name);
// The recording a journal names, for ".{wav}.journal"; nothing for a journal still unnamed.
std::optional<std::string> recording_of_journal(std::string_view journal_name);
// ".entry-{id}.journal": the journal of History entry `id`, kept without its recording.
std::string journal_name_for_entry(std::int64_t id);
// The History entry a journal names, for ".entry-{id}.journal"; nothing for any other name.
std::optional<std::int64_t> entry_of_journal(std::string_view journal_name);
bool is_journal_name(std::string_view file_name);

// Renames a journal after the recording `wav_name` its dictation has claimed. Gives the
// journal's path from then on: the new one, or `journal` as it was when the rename failed
// (logged; the journal is still recovered, only as a new recording).
std::filesystem::path link_journal_to_recording(const std::filesystem::path& journal, std::string_view wav_name);
// Renames a journal after History entry `id`, committed without its recording; its new path.
Result<std::filesystem::path> link_journal_to_entry(const std::filesystem::path& journal, std::int64_t id);

// The samples a journal holds; an error for a file that is not a journal.
Result<std::vector<float>> read_journal(const std::filesystem::path& path);
// Removes a journal; a missing one is no error.
void remove_journal(const std::filesystem::path& path);

// Appends to one journal from the recorder's thread: buffered, written out every few hundred
// milliseconds of audio or time. A write that fails (a full disk) is logged once and the
// journal dropped; the recording itself goes on in memory.
class JournalWriter {
 public:
  JournalWriter() = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter() { close(); }

  // Continues `path` (a recording resumed on another device keeps appending).
  void open(const std::filesystem::path& path, Clock::time_point now);
  void append(std::span<const float> samples);
  // Writes out what is buffered once enough time has passed since the last write.
  void tick(Clock::time_point now);
  void flush();
  void close();
  bool is_open() const { return fd_ >= 0; }

  static constexpr std::size_t kFlushSamples = 4000;  // 250 ms at 16 kHz
  static constexpr auto kFlushEvery = std::chrono::milliseconds(250);

 private:
  void drop(int err);
  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<char> buf_;
  Clock::time_point last_flush_{};
};

}  // namespace bf::audio
