#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "commands/core_fixture.hpp"

namespace bf::commands {
namespace {

using testing::CoreFixture;

std::string missing_key_text(std::string_view cmd, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: command " +
         std::string(cmd) + " missing required key " + std::string(key);
}

// Every command: found by its exact name, of its kind, and a call without its first required
// argument answers the missing-key text before anything runs.
TEST(CommandTable, EveryCommandIsFoundWithItsKindAndRequiredKeys) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 240u);
  std::set<std::string_view> names;
  std::size_t async = 0;
  for (const auto& spec : table) {
    names.insert(spec.name);
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    if (spec.kind == ArmKind::Async) ++async;
  }
  EXPECT_EQ(names.size(), 240u);
  EXPECT_EQ(async, 53u);

  struct Kind {
    std::string_view name;
    ArmKind kind;
  } kinds[] = {{"cancel_download", ArmKind::Async},  {"run_keyboard_diagnostic", ArmKind::Async},
               {"get_app_settings", ArmKind::Sync},   {"set_log_level", ArmKind::Sync},
               {"download_model", ArmKind::Async},    {"set_model_unload_timeout", ArmKind::Sync},
               {"get_microphone_mode", ArmKind::Sync}, {"get_microphone_channels", ArmKind::Async},
               {"usage_clear", ArmKind::Async},        {"updates_check", ArmKind::Async},
               {"change_vad_backend_setting", ArmKind::Async}, {"scribe_change_destination", ArmKind::Async},
               {"read_download_natural", ArmKind::Async}, {"read_pause", ArmKind::Sync},
               // Voice loads and selection waits never hold up the command thread.
               {"read_set_voice", ArmKind::Async},    {"read_speak_text", ArmKind::Async},
               {"read_speak_selection", ArmKind::Async}, {"read_remove_voice", ArmKind::Async},
               {"initialize_shortcuts", ArmKind::Sync}, {"resources_open_folder", ArmKind::Sync}};
  for (const auto& k : kinds) {
    const auto* spec = find_command(k.name);
    ASSERT_NE(spec, nullptr) << k.name;
    EXPECT_EQ(spec->kind, k.kind) << k.name;
  }

  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  for (const auto& sig : command_signatures()) {
    const ArgSignature* required = nullptr;
    for (const auto& a : sig.args)
      if (!a.optional) {
        required = &a;
        break;
      }
    if (!required) continue;
    auto answer = d.call(std::string(sig.spec->name), ojson::object());
    ASSERT_FALSE(answer.has_value()) << sig.spec->name;
    EXPECT_EQ(answer.error(), missing_key_text(sig.spec->name, required->key));
  }
}

TEST(CommandTable, NamesMatchExactlyAndOnlyWithinTheirLengths) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  for (std::string name : std::vector<std::string>{"Get_app_settings", "get_app_settings ", "GET_APP_SETTINGS", "is_lapto", "12345678",
                           std::string(43, 'a'), std::string(), "get_app_settings\n"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    InvokeMessage m;
    m.name = name;
    bool answered = false;
    m.respond = [&](Answer) { answered = true; };
    EXPECT_FALSE(d.invoke(std::move(m)));
    auto a = d.call(name, ojson::object());
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "Command " + name + " not found");
    EXPECT_FALSE(answered);
  }
}

TEST(CommandTable, CamelCaseKeys) {
  EXPECT_EQ(camel_case("device_name"), "deviceName");
  EXPECT_EQ(camel_case("include_recordings"), "includeRecordings");
  EXPECT_EQ(camel_case("give_back_focus"), "giveBackFocus");
  EXPECT_EQ(camel_case("t0"), "t0");
  EXPECT_EQ(camel_case("level"), "level");
}

// The decoder's fault texts reach the page inside the invalid-args text; the body never runs.
TEST(ArgumentDecoding, FaultsAreAnsweredWithTheReadersText) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  struct Case {
    std::string command;
    ojson args;
    std::string error;
  } cases[] = {
      {"set_log_level", {{"level", 5}},
       "invalid args `level` for command `set_log_level`: invalid type: integer `5`, expected a string"},
      {"set_log_level", {{"level", "verbose"}},
       "invalid args `level` for command `set_log_level`: unknown variant `verbose`, expected one of `trace`, "
       "`debug`, `info`, `warn`, `error`"},
      {"change_typing_wpm_setting", {{"wpm", -1}},
       "invalid args `wpm` for command `change_typing_wpm_setting`: invalid value: integer `-1`, expected u32"},
      {"change_typing_wpm_setting", {{"wpm", 60.5}},
       "invalid args `wpm` for command `change_typing_wpm_setting`: invalid type: floating point `60.5`, expected "
       "u32"},
      {"change_typing_wpm_setting", {{"wpm", nullptr}},
       "invalid args `wpm` for command `change_typing_wpm_setting`: invalid type: unit value, expected u32"},
      {"set_model_unload_timeout", {{"timeout", "min3"}},
       "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min3`, expected one of "
       "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`"},
      {"get_history_entries", {{"limit", -1}},
       "invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected usize"},
      {"toggle_history_entry_saved", {{"id", 9223372036854775808ull}},
       "invalid args `id` for command `toggle_history_entry_saved`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"set_selected_channel", {{"channel", 65536}},
       "invalid args `channel` for command `set_selected_channel`: invalid value: integer `65536`, expected u16"},
      {"scribe_update_settings", {{"patch", {{"check_in_minutes", "x"}}}},
       "invalid args `patch` for command `scribe_update_settings`: invalid type: string \"x\", expected u32"},
      // The first failing argument decides.
      {"export_history_text", {{"id", "7"}, {"destination", 3}},
       "invalid args `id` for command `export_history_text`: invalid type: string \"7\", expected i64"},
  };
  for (const auto& c : cases) {
    auto a = d.call(c.command, c.args);
    ASSERT_FALSE(a.has_value()) << c.command;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(core.store->settings_from_store().typing_wpm, 40u);
}

TEST(ArgumentDecoding, BytesPayloadAndUnknownMembers) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  std::promise<Answer> got;
  InvokeMessage m;
  m.name = "set_log_level";
  m.args = BytesPayload{{1, 2, 3}};
  m.respond = [&](Answer a) { got.set_value(std::move(a)); };
  ASSERT_TRUE(d.invoke(std::move(m)));
  auto a = got.get_future().get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(),
            "invalid args `level` for command `set_log_level`: command set_log_level expected a value for key level "
            "but the IPC call used a bytes payload");

  auto extra = d.call("change_typing_wpm_setting", {{"wpm", 70}, {"speed", "fast"}});
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(core.store->settings_from_store().typing_wpm, 70u);
}

TEST(Dispatch, CommandsOfUnbuiltFeaturesNameTheFeature) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  struct Case {
    std::string command;
    ojson args;
    std::string error;
  } cases[] = {
      {"scribe_start", ojson::object(), "meetings are not initialised"},
      {"read_status", ojson::object(), "read-aloud is not initialised"},
      {"read_pause", ojson::object(), "read-aloud is not initialised"},
  };
  for (const auto& c : cases) {
    auto a = d.call(c.command, c.args);
    ASSERT_FALSE(a.has_value()) << c.command;
    EXPECT_EQ(a.error(), c.error);
  }
}

TEST(Dispatch, MissingManagedStateNamesTheArgumentAndTheCommand) {
  CoreFixture core;
  Dispatcher d(core.parts, all_arms());
  auto a = d.call("get_model_load_status", ojson::object());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(),
            "command get_model_load_status needs the managed state `transcriptionManager`, which the core has not "
            "registered");
}

// Synchronous arms run on the one command thread in arrival order, never on the thread that
// delivered the call; asynchronous ones run as tasks, concurrently.
TEST(Dispatch, SynchronousArmsRunOnTheCommandThreadInOrder) {
  CoreFixture core;
  Arms arms;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> sync_threads;
  Dispatcher* self = nullptr;
  std::atomic<bool> on_command_thread{true};
  ASSERT_TRUE(arms.add("change_typing_wpm_setting", [&](Call& c) -> Answer {
    std::lock_guard g(mu);
    order.push_back(static_cast<int>(c.args().get<std::uint32_t>("wpm")));
    sync_threads.insert(std::this_thread::get_id());
    if (!self->is_command_thread()) on_command_thread = false;
    return nullptr;
  }));
  // Two tasks that each wait for the other: they can only finish when run concurrently.
  std::promise<void> a_started, b_started;
  auto a_seen = a_started.get_future().share();
  auto b_seen = b_started.get_future().share();
  ASSERT_TRUE(arms.add("get_model_info", [&](Call& c) -> Answer {
    if (c.args().get<std::string>("modelId") == "a") {
      a_started.set_value();
      b_seen.wait();
    } else {
      b_started.set_value();
      a_seen.wait();
    }
    return nullptr;
  }));
  Dispatcher d(core.parts, std::move(arms));
  self = &d;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    InvokeMessage m;
    m.name = "change_typing_wpm_setting";
    m.args = ojson{{"wpm", i}};
    m.respond = [p](Answer a) { p->set_value(std::move(a)); };
    ASSERT_TRUE(d.invoke(std::move(m)));
  }
  auto ta = std::async(std::launch::async, [&] { return d.call("get_model_info", {{"modelId", "a"}}); });
  auto tb = std::async(std::launch::async, [&] { return d.call("get_model_info", {{"modelId", "b"}}); });
  EXPECT_TRUE(ta.get().has_value());
  EXPECT_TRUE(tb.get().has_value());
  for (auto& f : answers) EXPECT_TRUE(f.get().has_value());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sync_threads.size(), 1u);
  EXPECT_FALSE(sync_threads.contains(std::this_thread::get_id()));
  EXPECT_TRUE(on_command_thread);
}

}  // namespace
}  // namespace bf::commands
