#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "scribe/writer/index.hpp"
#include "scribe/writer/temp_dir.hpp"

namespace bf::scribe {
namespace {

namespace fs = std::filesystem;
using test::at;
using test::read_text;
using test::TempDir;
using test::write_text;

void make_vault(const fs::path& root) {
  fs::create_directories(root / "wiki");
  write_text(root / "log.md", "");
}

Meta meeting(std::string title, const char* started = "2026-03-02T14:05:33+02:00", double minutes = 42) {
  Meta m;
  m.title = std::move(title);
  m.started = at(started);
  m.duration_min = minutes;
  return m;
}

ManualClock day_clock() { return ManualClock(std::chrono::system_clock::time_point{std::chrono::seconds{1772452800}}); }

TEST(VaultRoot, TheSetRootOrTheChosenFolderItself) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  make_vault(vault);
  fs::create_directories(vault / "raw" / "meetings");
  EXPECT_EQ(find_vault_root("", vault), vault.string());
  // Nothing above the chosen folder is searched, however much it looks like a vault.
  EXPECT_EQ(find_vault_root("", vault / "raw" / "meetings"), std::nullopt);
  // The set root is taken as it is, trimmed.
  EXPECT_EQ(find_vault_root("  " + vault.string() + " ", vault / "raw" / "meetings"), vault.string());
  // "wiki" must be a folder and "log.md" a file.
  fs::path odd = d.path / "Odd";
  fs::create_directories(odd / "log.md");
  write_text(odd / "wiki", "");
  EXPECT_EQ(find_vault_root("", odd), std::nullopt);
}

TEST(PageLink, Cases) {
  struct Case {
    std::string page;
    std::optional<std::string> root;
    bool inside;
    std::string link;
  } cases[] = {
      {"/Users/x/Vault/Meetings/2025-03-04 1405 Sync.md", "/Users/x/Vault", true, "[[Meetings/2025-03-04 1405 Sync]]"},
      // A root written with a trailing separator names the same folder.
      {"/Users/x/Vault/Meetings/2025-03-04 1405 Sync.md", "/Users/x/Vault/", true, "[[Meetings/2025-03-04 1405 Sync]]"},
      {"/Users/x/Vault/Meetings/Sync.MD", "/Users/x/Vault", true, "[[Meetings/Sync.MD]]"},
      {"/Users/x/Elsewhere/Sync.md", "/Users/x/Vault", true, "[[/Users/x/Elsewhere/Sync]]"},
      {"/Users/x/Vault2/Sync.md", "/Users/x/Vault", true, "[[/Users/x/Vault2/Sync]]"},
      {"/Users/x/Vault/Meetings\\Sync.md", "/Users/x/Vault", true, "[[Meetings/Sync]]"},
      {"/Users/x/Else\\where/Sync.md", "/Users/x/Vault", true, "[[/Users/x/Else\\where/Sync]]"},
      {"/Users/x/Vault/.md", "/Users/x/Vault", true, "[[]]"},
      {"/Users/x/Vault/Meetings/2025-03-04 1405 Sync.md", std::nullopt, true, "2025-03-04 1405 Sync.md"},
      {"/Users/x/Vault/Meetings/Sync.md", "/Users/x/Vault", false, "Sync.md"},
      // Bytes that are not UTF-8 become U+FFFD, inside the vault and out.
      {"/Users/x/Vault/M\xff/S\xc3.md", "/Users/x/Vault", true, "[[M\xef\xbf\xbd/S\xef\xbf\xbd]]"},
      {"/Users/x/Else/S\xff.md", "/Users/x/Vault", true, "[[/Users/x/Else/S\xef\xbf\xbd]]"},
      {"/a/b/S\xff.md", std::nullopt, false, "S\xef\xbf\xbd.md"},
      {"/a/b/..", std::nullopt, false, ""},
      {"/", std::nullopt, false, ""},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    VaultPaths v;
    v.page_path = c.page;
    v.vault_root = c.root;
    v.in_vault = c.inside;
    EXPECT_EQ(wiki_link(v), c.link) << c.page;
  }
}

TEST(VaultPaths, LinksAndPlacement) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  fs::path dest = vault / "raw" / "meetings";
  fs::create_directories(dest);
  auto p = vault_paths(dest, "2026-03-02 1405 Sync", vault.string());
  EXPECT_TRUE(p.in_vault);
  EXPECT_EQ(p.page_path, dest / "2026-03-02 1405 Sync.md");
  EXPECT_EQ(p.page_stem, "2026-03-02 1405 Sync");
  EXPECT_EQ(p.index_path, vault / "wiki" / "meetings.md");
  EXPECT_EQ(wiki_link(p), "[[raw/meetings/2026-03-02 1405 Sync]]");
  // A second page of the same name gets "-2".
  write_text(p.page_path, "x");
  auto second = vault_paths(dest, "2026-03-02 1405 Sync", vault.string());
  EXPECT_EQ(second.page_stem, "2026-03-02 1405 Sync-2");
  EXPECT_EQ(wiki_link(second), "[[raw/meetings/2026-03-02 1405 Sync-2]]");
  // Other letter case still counts as inside; the link then holds the whole path.
  std::string upper = vault.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto cased = vault_paths(dest, "x", upper);
  EXPECT_TRUE(cased.in_vault);
  EXPECT_EQ(wiki_link(cased), "[[" + (dest / "x").string() + "]]");
  // A root that does not hold the destination: no index, the link is the file name.
  auto outside = vault_paths(dest, "x", (d.path / "Other").string());
  EXPECT_FALSE(outside.in_vault);
  EXPECT_FALSE(outside.index_path.has_value());
  EXPECT_EQ(wiki_link(outside), "x.md");
  EXPECT_TRUE(update_meetings_index(outside, meeting("x")).has_value());
  // A stem is a file name: it cannot climb out of the destination.
  auto climbing = vault_paths(dest, "../../escape", vault.string());
  EXPECT_EQ(climbing.page_path, dest / "..-..-escape.md");
  EXPECT_EQ(normalize_path("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(path_key("/A/B\\C"), "/a/b/c");
}

TEST(MeetingsIndex, ReplacesOnlyItsOwnRowAndKeepsUserLines) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  make_vault(vault);
  auto clock = day_clock();
  auto paths = vault_paths(vault / "raw", "2026-03-02 1405 Sync", vault.string());
  fs::path index = *paths.index_path;
  write_text(index,
             "---\ntype: overview\ncreated: 2026-01-01\nupdated: 2026-01-01\n---\n\n"
             "See [[raw/2026-03-02 1405 Sync]] for the decision.\n\n"
             "| date | meeting | min | notes | transcript | status |\r\n|---|---|---|---|---|---|\n"
             "| 2026-01-01 10:00 | Older | 5 | [[raw/older]] | [[raw/older]] | done |\n\n\n");
  ASSERT_TRUE(update_meetings_index(paths, meeting("Sync"), clock).has_value());
  Meta changed = meeting("Sync again", "2026-03-02T14:05:33+02:00", 12.5);
  ASSERT_TRUE(update_meetings_index(paths, changed, clock).has_value());
  EXPECT_EQ(read_text(index),
            "---\ntype: overview\ncreated: 2026-01-01\nupdated: 2026-03-02\n---\n\n"
            "See [[raw/2026-03-02 1405 Sync]] for the decision.\n\n"
            "| date | meeting | min | notes | transcript | status |\n|---|---|---|---|---|---|\n"
            "| 2026-03-02 14:05 | Sync again | 12.5 | [[raw/2026-03-02 1405 Sync]] | [[raw/2026-03-02 1405 Sync]] | "
            "needs-notes |\n"
            "| 2026-01-01 10:00 | Older | 5 | [[raw/older]] | [[raw/older]] | done |\n");
}

TEST(MeetingsIndex, WithoutTheSeparatorTheRowGoesLast) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  make_vault(vault);
  auto paths = vault_paths(vault, "p", vault.string());
  write_text(*paths.index_path, "| date | meeting |\nnotes\n");
  auto clock = day_clock();
  ASSERT_TRUE(update_meetings_index(paths, meeting("T"), clock).has_value());
  EXPECT_EQ(read_text(*paths.index_path), "| date | meeting |\nnotes\n\n| 2026-03-02 14:05 | T | 42 | [[p]] | [[p]] | needs-notes |\n");
}

TEST(MeetingsIndex, AnUnreadableIndexIsKeptAside) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  make_vault(vault);
  auto clock = day_clock();
  auto paths = vault_paths(vault, "p", vault.string());
  for (std::string old : {std::string("my own notes, no table\n"), std::string("\xff\xfe binary | date | meeting |")}) {
    write_text(*paths.index_path, old);
    ASSERT_TRUE(update_meetings_index(paths, meeting("T"), clock).has_value());
    std::string text = read_text(*paths.index_path);
    EXPECT_TRUE(text.starts_with("---\ntype: overview\ncreated: 2026-09-04\nupdated: 2026-03-02\n")) << text;
    EXPECT_NE(text.find("|---|---|---|---|---|---|\n| 2026-03-02 14:05 | T |"), std::string::npos);
    fs::path aside = unreadable_name(*paths.index_path, clock);
    EXPECT_EQ(read_text(aside), old);
    fs::remove(aside);
  }
}

TEST(MeetingsIndex, AFailedWriteIsReported) {
  TempDir d;
  fs::path vault = d.path / "Vault";
  make_vault(vault);
  write_text(vault / "wiki-file", "");
  VaultPaths paths = vault_paths(vault, "p", vault.string());
  paths.index_path = vault / "wiki-file" / "meetings.md";  // a parent that is a file
  auto clock = day_clock();
  auto r = update_meetings_index(paths, meeting("T"), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("meetings.md"), std::string::npos);
}

TEST(UniquePath, CountsUpFromTwo) {
  TempDir d;
  EXPECT_EQ(unique_path(d.path / "Notes.md"), d.path / "Notes.md");
  write_text(d.path / "Notes.md", "");
  EXPECT_EQ(unique_path(d.path / "Notes.md"), d.path / "Notes-2.md");
  write_text(d.path / "Notes-2.md", "");
  EXPECT_EQ(unique_path(d.path / "Notes.md"), d.path / "Notes-3.md");
  write_text(d.path / "README", "");
  EXPECT_EQ(unique_path(d.path / "README"), d.path / "README-2");
}

}  // namespace
}  // namespace bf::scribe
