// The history and usage commands reach the history library's bodies through the dispatcher.
#include <gtest/gtest.h>

#include "commands/core_fixture.hpp"
#include "history/commands.hpp"

namespace bf::commands {
namespace {

using testing::CoreFixture;

struct HistoryCore : CoreFixture {
  std::shared_ptr<history::CommandContext> ctx = std::make_shared<history::CommandContext>();
  HistoryCore() {
    auto hm = history::HistoryManager::create(Result<std::filesystem::path>(dir.path()), {events, store});
    EXPECT_TRUE(hm.has_value());
    ctx->history = *hm;
    ctx->settings = store;
    ctx->usage = history::UsageStore::open_at_startup(Result<std::filesystem::path>(dir.path()));
    parts.history = ctx;
  }
};

TEST(HistoryCommands, BodiesAnswerThroughTheDispatcher) {
  HistoryCore core;
  Dispatcher d(core.parts, all_arms());
  auto& hm = *core.ctx->history;
  ASSERT_TRUE(hm.save_transcription("a.wav", "first", false, std::nullopt, std::nullopt));
  ASSERT_TRUE(hm.save_transcription("b.wav", "second", false, std::nullopt, std::nullopt));
  auto page = d.call("get_history_entries", {{"limit", 1}});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["has_more"], true);
  ASSERT_EQ((*page)["entries"].size(), 1u);
  EXPECT_EQ((*page)["entries"][0]["transcription_text"], "second");
  auto id = (*page)["entries"][0]["id"].get<std::int64_t>();
  ASSERT_TRUE(d.call("toggle_history_entry_saved", {{"id", id}}).has_value());
  EXPECT_EQ(core.events->named("history-update-payload").back().payload.dump(),
            R"({"action":"toggled","id":)" + std::to_string(id) + "}");
  EXPECT_EQ(d.call("toggle_history_entry_saved", {{"id", 999}}).error(), "Query returned no rows");
  EXPECT_EQ(d.call("get_audio_file_path", {{"fileName", "../x.wav"}}).error(), "Invalid file path");
  EXPECT_EQ(d.call("get_history_entries", {{"limit", -1}}).error(),
            "invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected usize");
  ASSERT_TRUE(d.call("update_history_limit", {{"limit", 50}}).has_value());
  EXPECT_EQ(core.store->settings_from_store().history_limit, 20u);
  auto usage = d.call("usage_overview", {{"range", "all"}});
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ((*usage)["days_in_range"], 0);
}

TEST(HistoryCommands, WithoutTheStoresTheStateIsNamed) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("usage_clear", ojson::object()).error(),
            "command usage_clear needs the managed state `historyManager`, which the core has not registered");
}

}  // namespace
}  // namespace bf::commands
