// The command line: the options record and its parser. Parsing happens before anything else
// starts, so the parser only returns a value; the process entry writes the texts and exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bf::cli {

inline constexpr std::string_view kLogTarget = "brook_fen_lib::cli";
inline constexpr std::string_view kCommandName = "Brook Fen";
inline constexpr std::string_view kDescription = "Brook Fen - Speech to Text";

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> select;
  std::optional<std::string> alt_language;
  std::optional<std::filesystem::path> alt_file;
  std::optional<std::uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<std::string> translator;
  std::optional<std::string> text;
  std::optional<std::string> to;
  bool dictate = false;
  bool alt = false;
  bool auto_fix = false;
  bool denoise = false;
  bool mic_chain = false;
  std::optional<std::uint64_t> repeat;
  bool json = false;

  bool operator==(const CliArgs&) const = default;
};

// What the process entry does instead of starting: help (status 0, text for stdout) or a
// usage error (status 2, text for stderr).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<CliArgs, CliExit>;

// `argv` is the whole argument list, the program path first.
ParseOutcome parse_cli(std::span<const std::string> argv);
ParseOutcome parse_cli(int argc, const char* const* argv);

// The generated help page for a program called `program_name`.
std::string help_text(std::string_view program_name);

// Decimal digits with an optional leading '+', 0 to 2^64-1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace bf::cli
