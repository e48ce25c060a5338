#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "settings/store.hpp"

using namespace bf::settings;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("bf-settings-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    clock = std::make_shared<bf::ManualClock>();
    credentials = bf::platform::make_file_credential_store(dir / "keys.json", clock);
  }
  void TearDown() override { fs::remove_all(dir); }

  SettingsStore store() const { return SettingsStore(dir, credentials, clock); }
  fs::path file() const { return dir / "settings_store.json"; }
  std::string bytes() const { return bf::read_file(file()).value(); }
  json stored() const { return json::parse(bytes())["settings"]; }
  void put_stored(const json& settings) const {
    ASSERT_TRUE(bf::write_file_atomic(file(), json{{"settings", settings}}.dump()));
  }
  ino_t inode() const {
    struct stat st{};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }

  fs::path dir;
  std::shared_ptr<bf::ManualClock> clock;
  std::shared_ptr<bf::platform::CredentialStore> credentials;
};

// A credential store that refuses every call, counting removals.
struct RefusingCredentials : bf::platform::CredentialStore {
  int removes = 0;
  bf::Result<std::optional<std::string>> get(std::string_view) override { return bf::fail("locked"); }
  bf::Result<void> set(std::string_view, std::string_view) override { return bf::fail("locked"); }
  bf::Result<void> remove(std::string_view) override {
    ++removes;
    return {};
  }
  std::string_view kind() const override { return "refusing"; }
};

}  // namespace

TEST_F(StoreTest, MissingStoreGivesDefaultsAndAStableFile) {
  auto s = store().settings_from_store();
  EXPECT_EQ(s, get_default_settings());
  ASSERT_TRUE(fs::exists(file()));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(stored(), get_default_settings().to_value());

  const std::string first = bytes();
  const ino_t before = inode();
  bf::log::ScopedCapture cap;
  auto again = store().settings_from_store();
  EXPECT_EQ(again, s);
  EXPECT_EQ(inode(), before) << "an up-to-date record must not be written back";
  EXPECT_TRUE(cap.records().empty());
  ASSERT_TRUE(store().write_settings(again));
  EXPECT_EQ(bytes(), first);
}

TEST_F(StoreTest, OneDamagedFieldFallsBackAndTheRestIsKept) {
  struct Case {
    std::string key;
    json bad;
  };
  const std::vector<Case> cases{
      {"typing_wpm", "fast"},            // wrong type
      {"theme", "sepia"},                // unknown enumeration text
      {"selected_channel", 70000},       // out of range
      {"scribe_audio_keep_days", -3000000000LL},  // out of range
      {"hold_threshold_ms", 2.5},        // a fraction where an integer belongs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    AppSettings mine = get_default_settings();
    mine.selected_language = "de";
    mine.custom_words = {"Brook"};
    mine.history_limit = 9;
    mine.bindings.at("cancel").current_binding = "f8";
    json value = mine.to_value();
    value.erase("append_trailing_space");  // salvage takes the fresh default, not the missing-key one
    value[c.key] = c.bad;
    put_stored(value);

    bf::log::ScopedCapture cap;
    auto s = store().settings_from_store();
    EXPECT_TRUE(cap.contains("Failed to parse stored settings ("));
    EXPECT_TRUE(cap.contains(fmt::format("Dropping invalid settings field '{}', keeping its default", c.key)));
    for (const auto& r : cap.records()) {
      if (r.level == bf::log::Level::warn) {
        EXPECT_EQ(r.target, "brook_fen_lib::settings");
      }
    }

    AppSettings expected = mine;
    json fresh = get_default_settings().to_value();
    json repaired = expected.to_value();
    repaired[c.key] = fresh[c.key];
    auto want = AppSettings::from_value(repaired);
    ASSERT_TRUE(want);
    EXPECT_EQ(s, *want);
    EXPECT_TRUE(s.append_trailing_space);

    bf::log::ScopedCapture second;
    EXPECT_EQ(store().settings_from_store(), s);
    EXPECT_FALSE(second.contains("Failed to parse"));
    EXPECT_EQ(stored(), want->to_value());
  }
}

// One damaged shortcut or prompt costs only itself: the user's other custom shortcuts and
// prompts survive the repair, and the damaged shortcut comes back as its default.
TEST_F(StoreTest, ADamagedItemOfAListOrMapCostsOnlyThatItem) {
  AppSettings mine = get_default_settings();
  mine.bindings.at("cancel").current_binding = "f8";
  mine.post_process_prompts = {{"p1", "Tidy", "Tidy this: ${output}"}, {"p2", "Shorten", "Shorten: ${output}"},
                               {"p3", "Formal", "Make formal: ${output}"}};
  json value = mine.to_value();
  ASSERT_TRUE(value["bindings"].contains("transcribe"));
  value["bindings"]["transcribe"].erase("description");
  value["bindings"]["transcribe"]["current_binding"] = "f9";
  value["post_process_prompts"][1]["prompt"] = 42;
  put_stored(value);

  bf::log::ScopedCapture cap;
  auto s = store().settings_from_store();
  EXPECT_TRUE(cap.contains("Dropping invalid item 'transcribe' of settings field 'bindings', keeping its default"));
  EXPECT_TRUE(cap.contains("Dropping invalid item 1 of settings field 'post_process_prompts'"));
  EXPECT_FALSE(cap.contains("Dropping invalid settings field 'bindings'"));
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "f8");
  EXPECT_EQ(s.bindings.at("transcribe"), get_default_settings().bindings.at("transcribe"));
  EXPECT_EQ(s.bindings.size(), mine.bindings.size());
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  EXPECT_EQ(s.post_process_prompts[0], mine.post_process_prompts[0]);
  EXPECT_EQ(s.post_process_prompts[1], mine.post_process_prompts[2]);
  // The repair is what the next start reads.
  EXPECT_EQ(store().settings_from_store(), s);
}

TEST_F(StoreTest, TwoDamagedFieldsAreDroppedInKeyOrder) {
  json value = get_default_settings().to_value();
  value["theme"] = 1;
  value["log_level"] = 2;
  put_stored(value);
  bf::log::ScopedCapture cap;
  store().settings_from_store();
  std::vector<std::string> dropped;
  for (const auto& r : cap.records())
    if (r.message.starts_with("Dropping invalid settings field")) dropped.push_back(r.message);
  EXPECT_EQ(dropped, (std::vector<std::string>{
                         "Dropping invalid settings field 'log_level', keeping its default",
                         "Dropping invalid settings field 'theme', keeping its default"}));
}

TEST_F(StoreTest, MissingKeyIsNotARepair) {
  json value = get_default_settings().to_value();
  value.erase("append_trailing_space");
  put_stored(value);
  auto s = store().settings_from_store();
  EXPECT_FALSE(s.append_trailing_space);
}

TEST_F(StoreTest, UnparsableStoreIsMovedAsideBeforeDefaultsAreWritten) {
  // Valid JSON nested 100,000 levels would overflow the stack when copied or written.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& damaged : {std::string("{\"settings\": {\"theme\": "), std::string("[1, 2]"), deep,
                                    "{\"settings\": {\"theme\": " + deep + "}}",
                                    "{\"settings\": {}, \"extra\": " + deep + "}"}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(bf::write_file_atomic(file(), damaged));
    clock->advance(std::chrono::seconds(1));
    fs::path aside = bf::unreadable_name(file(), *clock);
    auto s = store().settings_from_store();
    EXPECT_EQ(s, get_default_settings());
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(bf::read_file(aside).value(), damaged);
    EXPECT_EQ(stored(), get_default_settings().to_value());
  }
}

// A value the JSON reader cannot hold makes the file unparsable as a whole; the file is still
// moved aside as it was, but only that field returns to its default.
TEST_F(StoreTest, OneValueTheReaderCannotHoldCostsOnlyItsField) {
  struct Case {
    std::string key, bad;
    bool unreadable = true;  // the file as a whole cannot be read, and is kept aside
  };
  const std::vector<Case> cases{
      {"typing_wpm", "1e400"},
      {"hold_threshold_ms", "NaN"},
      {"theme", R"("\ud800")"},
      {"theme", std::string(1000, '[') + std::string(1000, ']')},
      // Readable JSON, so the file stays; the field that cannot hold it is defaulted.
      {"typing_wpm",
       "[" +
           [] {
             std::string many;
             for (int i = 0; i < 5'000'000; ++i) many += "0,";
             return many;
           }() +
           "0]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.bad.substr(0, 20));
    fs::remove_all(dir);
    fs::create_directories(dir);
    AppSettings mine = get_default_settings();
    mine.selected_language = "de";
    mine.custom_words = {"Brook"};
    mine.history_limit = 9;
    json value = mine.to_value();
    value.erase(c.key);
    std::string inner = value.dump();
    inner.insert(1, "\"" + c.key + "\": " + c.bad + ", ");
    const std::string text = R"({"settings": )" + inner + R"(, "other": 1})";
    ASSERT_TRUE(bf::write_file_atomic(file(), text));
    clock->advance(std::chrono::seconds(1));
    const fs::path aside = bf::unreadable_name(file(), *clock);

    auto s = store().settings_from_store();
    AppSettings want = mine;
    json repaired = want.to_value();
    repaired[c.key] = get_default_settings().to_value()[c.key];
    EXPECT_EQ(s, AppSettings::from_value(repaired).value());
    EXPECT_EQ(s.selected_language, "de");
    EXPECT_EQ(s.custom_words, std::vector<std::string>{"Brook"});
    EXPECT_EQ(s.history_limit, 9u);
    if (c.unreadable) {
      ASSERT_TRUE(fs::exists(aside));
      EXPECT_EQ(bf::read_file(aside).value(), text);
    }
    // Written back whole: the next start reads it as it is.
    EXPECT_EQ(stored(), s.to_value());
    EXPECT_EQ(store().settings_from_store(), s);
  }
}

// A write cut off between its temporary file and the rename leaves "<name>.tmp"; the next
// start removes those of its own, and nothing else.
TEST_F(StoreTest, TemporariesOfCutOffWritesAreRemovedAtStart) {
  put_stored(get_default_settings().to_value());
  const std::string intact = bytes();
  std::ofstream(dir / "settings_store.json.tmp") << "{\"settings\": {";
  std::ofstream(dir / "credentials.json.tmp") << "{";
  std::ofstream(dir / "other.json.tmp") << "not ours";
  std::ofstream(dir / "kept.txt") << "x";
  auto s = store();
  EXPECT_FALSE(fs::exists(dir / "settings_store.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "credentials.json.tmp"));
  EXPECT_TRUE(fs::exists(dir / "other.json.tmp"));
  EXPECT_EQ(bytes(), intact);
  EXPECT_EQ(s.settings_from_store(), get_default_settings());

  // A link in the temporary's place is left alone, and what it points to with it.
  fs::create_symlink(dir / "kept.txt", dir / "credentials.json.tmp");
  (void)store();
  EXPECT_TRUE(fs::is_symlink(dir / "credentials.json.tmp"));
  EXPECT_EQ(bf::read_file(dir / "kept.txt").value(), "x");
}

TEST_F(StoreTest, SettingsThatAreNotAnObjectFallBackToDefaults) {
  for (const json& v : {json("settings"), json(3), json(true), json(nullptr)}) {
    put_stored(v);
    bf::log::ScopedCapture cap;
    auto s = store().settings_from_store();
    EXPECT_EQ(s, get_default_settings());
    EXPECT_TRUE(cap.contains("Stored settings are not a JSON object; falling back to defaults"));
    EXPECT_EQ(stored(), get_default_settings().to_value());
  }
}

TEST_F(StoreTest, OlderRecordsAreBroughtUpToDate) {
  json value = get_default_settings().to_value();
  value["bindings"].erase("scribe_mark");
  value["bindings"].erase("read_stop");
  value["bindings"]["cancel"]["current_binding"] = "f8";
  value["bindings"]["transcribe_submit"]["default_binding"] = "ctrl+enter";
  value["bindings"]["transcribe_submit"]["current_binding"] = "ctrl+enter";
  value["history_limit"] = 21;
  value["post_process_providers"] = json::array(
      {json{{"id", "apple_intelligence"}, {"label", "My Apple"}, {"base_url", "x://y"},
            {"supports_structured_output", false}},
       json{{"id", "mine"}, {"label", "Mine"}, {"base_url", "https://m"}}});
  value["post_process_models"] = json{{"apple_intelligence", ""}, {"mine", "m1"}};
  value["post_process_api_keys"] = json{{"mine", ""}};
  put_stored(value);

  bf::log::ScopedCapture cap;
  auto s = store().settings_from_store();
  EXPECT_TRUE(cap.contains("Adding missing binding: scribe_mark"));
  EXPECT_TRUE(cap.contains("Adding missing binding: read_stop"));
  EXPECT_TRUE(cap.contains("Updating supports_structured_output for provider 'apple_intelligence' from false to true"));
  EXPECT_EQ(s.bindings.size(), 16u);
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "f8");
  EXPECT_EQ(s.bindings.at("transcribe_submit").default_binding, "enter");
  EXPECT_EQ(s.bindings.at("transcribe_submit").current_binding, "enter");
  EXPECT_EQ(s.history_limit, 20u);
  ASSERT_EQ(s.post_process_providers.size(), 3u);
  EXPECT_EQ(s.post_process_providers[0].label, "My Apple");
  EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
  EXPECT_EQ(s.post_process_providers[1].id, "mine");
  EXPECT_EQ(s.post_process_providers[2].id, "brookfen_local");
  EXPECT_EQ(s.post_process_models,
            (TextMap{{"apple_intelligence", "Apple Intelligence"}, {"brookfen_local", "gemma-3-4b-it"}, {"mine", "m1"}}));
  EXPECT_EQ(s.post_process_api_keys.size(), 3u);
  EXPECT_EQ(stored(), s.to_value());

  // A submit key the user chose under the old default stays.
  value = s.to_value();
  value["bindings"]["transcribe_submit"]["default_binding"] = "ctrl+enter";
  value["bindings"]["transcribe_submit"]["current_binding"] = "ctrl+enter+shift";
  value["history_limit"] = 20;
  put_stored(value);
  auto t = store().settings_from_store();
  EXPECT_EQ(t.bindings.at("transcribe_submit").default_binding, "enter");
  EXPECT_EQ(t.bindings.at("transcribe_submit").current_binding, "ctrl+enter+shift");
  EXPECT_EQ(t.history_limit, 20u);
}

TEST_F(StoreTest, OldFixUpsAreStoredBackOnceInTheNewShape) {
  json value = get_default_settings().to_value();
  value["scribe_substitutions"] = json::array({json::array({"kuber", "Kube"})});
  put_stored(value);
  store().settings_from_store();
  json list = stored()["scribe_substitutions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_object());
  EXPECT_EQ(list[0]["approx"], true);
  const ino_t before = inode();
  store().settings_from_store();
  EXPECT_EQ(inode(), before);
}

TEST_F(StoreTest, ApiKeysLiveInTheCredentialStoreOnly) {
  const std::string secret = "sk-test-0123456789";
  ASSERT_TRUE(store().update_settings([&](AppSettings& s) { s.post_process_api_keys["brookfen_local"] = secret; }));
  EXPECT_EQ(bytes().find(secret), std::string::npos);
  EXPECT_EQ(stored()["post_process_api_keys"]["brookfen_local"], "");
  EXPECT_EQ(credentials->get("brookfen_local").value(), secret);
  EXPECT_EQ(store().settings_from_store().post_process_api_keys.at("brookfen_local"), secret);
  EXPECT_NE(store().settings_from_store().serialize().find(secret), std::string::npos);

  // Clearing the key removes the item.
  ASSERT_TRUE(store().update_settings([&](AppSettings& s) { s.post_process_api_keys["brookfen_local"] = ""; }));
  EXPECT_EQ(credentials->get("brookfen_local").value(), std::nullopt);

  // A key left in the clear by an older version moves out of the file on the next read.
  json value = get_default_settings().to_value();
  value["post_process_api_keys"]["apple_intelligence"] = "legacy-key";
  put_stored(value);
  EXPECT_EQ(store().settings_from_store().post_process_api_keys.at("apple_intelligence"), "legacy-key");
  EXPECT_EQ(bytes().find("legacy-key"), std::string::npos);
  EXPECT_EQ(credentials->get("apple_intelligence").value(), "legacy-key");
}

TEST_F(StoreTest, ConcurrentChangesOfTwoSettingsBothStay) {
  store().settings_from_store();
  // Each change waits briefly for the other thread to be inside its change too. Under the
  // settings lock that never happens and the wait times out; without it both threads would
  // change stale copies and one change would be lost.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  auto rendezvous = [&] {
    std::unique_lock l(m);
    ++inside;
    cv.notify_all();
    cv.wait_for(l, std::chrono::milliseconds(20), [&] { return inside >= 2; });
    --inside;
  };
  constexpr int kRounds = 8;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(store().update_settings([&](AppSettings& s) {
        rendezvous();
        s.custom_words.push_back(std::to_string(i));
      }));
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(store().update_settings([&](AppSettings& s) {
        rendezvous();
        s.typing_wpm += 1;
      }));
  });
  a.join();
  b.join();
  auto s = store().settings_from_store();
  EXPECT_EQ(s.custom_words.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(s.typing_wpm, 40u + kRounds);
}

TEST_F(StoreTest, UnknownKeysLeaveAtTheNextWrite) {
  json value = get_default_settings().to_value();
  value["retired_setting"] = 1;
  put_stored(value);
  bf::log::ScopedCapture cap;
  auto s = store().settings_from_store();
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(stored().contains("retired_setting"));
  ASSERT_TRUE(store().write_settings(s));
  EXPECT_FALSE(stored().contains("retired_setting"));
}

TEST_F(StoreTest, AFailedWriteIsReportedAndTheFileIsKept) {
  store().settings_from_store();
  const std::string before = bytes();
  fs::create_directories(dir / "settings_store.json.tmp");  // the write cannot create its temporary file
  bf::log::ScopedCapture cap;
  auto r = store().update_settings([](AppSettings& s) { s.typing_wpm = 90; });
  EXPECT_FALSE(r);
  EXPECT_TRUE(cap.contains("Failed to save the settings store"));
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(store().settings_from_store().typing_wpm, 40u);
}

TEST_F(StoreTest, ARefusingCredentialStoreLosesNoKey) {
  auto refusing = std::make_shared<RefusingCredentials>();
  SettingsStore st(dir, refusing, clock);

  // A key in the clear that cannot move yet stays where it is, and nothing is written.
  json value = get_default_settings().to_value();
  value["post_process_api_keys"]["brookfen_local"] = "legacy-key";
  value["history_limit"] = 30;
  put_stored(value);
  const std::string before = bytes();
  EXPECT_EQ(st.settings_from_store().post_process_api_keys.at("brookfen_local"), "legacy-key");
  EXPECT_EQ(bytes(), before);

  // A repair while lookups fail does not remove items it could not read.
  value["post_process_api_keys"]["brookfen_local"] = "";
  put_stored(value);
  EXPECT_EQ(st.settings_from_store().history_limit, 20u);
  EXPECT_EQ(refusing->removes, 0);

  // Nor does a change of another setting: the keys it read as empty were only unread.
  ASSERT_TRUE(st.update_settings([](AppSettings& s) { s.typing_wpm = 90; }));
  ASSERT_TRUE(st.update_settings_if([](AppSettings& s) {
    s.typing_wpm = 91;
    return true;
  }));
  EXPECT_EQ(refusing->removes, 0);

  // A key the user enters that cannot be kept is reported, with why, and still not written.
  auto r = st.update_settings([](AppSettings& s) { s.post_process_api_keys["brookfen_local"] = "sk-new"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "credential_store");
  EXPECT_NE(r.error().full().find("(locked)"), std::string::npos) << r.error().full();
  EXPECT_EQ(bytes().find("sk-new"), std::string::npos);

  // write_settings is given the whole record: an empty key there is a removal.
  ASSERT_TRUE(st.write_settings(get_default_settings()));
  EXPECT_GT(refusing->removes, 0);
}
