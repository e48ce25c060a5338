// A dictation recorded by the real binary survives kill -9. On a private X server and
// PulseAudio, a dictation is started as an outside trigger does (SIGUSR2), a tone is played
// into the microphone, and the app is killed once its journal holds more than a second of
// audio. The next start turns the journal into a History entry with its recording and no
// text, and leaves no journal behind.
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include "app/x11_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using bf::test::wait_until;

constexpr std::uintmax_t kSecondOfJournal = 16000 * 4 + 8;

std::vector<fs::path> journals_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".journal")) out.push_back(it->path());
  }
  return out;
}

struct Row {
  std::string file_name, text;
};

// Every History entry, read-only (the app may still hold the file).
std::optional<std::vector<Row>> history_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::optional<std::vector<Row>> out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT file_name, transcription_text FROM transcription_history", -1, &st, nullptr) ==
        SQLITE_OK) {
      out.emplace();
      auto col = [&](int i) {
        const auto* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      while (sqlite3_step(st) == SQLITE_ROW) out->push_back({col(0), col(1)});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct Wav {
  std::uint64_t frames = 0;
  double rms = 0;  // of the first channel, 16-bit only
};

// A WAV's length from its fmt and data chunk headers; nothing for a file that is not one.
std::optional<Wav> read_wav(const fs::path& p) {
  const std::string b = bf::test::slurp(p);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  std::uint16_t channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t len = 0;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (b.compare(at, 4, "fmt ") == 0 && at + 24 <= b.size()) {
      std::memcpy(&channels, b.data() + at + 10, 2);
      std::memcpy(&bits, b.data() + at + 22, 2);
    } else if (b.compare(at, 4, "data") == 0) {
      if (channels == 0 || bits < 8) return std::nullopt;
      Wav w;
      const std::size_t frame = std::size_t(channels) * (bits / 8);
      w.frames = len / frame;
      if (bits == 16) {
        double sum = 0;
        std::uint64_t n = 0;
        for (std::size_t i = at + 8; i + frame <= b.size() && n < w.frames; i += frame, ++n) {
          std::int16_t v = 0;
          std::memcpy(&v, b.data() + i, 2);
          sum += (v / 32768.0) * (v / 32768.0);
        }
        if (n) w.rms = std::sqrt(sum / double(n));
      }
      return w;
    }
    at += 8 + len + (len & 1);
  }
  return std::nullopt;
}

TEST(DictationKillBinary, ADictationKilledWhileRecordingIsInHistoryWithItsRecordingAtTheNextStart) {
  bf::test::X11Desktop desk("dictation-kill");
  ASSERT_TRUE(desk.up()) << desk.why();
  desk.install(bf::test::desktop_settings());
  const fs::path data = desk.dir() / "data" / "com.brookfen.app";
  const fs::path recordings = data / "recordings";

  // A steady tone, longer than the dictation runs before the kill.
  std::vector<std::int16_t> tone(16000 * 6);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(std::lround(0.3 * 32767 * std::sin(2 * M_PI * 440.0 * double(i) / 16000)));

  {
    ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
    auto player = desk.start_playing(tone);
    ASSERT_TRUE(player) << "the microphone's sink never took the tone";
    // SIGUSR2 toggles a plain transcription, as a desktop's own shortcut command sends it.
    ASSERT_EQ(::kill(desk.app().pid(), SIGUSR2), 0);
    std::vector<fs::path> js;
    ASSERT_TRUE(wait_until(
        [&] {
          js = journals_in(recordings);
          std::error_code ec;
          return js.size() == 1 && fs::file_size(js[0], ec) > kSecondOfJournal && !ec;
        },
        150))
        << "no journal grew past a second of audio\n" << desk.log();
    ASSERT_FALSE(desk.ended()) << desk.log();
    EXPECT_EQ(desk.app().stop(SIGKILL), 128 + SIGKILL);
  }
  // What the kill left: the journal, and nothing in History yet.
  ASSERT_EQ(journals_in(recordings).size(), 1u);
  if (auto rows = history_rows(data / "history.db")) {
    ASSERT_TRUE(rows->empty()) << "the dictation was in History before the restart";
  }

  const std::size_t log_before = desk.log().size();
  ASSERT_TRUE(desk.start_app()) << desk.log() << desk.app_output();
  const std::string line = "a dictation the app did not finish is recovered as ";
  ASSERT_TRUE(wait_until([&] { return desk.log().find(line, log_before) != std::string::npos; }, 100))
      << "no recovery at the restart\n" << desk.log().substr(log_before);
  const auto status = desk.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "brook-fen was still running 10 s after SIGTERM\n" << desk.log();
  EXPECT_EQ(*status, 0);

  const auto rows = history_rows(data / "history.db");
  ASSERT_TRUE(rows.has_value()) << "history.db cannot be read";
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->front();
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.file_name.empty());
  EXPECT_EQ(fs::path(r.file_name).filename().string(), r.file_name) << "the entry names no file of the recordings folder";
  EXPECT_TRUE(r.file_name.ends_with(".wav")) << r.file_name;
  const auto wav = read_wav(recordings / r.file_name);
  ASSERT_TRUE(wav.has_value()) << recordings / r.file_name << " is no WAV";
  EXPECT_GE(wav->frames, 16000u) << "the recording holds less than the second the journal had";
  // The tone played all along (RMS about 0.21): the recording is the microphone's, not silence.
  EXPECT_GT(wav->rms, 0.05);
  EXPECT_TRUE(journals_in(recordings).empty()) << "a journal is left after the recovery";
}

}  // namespace
