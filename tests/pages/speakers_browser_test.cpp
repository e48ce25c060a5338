// The Speakers window's page in a real browser over the loopback page bridge: a meeting folder
// with two people on the far end, opened through the core, then web/tests/speakers.test.mjs
// reads the view, renames, refuses a bad name, merges and undoes, moves a line, and keeps
// screenshots in both themes.
#include <gtest/gtest.h>

#include <fstream>

#include "app/subprocess.hpp"
#include "base/files.hpp"
#include "commands/core_fixture.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/writer/speakers_file.hpp"
#include "tools/page_bridge/page_bridge.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf::scribe;

// A one-second 16 kHz mono WAV of a quiet tone, for the user's own sample.
std::string tone_wav(std::uint32_t samples) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + samples * 2);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(i % 64 < 32 ? 300 : -300));
  return h;
}

TEST(SpeakersPageInBrowser, ViewAndEditsOverTheLoopbackBridge) {
  bf::commands::testing::TempDir dir;
  bf::commands::testing::own_desktop_data_folder(dir.path());
  const fs::path data = dir.path() / "data";
  const fs::path folder = data / "meeting-audio" / "2026-01-01_1000_sync";
  const fs::path page = data / "Meetings" / "2026-01-01 1000 sync.md";
  fs::create_directories(folder);
  fs::create_directories(page.parent_path());
  SegmentsFile s;
  s.meta.title = "Sync";
  s.meta.started.instant = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(10);
  s.meta.duration_min = 0.5;
  s.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
  s.transcript = page;
  s.notes = page;
  s.mic = {{0.0, 1.25, "hello everyone"}, {30.0, 31.0, "ok, thanks"}};
  // A far-end line that looks like markup must be shown as typed.
  s.loopback = {{2.0, 5.0, "<img src=x onerror=alert(1)>"}, {10.0, 14.0, "second far line"}};
  ASSERT_TRUE(SegmentsFile::save(s, folder));
  std::ofstream(page) << "---\nkind: meeting-transcript\ntitle: Sync\n---\n\n# Sync\n";
  SpeakersFile sp;
  sp.run.status = "done";
  sp.written.transcript_sha256 = sha256_hex(*bf::read_file(page));
  sp.turns = {{"loopback", 1.0, 6.0, 1}, {"loopback", 9.0, 29.0, 2}};
  sp.people = {{1, PersonRec{std::nullopt, "unnamed", 5}}, {2, PersonRec{std::nullopt, "unnamed", 20}}};
  ASSERT_TRUE(SpeakersFile::save(folder, sp));
  ASSERT_TRUE(bf::write_file_atomic(folder / "mic.wav", tone_wav(16000 * 32)));

  bf::page_bridge::Options o;
  o.data_dir = data;
  o.resource_dir = BF_SOURCE_DIR;
  auto server = bf::page_bridge::Server::start(o);
  ASSERT_TRUE(server) << server.error().full();
  const fs::path shots = fs::path(BF_BINARY_DIR) / "tests" / "pages" / "screenshots";
  fs::create_directories(shots);
  auto r = bf::test::run_process(
      {BF_NODE_BIN, BF_SOURCE_DIR "/web/tests/speakers.test.mjs"},
      {"BF_URL=" + (*server)->url(), "BF_TOKEN=" + (*server)->token(), "BF_MEETING=" + folder.string(),
       "BF_SHOTS=" + shots.string()},
      BF_SOURCE_DIR "/web");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::cout << r.out;
  for (auto theme : {"light", "dark"})
    EXPECT_TRUE(fs::is_regular_file(shots / (std::string("speakers-") + theme + ".png"))) << theme;
  // What the page did reached the meeting's records.
  auto after = SpeakersFile::load(folder);
  ASSERT_TRUE(after) << after.error().full();
  ASSERT_TRUE(after->people.count(1));
  EXPECT_EQ(after->people.at(1).name, "Dana");
  EXPECT_TRUE(after->merged.empty());
  ASSERT_EQ(after->line_overrides.size(), 1u);
  EXPECT_EQ(after->line_overrides[0].person, 3u);
  (*server)->stop();
}

}  // namespace
