// The meetings' files: retention, the transcript folder and its move, the list, deleting the
// meeting the reminder card stopped.
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"

#include "fixture.hpp"
#include "scribe/meeting/destination.hpp"
#include "scribe/meeting/meeting_list.hpp"
#include "scribe/meeting/retention.hpp"

namespace bf::scribe {
namespace {

using testing::MeetingFixture;
using testing::TempDir;
using testing::write_text;

std::string page(std::string_view title, std::string_view started, std::string_view extra = "") {
  return fmt::format("---\nkind: meeting-transcript\ntitle: {}\nstarted: {}\nduration_min: 12.5\n{}---\n\nbody\n", title,
                     started, extra);
}

WallTime local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A meeting folder with audio and a page that `session.json` names.
fs::path meeting(const fs::path& root, const std::string& name, const fs::path& dest, bool transcript = true) {
  fs::path f = root / name;
  write_text(f / "mic.wav", "RIFF");
  write_text(f / "loopback.s16", "xx");
  write_text(f / "speakers.json", "{}");
  fs::path pg = dest / (name + ".md");
  if (transcript) {
    write_text(pg, page("T", "2026-01-01T10:00:00+00:00"));
    write_text(f / "session.json", nlohmann::json{{"status", "transcribed"}, {"transcript", pg.string()}}.dump());
    write_text(f / "segments.json", nlohmann::json{{"transcript", pg.string()}, {"notes", pg.string()}}.dump());
  } else {
    write_text(f / "session.json", R"({"status":"stopped"})");
  }
  return f;
}

TEST(MeetingRetention, FolderNameTime) {
  EXPECT_EQ(folder_name_time("/x/2026-03-02_1405_planning"), local(2026, 3, 2, 14, 5));
  EXPECT_EQ(folder_name_time("2026-03-02_1405"), local(2026, 3, 2, 14, 5));
  for (const char* bad : {"2026-13-02_1405_x", "2026-03-02_1461_x", "2026-03-02_140", "notes", "2026-03-02-1405_x",
                          "..", "2026-02-30_1000_x"})
    EXPECT_FALSE(folder_name_time(bad)) << bad;
}

TEST(MeetingRetention, DaysAndAfterTranscript) {
  TempDir d;
  fs::path root = d.path() / "meeting-audio", dest = d.path() / "Meetings";
  auto old = meeting(root, "2026-01-01_1000_old", dest);
  auto kept = meeting(root, "2026-01-01_1000_untranscribed", dest, false);
  auto active = meeting(root, "2026-01-01_1000_active", dest);
  write_text(root / "not-a-meeting" / "mic.wav", "RIFF");
  auto start = *folder_name_time(old);
  // Exactly 14 days: kept; one second later: removed whole (never without a transcript, never
  // the active one, never a folder without a start time in its name).
  EXPECT_EQ(retention_over(root, 14, start + std::chrono::seconds(14 * 86400), active.string()).removed, 0u);
  EXPECT_TRUE(fs::exists(old));
  auto rep = retention_over(root, 14, start + std::chrono::seconds(14 * 86400 + 1), active.string());
  EXPECT_EQ(rep.removed, 1u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(kept / "mic.wav"));
  EXPECT_TRUE(fs::exists(active / "mic.wav"));
  EXPECT_TRUE(fs::exists(root / "not-a-meeting" / "mic.wav"));
  // 0 keeps everything however old.
  EXPECT_EQ(retention_over(root, 0, start + std::chrono::hours(24 * 3650), std::nullopt).removed, 0u);
  // Negative: audio goes, records stay, counted once.
  for (int keep : {-1, -7}) {
    auto m = meeting(root, "2026-01-02_1000_trim" + std::to_string(-keep), dest);
    rep = retention_over(root, keep, start, active.string());
    EXPECT_EQ(rep.trimmed, 1u);
    EXPECT_FALSE(fs::exists(m / "mic.wav"));
    EXPECT_FALSE(fs::exists(m / "loopback.s16"));
    EXPECT_TRUE(fs::exists(m / "segments.json"));
    EXPECT_TRUE(fs::exists(m / "speakers.json"));
    EXPECT_EQ(retention_over(root, keep, start, active.string()).trimmed, 0u);
  }
  // Days beyond what the clock can count (set by hand in the file) keep the audio for ever.
  auto far = meeting(root, "2026-01-01_1000_far", dest);
  for (int keep : {36501, 106752, std::numeric_limits<std::int32_t>::max()})
    EXPECT_EQ(retention_over(root, keep, start + std::chrono::hours(24 * 3650), std::nullopt).removed, 0u) << keep;
  EXPECT_TRUE(fs::exists(far / "mic.wav"));
  EXPECT_TRUE(fs::exists(kept / "mic.wav"));
}

TEST(MeetingRetention, DeleteStoppedMeetingStaysInsideItsFolders) {
  MeetingFixture f;
  EXPECT_EQ(delete_stopped_meeting(f.c).error(), "meetings_nothing_to_delete");
  fs::path dest = f.dir.path() / "Meetings";
  fs::path m = meeting(f.audio_root(), "2026-01-01_1000_x", dest);
  f.c->consent_stopped = true;
  // While the pipeline works on the folder nothing is deleted.
  f.c->set_status(Transcribing{});
  EXPECT_EQ(delete_stopped_meeting(f.c).error(), "meetings_busy");
  EXPECT_TRUE(fs::exists(m));
  f.c->set_status(Done{(dest / "2026-01-01_1000_x.md").string(), "", m.string(), std::nullopt, 1, 0});
  auto n = delete_stopped_meeting(f.c);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(fs::exists(m));
  EXPECT_FALSE(fs::exists(dest / "2026-01-01_1000_x.md"));
  EXPECT_TRUE(std::holds_alternative<Idle>(f.c->clone_status()));
  EXPECT_EQ(delete_stopped_meeting(f.c).error(), "meetings_nothing_to_delete");

  // A record naming a file outside the transcript folder never deletes it.
  fs::path outside = f.dir.path() / "precious.md";
  write_text(outside, page("mine", "x"));
  fs::path m2 = f.audio_root() / "2026-01-01_1100_y";
  write_text(m2 / "mic.wav", "RIFF");
  write_text(m2 / "segments.json", nlohmann::json{{"transcript", outside.string()}}.dump());
  f.c->consent_stopped = true;
  f.c->last_meeting_dir = m2.string();
  EXPECT_EQ(delete_stopped_meeting(f.c).value(), 1u);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(m2));
}

TEST(MeetingDestination, MoveWithNotesVerifiedAndRepointed) {
  MeetingFixture f;
  fs::path old = f.dir.path() / "Meetings", fresh = f.dir.path() / "New";
  fs::path m = meeting(f.audio_root(), "2026-01-01_1000_a", old);
  write_text(old / "2026-01-01_1000_a.notes.md", "notes");
  write_text(old / "b.md", page("B", "2026-01-02T10:00:00Z"));
  write_text(fresh / "b.md", "someone else's b");
  write_text(old / "c.md", page("C", "2026-01-03T10:00:00Z"));
  write_text(fresh / "c.md", page("C", "2026-01-03T10:00:00Z"));
  write_text(old / "plain.md", "# not a meeting");
  write_text(old / "late.md", std::string(1100, ' ') + "kind: meeting-transcript");

  auto plan = destination_plan(f.c, fresh.string());
  EXPECT_EQ(plan.old, old.string());
  EXPECT_EQ(plan.count, 3u);
  EXPECT_EQ(destination_plan(f.c, old.string() + "/").count, 0u);

  auto r = move_meetings(f.c, "  " + fresh.string() + " ", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->moved, 2u);
  EXPECT_EQ(r->left, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0], "b.md: a different file has that name");
  EXPECT_TRUE(fs::exists(fresh / "2026-01-01_1000_a.md"));
  EXPECT_TRUE(fs::exists(fresh / "2026-01-01_1000_a.notes.md"));
  EXPECT_FALSE(fs::exists(old / "c.md"));  // identical copy there: the old one goes
  EXPECT_TRUE(fs::exists(old / "b.md"));
  EXPECT_TRUE(fs::exists(old / "plain.md"));
  EXPECT_EQ(f.store->settings_from_store().scribe_destination, fresh.string());
  auto seg = nlohmann::json::parse(*read_file(m / "segments.json"));
  EXPECT_EQ(seg["transcript"], (fresh / "2026-01-01_1000_a.md").string());
  auto progress = f.events->named("scribe-move-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back().payload, nlohmann::ordered_json::array({3, 3}));

  // A folder that cannot be made leaves the setting as it was.
  write_text(f.dir.path() / "file", "x");
  auto bad = move_meetings(f.c, (f.dir.path() / "file" / "sub").string(), false);
  EXPECT_FALSE(bad);
  EXPECT_EQ(f.store->settings_from_store().scribe_destination, fresh.string());
  // Not moving: the setting changes, nothing moves; blank means the default folder.
  auto none = move_meetings(f.c, "  ", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->moved + none->left, 0u);
  EXPECT_EQ(f.store->settings_from_store().scribe_destination, "");
}

TEST(MeetingList, FrontmatterAndOrder) {
  EXPECT_EQ(list_frontmatter_value("---\ntitle: \"Q3\"\n---\n", "title"), "Q3");
  // As the writer escapes a quote and a backslash inside a title.
  EXPECT_EQ(list_frontmatter_value("---\ntitle: \"Q3 \\\"plan\\\" a\\\\b\"\n---\n", "title"), "Q3 \"plan\" a\\b");
  EXPECT_FALSE(list_frontmatter_value("---\ntitle: null\n---\n", "title"));
  EXPECT_FALSE(list_frontmatter_value("---\nkind:meeting-transcript\n---\n", "kind"));
  EXPECT_FALSE(list_frontmatter_value("no frontmatter\ntitle: x\n", "title"));
  EXPECT_FALSE(list_frontmatter_value("---\nx: 1\n---\ntitle: late\n", "title"));
  EXPECT_EQ(list_frontmatter_value("---\r\ntitle: crlf\r\n---\r\n", "title"), std::nullopt);  // must begin "---\n"
  EXPECT_EQ(list_frontmatter_value("---\ntitle: crlf \r\n---\n", "title"), "crlf");
  EXPECT_EQ(rfc3339_unix_secs("2026-05-01T10:00:00+02:00"), 1777622400);
  EXPECT_EQ(rfc3339_unix_secs("2026-05-01 08:00:00.25Z"), 1777622400);
  EXPECT_FALSE(rfc3339_unix_secs("2026-05-01T10:00:00"));

  MeetingFixture f;
  fs::path dest = f.dir.path() / "Meetings";
  for (int i = 1; i <= 5; ++i)
    write_text(dest / fmt::format("m{}.md", i), page(fmt::format("M{}", i), fmt::format("2030-05-0{}T10:00:00Z", i)));
  write_text(dest / "x.notes.md", "---\nkind: meeting-notes\n---\n");
  write_text(dest / "CAPS.MD", page("caps", "2030-06-01T10:00:00Z"));
  write_text(dest / "untitled.md", "---\nkind: meeting-transcript\nstarted: null\n---\n");
  auto rows = list_meetings(f.c, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].title, "M5");
  EXPECT_EQ(rows[2].title, "M3");
  EXPECT_EQ(rows[0].duration_min, 12.5);
  auto all = list_meetings(f.c, std::nullopt);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5].title, "untitled");  // no start time: its modification time, before 2030
  EXPECT_TRUE(list_meetings(f.c, 0).empty());

  EXPECT_TRUE(open_meeting(f.c, (dest / "m1.md").string(), true));
  EXPECT_EQ(f.opened.back(), fs::canonical(dest / "m1.md").string());
  EXPECT_EQ(open_meeting(f.c, (dest / "gone.md").string(), false).error(), "meetings_transcript_missing");
  // Only meeting pages of the transcript folder: never a program elsewhere.
  write_text(f.dir.path() / "run.sh", "#!/bin/sh\n");
  EXPECT_EQ(open_meeting(f.c, (f.dir.path() / "run.sh").string(), false).error(), "meetings_transcript_missing");
  EXPECT_EQ(open_meeting(f.c, (dest / ".." / "run.sh").string(), false).error(), "meetings_transcript_missing");
}

// A listed meeting names its folder only while the Speakers window can show it: inside the
// meeting-audio folder, its records still there.
TEST(MeetingList, AudioFolderOnlyWhileKeptWithItsRecords) {
  MeetingFixture f;
  const fs::path dest = f.dir.path() / "Meetings";
  const fs::path audio = f.dir.path() / "meeting-audio";
  write_text(audio / "kept" / "segments.json", "{}");
  write_text(audio / "bare" / "mic.wav", "RIFF");
  write_text(f.dir.path() / "elsewhere" / "segments.json", "{}");
  fs::create_directories(dest);
  fs::create_directory_symlink(f.dir.path() / "elsewhere", audio / "linked");
  struct Case {
    std::string audio;  // the page's `audio` line; empty: none
    bool listed;
  };
  const std::vector<Case> cases = {
      {fmt::format("\"{}\"", (audio / "kept").string()), true},
      {(audio / "kept").string(), true},
      {"", false},
      {"null", false},
      {(audio / "bare").string(), false},
      {(audio / "gone").string(), false},
      {(f.dir.path() / "elsewhere").string(), false},
      {(audio / "kept" / ".." / ".." / "elsewhere").string(), false},
      {(audio / "linked").string(), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    write_text(dest / fmt::format("m{}.md", i),
               page(fmt::format("M{}", i), fmt::format("2030-05-{:02d}T10:00:00Z", i + 1),
                    c.audio.empty() ? "" : fmt::format("audio: {}\n", c.audio)));
  }
  auto rows = list_meetings(f.c, std::nullopt);
  ASSERT_EQ(rows.size(), cases.size());
  for (const auto& r : rows) {
    const auto& c = cases[std::stoul(r.title.substr(1))];
    if (c.listed)
      EXPECT_EQ(r.audio_dir, c.audio.starts_with('"') ? (audio / "kept").string() : c.audio) << c.audio;
    else
      EXPECT_EQ(r.audio_dir, std::nullopt) << c.audio;
  }
}

}  // namespace
}  // namespace bf::scribe
