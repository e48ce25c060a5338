#include "app/cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/subprocess.hpp"

namespace bf::cli {
namespace {

ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/brook/brook-fen");
  return parse_cli(words);
}

CliArgs parsed(std::vector<std::string> words) {
  auto r = parse(std::move(words));
  if (auto* e = std::get_if<CliExit>(&r)) ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->err;
  return std::holds_alternative<CliArgs>(r) ? std::get<CliArgs>(r) : CliArgs{};
}

TEST(Cli, NoArgumentsGivesTheEmptyRecord) {
  EXPECT_EQ(parsed({}), CliArgs{});
}

TEST(Cli, EveryOptionFillsItsOwnField) {
  CliArgs a = parsed({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process",
                      "--cancel", "--debug", "--transcribe-file", "a.wav", "--model", "m", "--language",
                      "de", "--select", "p", "--alt-language", "fr", "--alt-file", "b.wav",
                      "--device-index", "3", "--list-devices", "--list-models", "--translator", "install",
                      "--text", " Hi ", "--to", "he", "--dictate", "--alt", "--auto-fix", "--denoise",
                      "--mic-chain", "--repeat", "+7", "--json"});
  CliArgs want;
  want.start_hidden = want.no_tray = want.toggle_transcription = want.toggle_post_process = true;
  want.cancel = want.debug = want.list_devices = want.list_models = true;
  want.dictate = want.alt = want.auto_fix = want.denoise = want.mic_chain = want.json = true;
  want.transcribe_file = "a.wav";
  want.model = "m";
  want.language = "de";
  want.select = "p";
  want.alt_language = "fr";
  want.alt_file = "b.wav";
  want.device_index = 3;
  want.translator = "install";
  want.text = " Hi ";
  want.to = "he";
  want.repeat = 7;
  EXPECT_EQ(a, want);
}

TEST(Cli, ValueAfterEqualsSignEqualsNextArgument) {
  EXPECT_EQ(parsed({"--model=x"}), parsed({"--model", "x"}));
  EXPECT_EQ(parsed({"--model=x"}).model, "x");
  EXPECT_EQ(parsed({"--repeat=0"}).repeat, 0u);
  EXPECT_EQ(parsed({"--device-index", "18446744073709551615"}).device_index, 18446744073709551615ull);
  // A value may begin with a hyphen when it is joined by '='; a lone "-" is a value.
  EXPECT_EQ(parsed({"--text=-x --y"}).text, "-x --y");
  EXPECT_EQ(parsed({"--text", "-"}).text, "-");
  EXPECT_EQ(parsed({"--model="}).model, "");
  // Words the headless runs judge are not checked here.
  EXPECT_EQ(parsed({"--translator", "frobnicate"}).translator, "frobnicate");
  // A file path need not be UTF-8.
  EXPECT_EQ(parsed({"--transcribe-file", "\xff.wav"}).transcribe_file->string(), "\xff.wav");
}

TEST(Cli, UsageErrorsExitWithTwoOnStderr) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "--version"},
      {{"--bogus", "--json"}, "--bogus"},
      {{"hello"}, "hello"},
      {{"--model"}, "a value is required for '--model MODEL'"},
      {{"--text", "-abc"}, "a value is required for '--text TEXT'"},
      {{"--model", "--json"}, "a value is required for '--model MODEL'"},
      {{"--repeat", "-1"}, "a value is required for '--repeat N'"},
      {{"--repeat=-1"}, "-1"},
      {{"--repeat", "1.5"}, "1.5"},
      {{"--repeat", "0x10"}, "0x10"},
      {{"--repeat", ""}, "expected a whole number"},
      {{"--device-index", "abc"}, "abc"},
      {{"--device-index", "18446744073709551616"}, "18446744073709551616"},
      {{"--language", "d\xc3"}, "UTF-8"},
      {{"--to=\xed\xa0\x80"}, "UTF-8"},
      {{"--json=true"}, "unexpected value 'true' for '--json'"},
      {{"--json="}, "unexpected value '' for '--json'"},
      {{"--help=yes"}, "unexpected value 'yes' for '--help'"},
      {{"--json", "--json"}, "'--json' cannot be used multiple times"},
      {{"--model", "a", "--model=b"}, "'--model' cannot be used multiple times"},
      {{"--", "--json"}, "--json"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    auto* e = std::get_if<CliExit>(&r);
    ASSERT_NE(e, nullptr) << c.words[0];
    EXPECT_EQ(e->status, 2) << c.words[0];
    EXPECT_TRUE(e->out.empty());
    EXPECT_NE(e->err.find(c.message), std::string::npos) << e->err;
    EXPECT_NE(e->err.find("Usage: brook-fen [OPTIONS]"), std::string::npos) << e->err;
    EXPECT_NE(e->err.find("--help"), std::string::npos) << e->err;
  }
}

TEST(Cli, HelpListsEveryOptionInOrderWithItsText) {
  for (const std::string word : {"--help", "-h"}) {
    auto r = parse({"--debug", word, "--json=1"});
    auto* e = std::get_if<CliExit>(&r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 0);
    EXPECT_TRUE(e->err.empty());
    const std::string& h = e->out;
    EXPECT_EQ(h.find("Brook Fen - Speech to Text"), 0u) << h;
    EXPECT_NE(h.find("Usage: brook-fen [OPTIONS]"), std::string::npos) << h;
    // Option, value name and help text, and each one after the one before.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"--start-hidden", "Start with the main window hidden"},
        {"--no-tray", "Disable the system tray icon"},
        {"--toggle-transcription", "Toggle transcription on/off (sent to running instance)"},
        {"--toggle-post-process", "Toggle transcription with post-processing on/off (sent to running instance)"},
        {"--cancel", "Cancel the current operation (sent to running instance)"},
        {"--debug", "Enable debug mode with verbose logging"},
        {"--transcribe-file WAV",
         "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the "
         "app \xe2\x80\x94 no mic, no VAD, no download (the model must already be installed)"},
        {"--model MODEL", "Model id to load for --transcribe-file (default: the selected model)"},
        {"--language LANG",
         "With --transcribe-file: change \"I speak\" to this language code first (saved, as the app's picker "
         "does), then pick the pack for it"},
        {"--select ID",
         "With --transcribe-file: pick this pack first, the way the Languages tab and the tray do (saved; a pack "
         "tuned for another language than \"I speak\" lands on an eligible one). The startup repair is skipped, "
         "so the run shows what the pick itself does"},
        {"--alt-language LANG", "With --transcribe-file: save this as the second-language key's \"I speak\" first"},
        {"--alt-file WAV",
         "With --transcribe-file: the second-language key round trip (SC-9). The main key on --transcribe-file, "
         "the second key on this WAV, then the main key again and the second key again: each step presses the "
         "key (the pack for its language starts loading), waits the clip's length as if the person were "
         "speaking, releases, and times release \xe2\x86\x92 text. Prints JSON"},
        {"--device-index N",
         "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit "
         "to use the persisted accelerator setting. transcribe-native (whisper-family) models only"},
        {"--list-devices", "List the transcribe-native compute devices (with indices) and exit"},
        {"--list-models",
         "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
         "machine-readable output"},
        {"--translator CMD", "Brook Fen translation pack, headless: install | status | remove | test"},
        {"--text TEXT", "Text for `--translator test` (default: a sample English sentence)"},
        {"--to LANG", "Target language code for `--translator test` (default: he)"},
        {"--dictate",
         "With --transcribe-file: finish the text the way a dictation does (output-language translation "
         "included) and print what would be pasted"},
        {"--alt", "With --dictate: act as the second-language key, with its own input and output languages"},
        {"--auto-fix",
         "With --dictate: turn \"Fix transcripts automatically\" on first (saved), so the pasted text is the "
         "auto-fixed one"},
        {"--denoise",
         "With --transcribe-file: \"Reduce background noise\" on for this run (not saved). Alone it denoises the "
         "whole file; with --mic-chain the noise stage of the dictation recorder does it (G12 measurement)"},
        {"--mic-chain",
         "With --transcribe-file: feed the WAV through the dictation recorder's own path (noise stage, then the "
         "VAD) as if a microphone delivered it, and transcribe what a dictation would (G12 measurement)"},
        {"--repeat N", "Repeat the transcription N times (best_ms reports the fastest run)"},
        {"--json", "Emit --transcribe-file results as JSON"},
        {"-h,--help", "Print help"},
    };
    std::size_t at = 0;
    for (const auto& [option, text] : expected) {
      auto line = h.find("\n  " + option + " ", at);
      ASSERT_NE(line, std::string::npos) << option << "\n" << h;
      auto end = h.find('\n', line + 1);
      EXPECT_NE(h.substr(line, end - line).find(text), std::string::npos) << option << "\n" << h;
      at = end;
    }
  }
}

TEST(Cli, ExecutableReportsThroughItsStatusAndStreams) {
  const std::string exe = BF_BINARY_DIR "/bin/brook-fen";
  auto help = bf::test::run_process({exe, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Brook Fen - Speech to Text"), std::string::npos);
  EXPECT_NE(help.out.find("Usage: brook-fen [OPTIONS]"), std::string::npos);
  EXPECT_EQ(help.err, "");

  for (std::vector<std::string> words : {std::vector<std::string>{"--version"}, {"--repeat", "-3"}, {"--json=1"}}) {
    words.insert(words.begin(), exe);
    auto r = bf::test::run_process(words);
    EXPECT_EQ(r.status, 2) << words[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace bf::cli
