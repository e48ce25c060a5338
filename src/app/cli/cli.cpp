#include "app/cli/cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "base/utf8.hpp"

namespace bf::cli {
namespace {

enum class Kind { flag, text, path, number };

struct OptionDef {
  const char* name;        // long name without the dashes
  Kind kind;
  const char* value_name;  // empty for flags
  const char* help;
};

constexpr std::size_t kOptionCount = 25;

// In field order; the long name is the field name with '_' turned into '-'.
constexpr std::array<OptionDef, kOptionCount> kOptions{{
    {"start-hidden", Kind::flag, "", "Start with the main window hidden"},
    {"no-tray", Kind::flag, "", "Disable the system tray icon"},
    {"toggle-transcription", Kind::flag, "", "Toggle transcription on/off (sent to running instance)"},
    {"toggle-post-process", Kind::flag, "",
     "Toggle transcription with post-processing on/off (sent to running instance)"},
    {"cancel", Kind::flag, "", "Cancel the current operation (sent to running instance)"},
    {"debug", Kind::flag, "", "Enable debug mode with verbose logging"},
    {"transcribe-file", Kind::path, "WAV",
     "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path "
     "as the app \u2014 no mic, no VAD, no download (the model must already be installed)"},
    {"model", Kind::text, "MODEL", "Model id to load for --transcribe-file (default: the selected model)"},
    {"language", Kind::text, "LANG",
     "With --transcribe-file: change \"I speak\" to this language code first (saved, as the app's "
     "picker does), then pick the pack for it"},
    {"select", Kind::text, "ID",
     "With --transcribe-file: pick this pack first, the way the Languages tab and the tray do (saved; "
     "a pack tuned for another language than \"I speak\" lands on an eligible one). The startup "
     "repair is skipped, so the run shows what the pick itself does"},
    {"alt-language", Kind::text, "LANG",
     "With --transcribe-file: save this as the second-language key's \"I speak\" first"},
    {"alt-file", Kind::path, "WAV",
     "With --transcribe-file: the second-language key round trip (SC-9). The main key on "
     "--transcribe-file, the second key on this WAV, then the main key again and the second key "
     "again: each step presses the key (the pack for its language starts loading), waits the clip's "
     "length as if the person were speaking, releases, and times release \u2192 text. Prints JSON"},
    {"device-index", Kind::number, "N",
     "Hard-select the compute device for --transcribe-file by its registry index (see "
     "--list-devices). Omit to use the persisted accelerator setting. transcribe-native "
     "(whisper-family) models only"},
    {"list-devices", Kind::flag, "", "List the transcribe-native compute devices (with indices) and exit"},
    {"list-models", Kind::flag, "",
     "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
     "machine-readable output"},
    {"translator", Kind::text, "CMD", "Brook Fen translation pack, headless: install | status | remove | test"},
    {"text", Kind::text, "TEXT", "Text for `--translator test` (default: a sample English sentence)"},
    {"to", Kind::text, "LANG", "Target language code for `--translator test` (default: he)"},
    {"dictate", Kind::flag, "",
     "With --transcribe-file: finish the text the way a dictation does (output-language translation "
     "included) and print what would be pasted"},
    {"alt", Kind::flag, "", "With --dictate: act as the second-language key, with its own input and output languages"},
    {"auto-fix", Kind::flag, "",
     "With --dictate: turn \"Fix transcripts automatically\" on first (saved), so the pasted text is "
     "the auto-fixed one"},
    {"denoise", Kind::flag, "",
     "With --transcribe-file: \"Reduce background noise\" on for this run (not saved). Alone it "
     "denoises the whole file; with --mic-chain the noise stage of the dictation recorder does it "
     "(G12 measurement)"},
    {"mic-chain", Kind::flag, "",
     "With --transcribe-file: feed the WAV through the dictation recorder's own path (noise stage, "
     "then the VAD) as if a microphone delivered it, and transcribe what a dictation would (G12 "
     "measurement)"},
    {"repeat", Kind::number, "N", "Repeat the transcription N times (best_ms reports the fastest run)"},
    {"json", Kind::flag, "", "Emit --transcribe-file results as JSON"},
}};

const OptionDef* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// The command definition with the storage its options write into.
struct Command {
  CLI::App app;
  std::array<bool, kOptionCount> flags{};
  std::array<std::string, kOptionCount> values;
  std::array<CLI::Option*, kOptionCount> options{};

  explicit Command(std::string_view program) : app(std::string(kDescription), std::string(program)) {
    app.set_help_flag();
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      const auto& def = kOptions[i];
      std::string flag = std::string("--") + def.name;
      CLI::Option* opt = nullptr;
      if (def.kind == Kind::flag) {
        opt = app.add_flag(flag, flags[i], def.help);
      } else {
        opt = app.add_option(flag, values[i], def.help)->type_name(def.value_name);
        if (def.kind == Kind::text)
          opt->check(CLI::Validator(
              [](std::string& v) { return is_valid_utf8(v) ? std::string() : std::string("invalid UTF-8 in the value"); },
              "", "utf8"));
        if (def.kind == Kind::number)
          opt->check(CLI::Validator(
              [](std::string& v) {
                return parse_unsigned(v) ? std::string()
                                         : "invalid value '" + v +
                                               "': expected a whole number from 0 to 18446744073709551615";
              },
              "", "u64"));
      }
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      options[i] = opt;
    }
    app.set_help_flag("-h,--help", "Print help");
  }
};

std::string program_name(std::span<const std::string> argv) {
  if (argv.empty()) return "brook-fen";
  auto name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? std::string("brook-fen") : name;
}

CliExit usage_error(std::string_view program, std::string_view message) {
  CliExit e;
  e.status = 2;
  e.err = "error: " + std::string(message) + "\n\nUsage: " + std::string(program) +
          " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return e;
}

bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// CLI11 would take the next word as a value even when it is an option and accepts values on
// flags; the words are checked and put in one canonical form ("--opt", "value") first.
std::variant<std::vector<std::string>, std::string> canonical_words(std::span<const std::string> words,
                                                                    bool& help_seen) {
  std::vector<std::string> out;
  std::vector<const OptionDef*> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "-h" || w == "--help") {
      help_seen = true;
      break;
    }
    if (!w.starts_with("--")) {
      out.push_back(w);
      continue;
    }
    auto eq = w.find('=');
    std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name == "help") return "unexpected value '" + w.substr(eq + 1) + "' for '--help' found; no more were expected";
    const OptionDef* def = find_option(name);
    if (def == nullptr) {
      out.push_back(w);
      continue;
    }
    if (std::find(seen.begin(), seen.end(), def) != seen.end())
      return "the argument '--" + name + "' cannot be used multiple times";
    seen.push_back(def);
    if (def->kind == Kind::flag) {
      if (eq != std::string::npos)
        return "unexpected value '" + w.substr(eq + 1) + "' for '--" + name + "' found; no more were expected";
      out.push_back(w);
      continue;
    }
    out.push_back("--" + name);
    if (eq != std::string::npos) {
      out.push_back(w.substr(eq + 1));
    } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
      out.push_back(words[++i]);
    } else {
      return "a value is required for '--" + name + " " + def->value_name + "' but none was supplied";
    }
  }
  return out;
}

std::optional<std::string> value_of(const Command& c, std::size_t i) {
  if (c.options[i]->count() == 0) return std::nullopt;
  return c.values[i];
}

CliArgs fill(const Command& c) {
  auto flag = [&](std::size_t i) { return c.flags[i]; };
  auto text = [&](std::size_t i) { return value_of(c, i); };
  auto path = [&](std::size_t i) -> std::optional<std::filesystem::path> {
    auto v = value_of(c, i);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  };
  auto number = [&](std::size_t i) -> std::optional<std::uint64_t> {
    auto v = value_of(c, i);
    if (!v) return std::nullopt;
    return parse_unsigned(*v);
  };
  CliArgs a;
  a.start_hidden = flag(0);
  a.no_tray = flag(1);
  a.toggle_transcription = flag(2);
  a.toggle_post_process = flag(3);
  a.cancel = flag(4);
  a.debug = flag(5);
  a.transcribe_file = path(6);
  a.model = text(7);
  a.language = text(8);
  a.select = text(9);
  a.alt_language = text(10);
  a.alt_file = path(11);
  a.device_index = number(12);
  a.list_devices = flag(13);
  a.list_models = flag(14);
  a.translator = text(15);
  a.text = text(16);
  a.to = text(17);
  a.dictate = flag(18);
  a.alt = flag(19);
  a.auto_fix = flag(20);
  a.denoise = flag(21);
  a.mic_chain = flag(22);
  a.repeat = number(23);
  a.json = flag(24);
  return a;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string help_text(std::string_view program_name) {
  Command c(program_name);
  return c.app.help();
}

ParseOutcome parse_cli(std::span<const std::string> argv) {
  const std::string program = program_name(argv);
  bool help_seen = false;
  auto words = canonical_words(argv.empty() ? argv : argv.subspan(1), help_seen);
  if (auto* msg = std::get_if<std::string>(&words)) return usage_error(program, *msg);
  auto& canonical = std::get<std::vector<std::string>>(words);

  Command c(program);
  try {
    // CLI11 takes the words last first.
    std::vector<std::string> reversed(canonical.rbegin(), canonical.rend());
    c.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    help_seen = true;
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }
  if (help_seen) return CliExit{0, c.app.help(), {}};
  return fill(c);
}

ParseOutcome parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return parse_cli(words);
}

}  // namespace bf::cli
