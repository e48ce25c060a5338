// The read-aloud commands through the dispatcher, with and without the read-aloud state.
#include <gtest/gtest.h>

#include <future>

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "read/flow/read_fixture.hpp"
#include "fixtures/app_handle.hpp"

namespace bf::read {
namespace {

using commands::Dispatcher;
using testing::ReadRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct CommandRig : ReadRig {
  commands::CommandParts parts;
  std::unique_ptr<Dispatcher> d;
  explicit CommandRig(bool with_read_state, bool natural = true, std::vector<std::string> system = {"v1", "v2"})
      : ReadRig(natural, std::move(system)) {
    parts.settings = store;
    if (with_read_state) parts.read_aloud = st;
    auto app = std::make_shared<commands::testing::FakeApp>();
    app->hooks.app_data_dir = [d = dir]() -> Result<fs::path> { return d; };
    parts.app = app;
    d = std::make_unique<Dispatcher>(parts, commands::all_arms());
  }
  commands::Answer call(const std::string& name, ojson args = ojson::object()) { return d->call(name, std::move(args)); }
};

TEST(ReadCommands, WithoutTheReadAloudStateNothingChanges) {
  CommandRig rig(false);
  ASSERT_TRUE(rig.store->update_settings([](settings::AppSettings& s) { s.read_speed = 1.25f; }));
  for (const auto& [name, args] : std::vector<std::pair<std::string, ojson>>{
           {"read_status", ojson::object()}, {"read_toggle", ojson::object()}, {"read_pause", ojson::object()},
           {"read_resume", ojson::object()}, {"read_stop", ojson::object()}, {"read_replay", ojson::object()},
           {"read_skip", {{"delta", 1}}}, {"read_set_speed", {{"speed", 1.5}}}, {"read_set_volume", {{"volume", 0.5}}},
           {"read_speak_text", {{"text", "Hi."}}}, {"read_set_voice", {{"name", "system:v1"}}}}) {
    auto a = rig.call(name, args);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), "read-aloud is not initialised") << name;
  }
  EXPECT_EQ(rig.store->settings_from_store().read_speed, 1.25f);
  EXPECT_EQ(rig.store->settings_from_store().read_volume, 1.0f);
  EXPECT_EQ(*rig.call("read_voice_catalog"), ojson::array());
  // The voice list needs no engine.
  EXPECT_EQ(rig.call("read_list_voices")->size(), 4u + 1u + 2u);
  for (auto name : {"read_dismiss_player", "read_region_begin", "read_region_cancel"})
    EXPECT_EQ(*rig.call(name), nullptr) << name;
  EXPECT_EQ(*rig.call("read_player_fit", {{"width", 300.5}, {"height", 80}}), nullptr);
}

TEST(ReadCommands, TransportControls) {
  CommandRig rig(true, false);
  EXPECT_EQ(*rig.call("read_stop"), "stopped");
  auto mark = rig.sink->size();
  EXPECT_EQ(*rig.call("read_resume"), "nothing to resume");
  EXPECT_EQ(rig.sink->size(), mark + 1);  // a state event all the same
  mark = rig.sink->size();
  EXPECT_EQ(*rig.call("read_replay"), "empty");
  EXPECT_EQ(rig.sink->size(), mark);

  ASSERT_EQ(*rig.call("read_speak_text", {{"text", "Alpha. Bravo. Charlie. Delta. Echo. Foxtrot. Golf."}}), "speaking");
  rig.wait_playing(0);
  EXPECT_EQ(*rig.call("read_resume"), "nothing to resume");
  EXPECT_EQ(*rig.call("read_skip", {{"delta", 5}}), "at 5");
  rig.wait_playing(5);
  mark = rig.sink->size();
  EXPECT_EQ(*rig.call("read_replay"), "speaking");
  EXPECT_EQ(rig.wait_playing(0, mark)["sentence"], "Alpha.");
  EXPECT_EQ(*rig.call("read_skip", {{"delta", 2}}), "at 2");
  rig.wait_playing(2);
  EXPECT_EQ(*rig.call("read_pause"), "paused");
  EXPECT_EQ(*rig.call("read_pause"), "not playing");
  mark = rig.sink->size();
  EXPECT_EQ(*rig.call("read_resume"), "resumed");
  auto e = rig.wait_playing(2, mark);
  EXPECT_EQ(e["sentence"], "Charlie.");
  EXPECT_EQ(*rig.call("read_toggle"), "paused");
  EXPECT_EQ(*rig.call("read_toggle"), "resumed");

  auto status = rig.call("read_status");
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  for (auto& [k, v] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"playing", "paused", "synthesizing", "index", "total", "sentence", "speed",
                                            "voice", "audio_stop_ms", "resume_pos_ms", "error_code", "error_detail",
                                            "sentence_ms", "position_ms"}));
  EXPECT_EQ((*status)["total"], 7);
  EXPECT_EQ((*status)["voice"], "system:auto");
  EXPECT_EQ(*rig.call("read_stop"), "stopped");
  EXPECT_EQ(*rig.call("read_skip", {{"delta", 1}}), "nothing to skip");

  auto bad = rig.call("read_skip", {{"delta", 2.5}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("delta"), std::string::npos) << bad.error();
  EXPECT_FALSE(rig.call("read_skip", {{"delta", 4294967296ll}}));
  EXPECT_EQ(*rig.call("read_speak_text", {{"text", "  "}}), "empty");
}

TEST(ReadCommands, SpeedAndVolumeAreClampedAndStored) {
  CommandRig rig(true);
  struct Case {
    double asked, kept;
  } speeds[] = {{5, 2}, {0.1, 0.5}, {1.234, 1.23}};
  for (const auto& c : speeds) {
    auto a = rig.call("read_set_speed", {{"speed", c.asked}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_FLOAT_EQ(a->get<float>(), static_cast<float>(c.kept));
    EXPECT_FLOAT_EQ(rig.store->settings_from_store().read_speed, static_cast<float>(c.kept));
    EXPECT_FLOAT_EQ(rig.st->engine->speed(), static_cast<float>(c.kept));
  }
  struct VCase {
    double asked, kept;
  } volumes[] = {{-3, 0}, {7, 1}, {0.25, 0.25}};
  for (const auto& c : volumes) {
    ASSERT_EQ(*rig.call("read_set_volume", {{"volume", c.asked}}), nullptr);
    EXPECT_FLOAT_EQ(rig.store->settings_from_store().read_volume, static_cast<float>(c.kept));
    EXPECT_FLOAT_EQ(rig.st->engine->volume(), static_cast<float>(c.kept));
  }
}

TEST(ReadCommands, VoiceListAndChoice) {
  CommandRig rig(true);
  auto list = rig.call("read_list_voices");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 7u);
  EXPECT_EQ((*list)[0], (ojson{{"name", "natural:en-us-f-1"}, {"size_mb", 0.0}, {"label", ""}, {"language", "en-US"},
                               {"kind", "natural"}, {"female", true}, {"number", 1}}));
  EXPECT_EQ((*list)[3]["name"], "natural:hi-in-f-1");
  EXPECT_EQ((*list)[4], (ojson{{"name", "system:auto"}, {"size_mb", 0.0}, {"label", ""}, {"language", ""},
                               {"kind", "system"}, {"female", nullptr}, {"number", 0}}));
  EXPECT_EQ((*list)[5]["name"], "system:v1");
  EXPECT_EQ((*list)[5]["label"], "Voice v1");
  EXPECT_EQ((*list)[5]["language"], "en-US");

  EXPECT_EQ(*rig.call("read_set_voice", {{"name", "natural:es-es-f-1"}}), "natural:es-es-f-1");
  EXPECT_EQ(rig.store->settings_from_store().read_voice, "natural:es-es-f-1");
  EXPECT_EQ(rig.st->engine->voice_id(), "natural:es-es-f-1");

  CommandRig bare(true, true, {});
  auto natural_only = bare.call("read_list_voices");
  ASSERT_EQ(natural_only->size(), 4u);
  for (auto& v : *natural_only) EXPECT_EQ(v["kind"], "natural");
}

// Every command that may load a voice runs as a task: while a load holds the voice lock (a
// model being read, say), the command thread still answers.
TEST(ReadCommands, AVoiceLoadNeverHoldsUpTheCommandThread) {
  struct Case {
    std::string name;
    ojson args;
    std::string saved_voice;
  } cases[] = {
      {"read_set_voice", {{"name", "natural:en-us-f-1"}}, ""},
      {"read_speak_text", {{"text", "Hello there."}}, ""},
      {"read_remove_voice", {{"name", "natural:en-us-f-1"}}, "natural:en-gb-f-1"},
      {"change_read_prefer_natural_setting", {{"enabled", true}}, "system:auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig(true);
    ASSERT_TRUE(rig.store->update_settings([&](settings::AppSettings& s) { s.read_voice = c.saved_voice; }));
    auto send = [&rig](std::string name, ojson args) {
      auto done = std::make_shared<std::promise<commands::Answer>>();
      auto f = done->get_future();
      commands::InvokeMessage m;
      m.name = std::move(name);
      m.args = std::move(args);
      m.respond = [done](commands::Answer a) { done->set_value(std::move(a)); };
      EXPECT_TRUE(rig.d->invoke(std::move(m)));
      return f;
    };
    std::unique_lock held(rig.st->voice_load_mu);
    auto loading = send(c.name, c.args);
    auto status = send("read_status", ojson::object());
    EXPECT_EQ(status.wait_for(10s), std::future_status::ready) << "the command thread waited for the voice load";
    EXPECT_EQ(loading.wait_for(0s), std::future_status::timeout) << "the load did not wait for the voice lock";
    held.unlock();
    ASSERT_EQ(loading.wait_for(30s), std::future_status::ready);
    auto a = loading.get();
    EXPECT_TRUE(a) << a.error();
    rig.d->shutdown();
  }
}

}  // namespace
}  // namespace bf::read
