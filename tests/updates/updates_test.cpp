// The updater against a loopback HTTPS feed: the check and what it records, a signed release
// installed into a staging copy of the app, and every refusal leaving the installation as it
// was; the lock rule, versions, dates and the feed format.
#include <gtest/gtest.h>

#include "commands/core_fixture.hpp"
#include "update_rig.hpp"

namespace bf::updates {
namespace {

using commands::Dispatcher;
using commands::testing::CoreFixture;
using testing::Feed;
using testing::SigningKey;

TEST(UpdateLock, TheVariablesValues) {
  struct Case {
    std::optional<std::string> value;
    bool locked;
  } cases[] = {{std::nullopt, false}, {"", false},     {" False ", false}, {"0", false}, {"no", false},
               {"OFF", false},        {"1", true},     {"yes", true},      {"n", true},  {"disabled", true},
               {"  ", false},         {" true ", true}};
  for (const auto& c : cases) EXPECT_EQ(locked_by(c.value), c.locked) << (c.value ? "'" + *c.value + "'" : "unset");
}

TEST(UpdateVersions, OrderAndFeedFields) {
  EXPECT_EQ(compare_versions("1.10.0", "1.9.2"), 1);
  EXPECT_EQ(compare_versions("1.9.2", "1.9.2"), 0);
  EXPECT_EQ(compare_versions("v1.9", "1.9.0"), 0);
  EXPECT_EQ(compare_versions("2.0.0-beta.1", "2.0.0"), -1);
  EXPECT_EQ(compare_versions("2.0.0-beta.1", "1.9.2"), 1);
  EXPECT_EQ(parse_rfc3339("2026-12-01T10:00:00Z"), 1796119200);
  EXPECT_EQ(parse_rfc3339("2026-12-01T12:00:00.5+02:00"), 1796119200);
  EXPECT_EQ(parse_rfc3339("yesterday"), std::nullopt);
  auto f = parse_feed(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"c2ln"}}})");
  ASSERT_TRUE(f) << f.error().full();
  EXPECT_EQ(f->notes, std::nullopt);
  EXPECT_EQ(f->date, std::nullopt);
  EXPECT_FALSE(parse_feed(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"http://h/a","signature":"x"}}})"));
  EXPECT_FALSE(parse_feed(R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://h/a","signature":"x"}}})"));
  EXPECT_FALSE(parse_feed("not json"));
}

// Files signed by the minisign tool itself verify, and a changed byte does not.
TEST(Minisign, TheToolsOwnSignaturesVerify) {
  commands::testing::TempDir dir;
  const fs::path d = dir.path();
  const std::string gen = "minisign -G -W -p '" + (d / "key.pub").string() + "' -s '" + (d / "key.sec").string() +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "minisign is missing (scripts/setup installs it)";
  std::ofstream(d / "release.tar.gz", std::ios::binary) << testing::release_archive("2.0.0");
  for (const char* mode : {"", " -l"}) {  // prehashed (the default) and the legacy form
    const std::string sign = "minisign -S" + std::string(mode) + " -s '" + (d / "key.sec").string() + "' -m '" +
                             (d / "release.tar.gz").string() + "' -t 'brook fen 2.0.0' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    const std::string sig = testing::read_bytes(d / "release.tar.gz.minisig");
    const std::string pub = testing::read_bytes(d / "key.pub");
    auto ok = verify_minisign(d / "release.tar.gz", sig, pub);
    EXPECT_TRUE(ok) << mode << ": " << ok.error().full();
    std::string changed = sig;
    changed.replace(changed.find("brook fen"), 5, "brook FEN");  // the signed comment
    EXPECT_FALSE(verify_minisign(d / "release.tar.gz", changed, pub)) << mode;
  }
  {
    std::fstream f(d / "release.tar.gz", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('\x7f');
  }
  EXPECT_FALSE(verify_minisign(d / "release.tar.gz", testing::read_bytes(d / "release.tar.gz.minisig"),
                               testing::read_bytes(d / "key.pub")));
}

struct UpdateCore : CoreFixture {
  Feed feed{dir.path()};
  SigningKey key;
  fs::path root = testing::staging_install(dir.path() / "app");
  std::shared_ptr<UpdaterConfig> cfg = std::make_shared<UpdaterConfig>();
  std::unique_ptr<Dispatcher> d;
  UpdateCore() {
    cfg->feed_url = feed.url("/latest.json");
    cfg->public_key = testing::b64(key.public_file());
    cfg->current_version = "1.9.2";
    cfg->install_root = root;
    cfg->ca_file = feed.ca();
    parts.updater = cfg;
    d = std::make_unique<Dispatcher>(parts, commands::all_arms());
  }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Nothing but the running version and the link to it.
  std::vector<std::string> releases() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "releases")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<nlohmann::ordered_json> progress() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events->named("update-progress")) out.push_back(e.payload);
    return out;
  }
};

TEST(Updates, ACheckRecordsItsTimeAndAnswersWhatTheFeedOffers) {
  UpdateCore core;
  ASSERT_TRUE(core.feed.ok());
  // Nothing newer.
  core.feed.publish("1.9.2", "", "");
  auto r = core.d->call("updates_check", commands::ojson::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"available":false,"version":null,"notes":null,"date":null})");
  auto saved = core.store->settings_from_store().last_update_check;
  ASSERT_TRUE(saved);
  EXPECT_GT(std::stoll(*saved), 1700000000);
  ASSERT_EQ(core.events->named("settings-changed").size(), 1u);
  EXPECT_EQ(core.events->named("settings-changed")[0].payload.dump(), R"({"setting":"last_update_check"})");
  EXPECT_EQ(core.feed.requests(), std::vector<std::string>{"/latest.json BrookFen-updater"});

  core.feed.publish("2.0.0", "", "");
  EXPECT_EQ(core.d->call("updates_check", commands::ojson::object())->dump(),
            R"({"available":true,"version":"2.0.0","notes":"Faster dictation.","date":"1796119200"})");
  core.feed.publish("2.0.1", "", "", false);
  EXPECT_EQ(core.d->call("updates_check", commands::ojson::object())->dump(),
            R"({"available":true,"version":"2.0.1","notes":null,"date":null})");

  // A failed check records nothing and tells nobody.
  (void)core.store->update_settings([](auto& s) { s.last_update_check = "5"; });
  core.feed.reply("/latest.json", {500, "down"});
  auto failed = core.d->call("updates_check", commands::ojson::object());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("500"), std::string::npos);
  EXPECT_EQ(core.store->settings_from_store().last_update_check, "5");
  EXPECT_EQ(core.events->named("settings-changed").size(), 3u);
}

TEST(Updates, ASignedReleaseIsInstalledAndSwitchedTo) {
  UpdateCore core;
  ASSERT_TRUE(core.feed.ok());
  const std::string archive = testing::release_archive("2.0.0");
  core.feed.publish("2.0.0", archive, core.key.sign(archive));
  auto r = core.d->call("updates_install", commands::ojson::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(core.current(), "releases/2.0.0");
  EXPECT_EQ(testing::read_bytes(core.root / "current" / "bin" / "brook-fen"), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(fs::read_symlink(core.root / "current" / "bin" / "libggml.so"), "libggml.so.0");
  EXPECT_EQ(core.releases(), (std::vector<std::string>{"1.9.2", "2.0.0"}));  // no staging left
  auto p = core.progress();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[p.size() - 2]["downloaded"], archive.size());
  EXPECT_EQ(p[p.size() - 2]["total"], archive.size());
  EXPECT_EQ(p.back().dump(), R"({"downloaded":0,"total":null,"finished":true})");
  // Nothing newer now.
  core.cfg->current_version = "2.0.0";
  EXPECT_EQ(core.d->call("updates_install", commands::ojson::object()).error(), "updates_none");
}

TEST(Updates, EveryBadDownloadIsRefusedAndNothingIsReplaced) {
  UpdateCore core;
  ASSERT_TRUE(core.feed.ok());
  const std::string archive = testing::release_archive("2.0.0");
  SigningKey other;  // the same key id, another key
  SigningKey other_id(std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8));
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string error_part;
  } cases[] = {
      {"a bad signature", [&] { core.feed.publish("2.0.0", tampered, core.key.sign(archive)); }, "does not match"},
      {"a wrong key", [&] { core.feed.publish("2.0.0", archive, other.sign(archive)); }, "does not match"},
      {"another key id", [&] { core.feed.publish("2.0.0", archive, other_id.sign(archive)); }, "another key"},
      {"a cut download",
       [&] {
         core.feed.publish("2.0.0", archive, core.key.sign(archive));
         core.feed.reply("/brook-fen.tar.gz", {200, archive, true});
       },
       "download"},
      {"an oversize download",
       [&] {
         core.cfg->max_download_bytes = archive.size() - 1;
         core.feed.publish("2.0.0", archive, core.key.sign(archive));
       },
       "larger than"},
      {"an oversize download of unknown length",
       [&] {
         core.cfg->max_download_bytes = archive.size() - 1;
         core.feed.publish("2.0.0", archive, core.key.sign(archive));
         core.feed.reply("/brook-fen.tar.gz", {200, archive, false, true});
       },
       "larger than"},
      {"no signature at all", [&] { core.feed.publish("2.0.0", archive, "nothing"); }, "not a minisign signature"},
  };
  for (auto& c : cases) {
    core.cfg->max_download_bytes = 512ull << 20;
    c.publish();
    auto r = core.d->call("updates_install", commands::ojson::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(core.current(), "releases/1.9.2") << c.name;
    EXPECT_EQ(core.releases(), std::vector<std::string>{"1.9.2"}) << c.name;
  }
  // Of unknown length, the progress says so.
  core.feed.publish("2.0.0", archive, core.key.sign(archive));
  core.feed.reply("/brook-fen.tar.gz", {200, archive, false, true});
  core.events->clear();
  ASSERT_TRUE(core.d->call("updates_install", commands::ojson::object()));
  for (const auto& p : core.progress()) EXPECT_TRUE(p["total"].is_null()) << p.dump();
}

// Links that stay inside one by one but lead out as a chain, loops, and entries written through
// a link: the archive is refused before its first file is written, and nothing lands outside.
TEST(Updates, AnArchiveWhoseLinksLeadOutIsRefusedBeforeAnythingIsWritten) {
  using testing::file_entry;
  using testing::link_entry;
  UpdateCore core;
  ASSERT_TRUE(core.feed.ok());
  struct Case {
    std::string name;
    std::vector<testing::Entry> extra;
    std::string error_part;
  } cases[] = {
      {"a chain that climbs out",
       {link_entry("a", "."), link_entry("a/b", ".."), file_entry("a/b/escaped", "outside")},
       "link out of its folder"},
      {"a chain of three",
       {link_entry("x", "bin"), link_entry("y", "x/.."), link_entry("z", "y/.."), file_entry("z/escaped", "outside")},
       "link out of its folder"},
      {"a loop", {link_entry("p", "q"), link_entry("q", "p")}, "link out of its folder"},
      {"a link to itself", {link_entry("self", "self/x")}, "link out of its folder"},
      {"an absolute link", {link_entry("bin/tmp", "/tmp")}, "link out of its folder"},
      {"a file written through a link inside", {link_entry("lib", "bin"), file_entry("lib/extra", "x")},
       "writes through a link: lib/extra"},
      {"a file over a link", {file_entry("bin/libggml.so", "over the link")}, "writes through a link"},
  };
  const fs::path outside = core.root / "releases";
  for (auto& c : cases) {
    const std::string archive = testing::release_archive("2.0.0", c.extra);
    core.feed.publish("2.0.0", archive, core.key.sign(archive));
    auto r = core.d->call("updates_install", commands::ojson::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(core.current(), "releases/1.9.2") << c.name;
    EXPECT_EQ(core.releases(), std::vector<std::string>{"1.9.2"}) << c.name;
    EXPECT_FALSE(fs::exists(outside / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(core.root / "escaped")) << c.name;

    // Unpacked directly, not even the release's first file is there.
    const fs::path file = core.dir.path() / "archive.tar.gz";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << archive;
    const fs::path dest = core.dir.path() / "unpacked";
    ASSERT_FALSE(unpack_release(file, dest)) << c.name;
    EXPECT_FALSE(fs::exists(dest / "bin" / "brook-fen")) << c.name;
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  // Links that stay inside, however they get there, are kept.
  const std::string fine = testing::release_archive(
      "2.0.0", {link_entry("lib", "bin"), link_entry("share/ggml", "../lib/libggml.so"), file_entry("share/doc", "d")});
  core.feed.publish("2.0.0", fine, core.key.sign(fine));
  auto ok = core.d->call("updates_install", commands::ojson::object());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(testing::read_bytes(core.root / "current" / "share" / "ggml"), "library 2.0.0");
}

TEST(Updates, APortableCopyIsNeverUpdatedAndAsksNothing) {
  UpdateCore core;
  core.app->hooks.portable_data_dir = [d = core.dir.path()] { return std::optional<fs::path>(d / "Data"); };
  EXPECT_EQ(core.d->call("updates_install", commands::ojson::object()).error(), "updates_portable_manual");
  EXPECT_TRUE(core.feed.requests().empty());
  core.feed.publish("1.9.2", "", "");
  EXPECT_TRUE(core.d->call("updates_check", commands::ojson::object()));  // a check still works
}

}  // namespace
}  // namespace bf::updates
