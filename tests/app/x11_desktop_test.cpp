// brook-fen as a user meets it on an X11 desktop: the real binary under Xvfb with openbox, a
// private PulseAudio microphone and another program's GTK text window, keys pressed with XTest.
#include <sqlite3.h>

#include <regex>
#include <set>
#include <thread>

#include "app/x11_desktop.hpp"
#include "audio/tone_steps.hpp"
#include "shortcut/xtest_keys.hpp"

// Last: Xlib's macros would break the headers above.
#include "fixtures/clipboard_manager.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::X11Desktop;
using bf::test::wait_until;

// The first column of the first row `sql` gives on the app's history, none without a row.
std::optional<std::string> history_value(const fs::path& data, const char* sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2((data / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (auto text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The newest dictation in the app's history, none while there is none.
std::optional<std::string> latest_dictation(const fs::path& data) {
  return history_value(data, "SELECT transcription_text FROM transcription_history ORDER BY id DESC LIMIT 1");
}

std::size_t dictation_count(const fs::path& data) {
  return std::stoul(history_value(data, "SELECT COUNT(*) FROM transcription_history").value_or("0"));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hold the default dictation key, speak into the microphone, let go: the words land in the
// other program's window. Then the fix-a-word shortcut opens its window, its Escape hands the
// focus back to the other program's window, and SIGTERM ends the binary in time with nothing
// logged as an error.
TEST(X11DesktopApp, DictatesIntoAnotherProgramsWindowThenFixAWordOpensAndGivesTheFocusBackAndSigtermEndsCleanly) {
  X11Desktop desk("dictate");
  ASSERT_TRUE(desk.up()) << desk.why();
  desk.install(bf::test::desktop_settings());
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());

  ASSERT_TRUE(desk.dictate_held([&](bool down) { keys.key("Alt_R", down); }));

  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  std::optional<std::string> said;
  ASSERT_TRUE(wait_until([&] { return (said = latest_dictation(data)).has_value(); }, 600)) << desk.log();
  ASSERT_FALSE(said->empty()) << desk.log();
  // Exactly what the app wrote down, with the trailing space it adds.
  EXPECT_TRUE(wait_until([&] { return desk.typed() == *said + " "; }, 300))
      << "the window holds \"" << desk.typed() << "\", the history \"" << *said << "\"\n"
      << desk.log();

  keys.tap({"Control_L", "Alt_L", "f"});
  std::optional<std::string> fix;
  EXPECT_TRUE(wait_until([&] {
    fix = desk.x().window_id("Fix a word");
    return fix && desk.x().info(*fix).map_state == "IsViewable";
  }, 300)) << desk.log();
  // The box has the keys while it shows; Escape closes it and the words' window is active again.
  EXPECT_TRUE(wait_until([&] { return !desk.text_window_active(); }, 300)) << "the box never took the focus";
  keys.tap({"Escape"});
  EXPECT_TRUE(wait_until([&] { return fix && desk.x().info(*fix).map_state != "IsViewable"; }, 300)) << desk.log();
  EXPECT_TRUE(wait_until([&] { return desk.text_window_active(); }, 300))
      << "the focus did not come back to the text window\n" << desk.log();

  const auto status = desk.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "brook-fen was still running 10 s after SIGTERM\n" << desk.log();
  EXPECT_EQ(*status, 0);
  const std::string log = desk.log();
  EXPECT_NE(log.find("the event loop ended (status 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("][ERROR]"), std::string::npos) << log;
}


// A dictation pasted through the clipboard into another program's window, with a clipboard
// manager running: the transcript is only lent to the clipboard for the window's read, so
// nothing goes to the manager while the paste settles; what the paste leaves on the clipboard
// (the user's own text put back, or the transcript when the user keeps it) is handed to the
// manager as the app ends and other programs still paste it afterwards.
TEST(X11DesktopApp, WhatAPasteLeavesOnTheClipboardOutlivesTheAppThroughTheClipboardManager) {
  struct Case {
    const char* what;
    bf::settings::ClipboardHandling handling;
    bool transcript_stays;
  };
  for (const Case& c : {Case{"the user's text put back", bf::settings::ClipboardHandling::dont_modify, false},
                        Case{"the transcript kept", bf::settings::ClipboardHandling::copy_to_clipboard, true}}) {
    SCOPED_TRACE(c.what);
    X11Desktop desk(c.transcript_stays ? "paste-keep" : "paste-back");
    ASSERT_TRUE(desk.up()) << desk.why();
    bf::test::ClipboardManager manager(desk.display());
    ASSERT_TRUE(manager.ready()) << "the test's clipboard manager did not get CLIPBOARD_MANAGER";
    auto settings = bf::test::desktop_settings();
    settings.paste_method = bf::settings::PasteMethod::ctrl_v;
    settings.clipboard_handling = c.handling;
    desk.install(settings);
    ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
    ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
    const std::string display = desk.display();
    auto clipboard = [&] { return bf::test::capture_output({"xclip", "-o", "-selection", "clipboard"}, display); };
    ASSERT_TRUE(wait_until([&] { return clipboard() == "the user's clipboard"; }, 100)) << clipboard();
    bf::test::XTestKeys keys(display);
    ASSERT_TRUE(keys.ok());

    ASSERT_TRUE(desk.dictate_held([&](bool down) { keys.key("Alt_R", down); }));

    const fs::path data = desk.dir() / "data" / "com.brookfen.app";
    std::optional<std::string> said;
    ASSERT_TRUE(wait_until([&] { return (said = latest_dictation(data)).has_value(); }, 600)) << desk.log();
    ASSERT_TRUE(wait_until([&] { return !desk.typed().empty() && desk.typed() == *said + " "; }, 300))
        << "the window holds \"" << desk.typed() << "\"\n" << desk.log();
    const std::string left = c.transcript_stays ? desk.typed() : "the user's clipboard";
    ASSERT_TRUE(wait_until([&] { return clipboard() == left; }, 300)) << clipboard() << "\n" << desk.log();
    EXPECT_TRUE(manager.saves().empty()) << "the clipboard went to the manager while the app still ran";

    const auto status = desk.terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "brook-fen was still running 30 s after SIGTERM\n" << desk.log();
    EXPECT_EQ(*status, 0);
    const auto saves = manager.saves();
    ASSERT_EQ(saves.size(), 1u) << desk.log();
    EXPECT_EQ(saves[0].data.count("UTF8_STRING") ? saves[0].data.at("UTF8_STRING") : "", left);
    // A plain entry: none of the markers that keep a lent transcript out of clipboard histories.
    for (const auto& [target, bytes] : saves[0].data)
      EXPECT_TRUE(target.find("nspasteboard") == std::string::npos && target != "x-kde-passwordManagerHint") << target;
    EXPECT_TRUE(wait_until([&] { return manager.serving(); }, 100)) << "the manager never took the clipboard over";
    EXPECT_EQ(clipboard(), left);
  }
}

// The samples of a recording the app saved (16-bit mono under a 44-byte header), as floats.
std::vector<float> saved_samples(const fs::path& wav) {
  const std::string bytes = bf::test::slurp(wav);
  std::vector<float> out;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                             (static_cast<unsigned char>(bytes[at + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// The dictation key held while a clip of tone steps plays into the microphone, and let go
// once it has played: the recording the app saved holds every step, the first and the last
// whole. First a dictation let go once the player has finished; then a short one let go as
// soon as its four steps have sounded, sooner than this microphone (the monitor of a sink
// that renders in large blocks) hands over its first audio.
TEST(X11DesktopApp, AHeldKeyRecordsEverythingPlayedWhileItWasHeld) {
  using namespace bf::audio::testing::tone_steps;
  X11Desktop desk("held");
  ASSERT_TRUE(desk.up()) << desk.why();
  desk.install(bf::test::desktop_settings());
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());
  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  const int per_step = static_cast<int>(kStepSecs * 100 + 0.5);
  struct Round {
    const char* what;
    int steps;
    double quiet;
    bool short_hold;
  };
  std::size_t round = 0;
  for (const Round& r : {Round{"let go after the player ended", kSteps, kQuietSecs, false},
                         Round{"let go as the clip ends", 4, 0.05, true}}) {
    SCOPED_TRACE(r.what);
    ++round;
    // The previous dictation is over (its text delivered, the app idle again) before the next.
    const std::size_t idle = count_of(desk.log(), "icon=resources/tray_idle");
    const std::size_t before = count_of(desk.log(), "Microphone stream initialized");
    keys.key("Alt_R", true);
    ASSERT_TRUE(wait_until([&] { return count_of(desk.log(), "Microphone stream initialized") > before; }, 600))
        << desk.log();
    const auto clip = step_clip_pcm16(r.steps, r.quiet);
    if (r.short_hold) {
      auto player = desk.start_playing(clip);
      ASSERT_TRUE(player) << "the clip never started playing";
      // The key is held while the clip sounds: the hold is the input here, nothing waits on it.
      std::this_thread::sleep_for(std::chrono::duration<double>(r.steps * kStepSecs + 2 * r.quiet));
      keys.key("Alt_R", false);
      EXPECT_TRUE(wait_until([&] { return player->exited().has_value(); }, 600));
    } else {
      ASSERT_TRUE(desk.play(clip));
      keys.key("Alt_R", false);
    }
    ASSERT_TRUE(wait_until([&] { return dictation_count(data) >= round; }, 600)) << desk.log();
    const auto file = history_value(data, "SELECT file_name FROM transcription_history ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(file && !file->empty()) << desk.log();
    const auto rec = saved_samples(data / "recordings" / *file);
    const auto windows = step_windows(rec);
    const std::string seen = "windows per step: " + windows_text(windows) + "of " + std::to_string(rec.size()) +
                             " samples\n" + desk.log();
    for (int k = 0; k < r.steps; ++k) EXPECT_GE(windows[k], per_step - 3) << "step " << k << "; " << seen;
    ASSERT_TRUE(wait_until([&] { return count_of(desk.log(), "icon=resources/tray_idle") > idle; }, 600)) << desk.log();
  }
}

// The listener's view of the bindings that fired, in order: "<binding> Pressed/Released".
std::vector<std::string> fired(const std::string& log) {
  static const std::regex line(R"(native-keys event: binding=([a-z_]+), hotkey=.*, state=(Pressed|Released))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  return out;
}

// One way of pressing a binding and letting it go: X key names, "button:<n>" for a pointer
// button. No binding: the chord must fire nothing.
struct Chord {
  const char* what;
  const char* binding;
  std::vector<std::string> press, release;
};

// The binding forms the app's own listener supports, held the way people let go of them: after
// each, plain letters (the main keys of the ctrl+alt bindings among them) reach the other
// program's window exactly as typed and fire nothing. A push-to-talk combination let go
// modifiers first still stops its recording.
TEST(X11DesktopApp, EveryBindingFormLetGoInAnyOrderLeavesPlainLettersPlain) {
  X11Desktop desk("keys");
  ASSERT_TRUE(desk.up()) << desk.why();
  auto s = bf::test::desktop_settings();
  s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
  // The defaults, with idle reading commands moved onto the other forms.
  s.bindings["read_next"].current_binding = "ctrl+shift";
  s.bindings["read_prev"].current_binding = "shift_right";
  s.bindings["read_toggle"].current_binding = "ctrl+mouse5";
  s.bindings["transcribe_alt"].current_binding = "ctrl+alt+b";
  desk.install(s);
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  // Every binding with a combination is held from the start, but the two that only matter
  // while something records, the region reader (reached from read-aloud instead) and
  // post-processing's own, which waits for post-processing to be turned on.
  const std::set<std::string> later = {"cancel", "transcribe_submit", "read_region", "transcribe_with_post_process"};
  for (const auto& [id, b] : s.bindings) {
    if (b.current_binding.empty()) continue;
    const bool held = desk.log().find("Registered native-keys shortcut: " + id + " -> ") != std::string::npos;
    EXPECT_EQ(held, !later.contains(id)) << id;
  }
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());
  auto act = [&](const std::vector<std::string>& steps, bool down) {
    for (const auto& k : steps) {
      if (k.starts_with("button:")) keys.button(unsigned(std::stoul(k.substr(7))), down);
      else keys.key(k.c_str(), down);
    }
  };
  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  const std::string letters = "vmsxbpjk";

  const std::vector<Chord> chords = {
      {"a combination, key first", "read_stop", {"Control_L", "Alt_L", "x"}, {"x", "Alt_L", "Control_L"}},
      {"a combination, modifiers first", "read_stop", {"Control_L", "Alt_L", "x"}, {"Control_L", "Alt_L", "x"}},
      {"a combination, between", "read_stop", {"Control_L", "Alt_L", "x"}, {"Alt_L", "x", "Control_L"}},
      {"modifiers only, first down first up", "read_next", {"Control_L", "Shift_L"}, {"Control_L", "Shift_L"}},
      {"modifiers only, last down first up", "read_next", {"Shift_L", "Control_L"}, {"Control_L", "Shift_L"}},
      {"one side's modifier", "read_prev", {"Shift_R"}, {"Shift_R"}},
      {"the other side's modifier fires nothing", "", {"Shift_L"}, {"Shift_L"}},
      {"a mouse button, button first", "read_toggle", {"Control_L", "button:9"}, {"button:9", "Control_L"}},
      {"a mouse button, modifier first", "read_toggle", {"Control_L", "button:9"}, {"Control_L", "button:9"}},
      {"push-to-talk, modifiers first", "transcribe_alt", {"Control_L", "Alt_L", "b"}, {"Control_L", "Alt_L", "b"}},
  };
  std::vector<std::string> want_fired;
  std::string want_text;
  for (const auto& c : chords) {
    SCOPED_TRACE(c.what);
    const bool talk = std::string_view(c.binding) == "transcribe_alt";
    const std::size_t dictations = dictation_count(data);
    const std::size_t streams = count_of(desk.log(), "Microphone stream initialized");
    const bool fires = *c.binding != '\0';
    act(c.press, true);
    if (fires) want_fired.push_back(std::string(c.binding) + " Pressed");
    // Each case's events come after the last one's letters: a binding those letters fired
    // shows up here.
    ASSERT_TRUE(wait_until([&] { return fired(desk.log()).size() >= want_fired.size(); }, 300)) << desk.log();
    if (talk) {
      ASSERT_TRUE(wait_until([&] { return count_of(desk.log(), "Microphone stream initialized") > streams; }, 600))
          << desk.log();
    }
    act(c.release, false);
    if (fires) want_fired.push_back(std::string(c.binding) + " Released");
    ASSERT_TRUE(wait_until([&] { return fired(desk.log()).size() >= want_fired.size(); }, 300)) << desk.log();
    ASSERT_EQ(fired(desk.log()), want_fired) << desk.log();
    if (talk) {
      EXPECT_TRUE(wait_until([&] { return dictation_count(data) > dictations; }, 600))
          << "the recording did not stop\n" << desk.log();
    }
    for (char letter : letters) keys.tap({std::string(1, letter).c_str()});
    want_text += letters;
    ASSERT_TRUE(wait_until([&] { return desk.typed() == want_text; }, 300))
        << "the window holds \"" << desk.typed() << "\"\n" << desk.log();
  }
  // Once more, for the last letters' sake: nothing fired before this either.
  keys.tap({"Control_L", "Alt_L", "x"});
  want_fired.insert(want_fired.end(), {"read_stop Pressed", "read_stop Released"});
  ASSERT_TRUE(wait_until([&] { return fired(desk.log()).size() >= want_fired.size(); }, 300)) << desk.log();
  EXPECT_EQ(fired(desk.log()), want_fired);
  EXPECT_EQ(desk.typed(), want_text);

  const auto status = desk.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << desk.log();
  EXPECT_EQ(*status, 0);
}

// Runs of sound in a recording of the speakers (16-bit stereo at 48 kHz), each its first and
// last 10 ms window; a run ends at 200 ms of quiet.
std::vector<std::pair<std::size_t, std::size_t>> sounds_in(const std::string& raw) {
  const std::size_t window = 480 * 2 * 2;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t quiet = 0;
  for (std::size_t w = 0; (w + 1) * window <= raw.size(); ++w) {
    int peak = 0;
    for (std::size_t at = w * window; at < (w + 1) * window; at += 2)
      peak = std::max(peak, std::abs(int(static_cast<std::int16_t>(static_cast<unsigned char>(raw[at]) |
                                                                   (static_cast<unsigned char>(raw[at + 1]) << 8)))));
    if (peak < 300) {
      ++quiet;
      continue;
    }
    if (runs.empty() || quiet >= 20) runs.push_back({w, w});
    runs.back().second = w;
    quiet = 0;
  }
  return runs;
}

// With the sounds on, as they are by default: a dictation sounds its start on the speakers
// once the microphone hears, the speakers are muted while it records and unmuted after, and
// its stop sounds then. Nothing the app logs names an engine, the model's file included.
TEST(X11DesktopApp, ADictationSoundsItsStartAndStopAndMutesTheSpeakersOnlyWhileItRecords) {
  X11Desktop desk("sounds");
  ASSERT_TRUE(desk.up()) << desk.why();
  auto s = bf::test::desktop_settings();
  s.audio_feedback = true;
  s.mute_while_recording = true;
  desk.install(s);
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  ASSERT_TRUE(desk.open_text_window()) << "the text window never became the active window";
  bf::test::XTestKeys keys(desk.display());
  ASSERT_TRUE(keys.ok());
  const auto speakers_muted = [&] {
    return bf::test::run_process({"/usr/bin/pactl", "get-sink-mute", "speakers"}, desk.env()).out.find("yes") !=
           std::string::npos;
  };
  ASSERT_FALSE(speakers_muted());
  // What the speakers play, from before the key is pressed.
  const fs::path heard = desk.dir() / "speakers.raw";
  bf::test::Background recorder({"/usr/bin/parecord", "--raw", "--device=speakers.monitor", "--format=s16le",
                                 "--rate=48000", "--channels=2", "--latency-msec=20", heard.string()},
                                desk.env(), (desk.dir() / "parecord.out").string());
  ASSERT_TRUE(wait_until([&] {
    return !bf::test::run_process({"/usr/bin/pactl", "list", "short", "source-outputs"}, desk.env()).out.empty();
  }, 600));

  const std::size_t before = count_of(desk.log(), "Microphone stream initialized");
  keys.key("Alt_R", true);
  ASSERT_TRUE(wait_until([&] { return count_of(desk.log(), "Microphone stream initialized") > before; }, 600))
      << desk.log();
  ASSERT_TRUE(desk.play(bf::test::X11Desktop::spoken_clip()));
  EXPECT_TRUE(wait_until(speakers_muted, 300)) << "the speakers were not muted while recording\n" << desk.log();
  const auto while_recording = sounds_in(bf::test::slurp(heard));
  keys.key("Alt_R", false);

  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  ASSERT_TRUE(wait_until([&] { return latest_dictation(data).has_value(); }, 600)) << desk.log();
  EXPECT_TRUE(wait_until([&] { return !speakers_muted(); }, 300)) << "the speakers stayed muted\n" << desk.log();
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  EXPECT_TRUE(wait_until([&] { return (runs = sounds_in(bf::test::slurp(heard))).size() >= 2; }, 300))
      << runs.size() << " sounds heard on the speakers, " << while_recording.size() << " of them while recording\n"
      << desk.log();
  // The start sounded before the key was let go, the stop only after.
  EXPECT_EQ(while_recording.size(), 1u);
  EXPECT_EQ(runs.size(), 2u);
  recorder.stop(SIGTERM);

  // The log file names the model by its code only.
  const std::string log = desk.log();
  static const std::regex engine_word("parakeet|gguf|onnx|whisper", std::regex::icase);
  std::smatch m;
  EXPECT_FALSE(std::regex_search(log, m, engine_word)) << "the log names \"" << m.str() << "\"\n" << log;
  EXPECT_NE(log.find("tiny-e02"), std::string::npos) << log;
}

}  // namespace
