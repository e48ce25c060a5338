// The meeting folder's "words.json" (the timing of every recognised word, one inner array per
// segment of each stream) and "speakers.json" (the far end separated into numbered persons
// and everything the user did to it since). Loads report "{path}: {reason}"; saves go through
// an atomic replace, so a reader never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

namespace fs = std::filesystem;

struct WordsFile {
  std::uint32_t version = 1;
  std::vector<std::vector<Word>> mic;
  std::vector<std::vector<Word>> loopback;
  bool operator==(const WordsFile&) const = default;

  static Result<WordsFile> load(const fs::path& meeting_dir);
  static Result<void> save(const fs::path& meeting_dir, const WordsFile& file);
  // The compact JSON text and its parser (the file's whole content).
  std::string encode() const;
  static Result<WordsFile> decode(std::string_view text);
};

struct Written {
  std::string transcript_sha256;
  std::string notes_sha256;
  bool operator==(const Written&) const = default;
};

struct RunInfo {
  std::string status;  // "running", "done", "failed", "off", "skipped-edited"
  std::string model;
  std::optional<std::uint32_t> count_hint;
  bool in_room = false;
  double threshold = 0.7;
  double secs = 0.0;
  std::string app;
  std::optional<std::string> error;
  bool operator==(const RunInfo&) const = default;
};

struct TurnRec {
  std::string stream;
  double t0 = 0.0;
  double t1 = 0.0;
  std::uint32_t person = 0;
  bool operator==(const TurnRec&) const = default;
};

struct PersonRec {
  std::optional<std::string> name;
  std::string source = "unnamed";
  double seconds = 0.0;
  bool operator==(const PersonRec&) const = default;
};

struct LineOverride {
  std::string stream;
  std::uint64_t seg = 0;
  std::uint32_t person = 0;
  bool operator==(const LineOverride&) const = default;
};

struct SpeakersFile {
  std::uint32_t version = 1;
  Written written;
  RunInfo run;
  std::vector<TurnRec> turns;
  std::map<std::uint32_t, PersonRec> people;        // written with keys in text order
  std::map<std::uint32_t, std::uint32_t> merged;    // person -> the person it was merged into
  std::vector<LineOverride> line_overrides;
  bool operator==(const SpeakersFile&) const = default;

  static Result<SpeakersFile> load(const fs::path& meeting_dir);
  static Result<void> save(const fs::path& meeting_dir, const SpeakersFile& file);
  std::string encode() const;  // pretty, two-space indentation, no final line break
  static Result<SpeakersFile> decode(std::string_view text);
};

}  // namespace bf::scribe
