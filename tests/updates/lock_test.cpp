// An installation locked by BF_DISABLE_UPDATER: both commands refuse before any request.
#include <gtest/gtest.h>

#include "commands/core_fixture.hpp"
#include "update_rig.hpp"

namespace {

// Before anything reads the lock (it is read once per process).
const bool set_lock = [] { return ::setenv("BF_DISABLE_UPDATER", " Yes ", 1) == 0; }();

TEST(UpdatesLocked, BothCommandsRefuseWithoutAnyRequest) {
  ASSERT_TRUE(set_lock);
  bf::commands::testing::CoreFixture core;
  bf::updates::testing::Feed feed(core.dir.path());
  auto cfg = std::make_shared<bf::updates::UpdaterConfig>();
  cfg->feed_url = feed.url("/latest.json");
  cfg->ca_file = feed.ca();
  core.parts.updater = cfg;
  bf::commands::Dispatcher d(core.parts, bf::commands::all_arms());
  const std::string locked = "Update checks are disabled by system configuration (BF_DISABLE_UPDATER)";
  EXPECT_EQ(d.call("updates_check", bf::commands::ojson::object()).error(), locked);
  EXPECT_EQ(d.call("updates_install", bf::commands::ojson::object()).error(), locked);
  EXPECT_TRUE(feed.requests().empty());
  EXPECT_TRUE(bf::updates::update_checks_locked());
}

}  // namespace
