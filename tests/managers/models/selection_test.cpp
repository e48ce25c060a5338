#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "managers/models/selection.hpp"
#include "managers/models/store_settings.hpp"
#include "test_support.hpp"

namespace bf::models {
namespace {

using testing::DataDir;

class FakeLoader final : public ModelLoadHost {
 public:
  bool try_begin_loading() override {
    if (busy) return false;
    busy = true;
    return true;
  }
  void end_loading() override {
    busy = false;
    ++releases;
  }
  Result<void> load_model(const std::string& id) override {
    loads.push_back(id);
    if (fail_with) return fail(*fail_with);
    return {};
  }
  bool busy = false;
  int releases = 0;
  std::vector<std::string> loads;
  std::optional<std::string> fail_with;
};

struct Selection : ::testing::Test {
  void make(ModelSettings initial, PackRules rules = {}) {
    dir.put("dictation-en-1.gguf");
    dir.put("dictation-multi-4.gguf");
    dir.put("my-custom.gguf");
    settings = std::make_shared<MemorySettings>(std::move(initial));
    events = std::make_shared<RecordingEventSink>();
    ModelManagerOptions o;
    o.data_dir = dir.path();
    o.settings = settings;
    o.events = events;
    o.rules = std::move(rules);
    auto made = ModelManager::create(std::move(o));
    ASSERT_TRUE(made) << made.error().full();
    mm.emplace(std::move(*made));
  }
  DataDir dir;
  std::shared_ptr<MemorySettings> settings;
  std::shared_ptr<RecordingEventSink> events;
  std::optional<ModelManager> mm;
  FakeLoader loader;
};

TEST_F(Selection, RefusalsLeaveTheSettingsAlone) {
  make(testing::model_settings("dictation-en-1", true));
  const int writes = settings->writes();
  struct Case {
    const char* id;
    bool busy;
    const char* error;
  };
  const Case cases[] = {
      {"dictation-multi-2", false, "Model not downloaded: dictation-multi-2"},
      {"nope", false, "Model not found: nope"},
      {"dictation-multi-4", true, "Model load already in progress"},
  };
  for (const auto& c : cases) {
    loader.busy = c.busy;
    auto r = select_model(*mm, loader, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(settings->read().selected_model, "dictation-en-1");
    EXPECT_EQ(settings->writes(), writes);
  }
  EXPECT_TRUE(loader.loads.empty());
}

TEST_F(Selection, StoresTheChoiceAndLoads) {
  make(testing::model_settings("", false));
  ASSERT_TRUE(select_model(*mm, loader, "my-custom"));
  EXPECT_EQ(loader.loads, std::vector<std::string>{"my-custom"});
  EXPECT_EQ(settings->read().selected_model, "my-custom");
  EXPECT_TRUE(settings->read().onboarding_completed);
  EXPECT_FALSE(loader.busy);
  EXPECT_EQ(loader.releases, 1);
}

TEST_F(Selection, FailedLoadRollsBack) {
  make(testing::model_settings("", false));
  loader.fail_with = "Failed to load model: out of memory";
  auto r = select_model(*mm, loader, "dictation-en-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to load model: out of memory");
  EXPECT_EQ(settings->read().selected_model, "");
  EXPECT_FALSE(settings->read().onboarding_completed);
  EXPECT_FALSE(loader.busy);
}

TEST_F(Selection, ImmediateUnloadOnlyRecordsTheChoice) {
  make(testing::model_settings("", true, "en", "immediately"));
  ASSERT_TRUE(select_model(*mm, loader, "dictation-multi-4"));
  EXPECT_TRUE(loader.loads.empty());
  auto ev = events->named("model-state-changed");
  ASSERT_EQ(ev.size(), 1u);
  const std::string expected =
      R"j({"event_type":"selection_changed","model_id":"dictation-multi-4","model_name":"Many languages (99)","error":null})j";
  EXPECT_EQ(ev[0].payload.dump(), expected);
  EXPECT_EQ(settings->read().selected_model, "dictation-multi-4");
}

TEST_F(Selection, LanguageRepairPicksTheCoveringPack) {
  PackRules rules;
  rules.pick = [](const std::vector<ModelInfo>& models, const std::string& requested, const std::string& lang) {
    EXPECT_FALSE(models.empty());
    return lang == "de" && requested == "dictation-en-1" ? std::string("dictation-multi-4") : requested;
  };
  make(testing::model_settings("", true, "de"), rules);
  log::ScopedCapture cap;
  ASSERT_TRUE(select_model(*mm, loader, "dictation-en-1"));
  EXPECT_EQ(loader.loads, std::vector<std::string>{"dictation-multi-4"});
  EXPECT_TRUE(cap.contains("language repair: dictation-en-1 \u2192 dictation-multi-4 for de (pick)"));

  EXPECT_EQ(settings->read().selected_model, "dictation-multi-4");
}

}  // namespace
}  // namespace bf::models

namespace bf::models {
namespace {

TEST(SelectionStore, ChoicesAndRollbacksReachTheSettingsStore) {
  testing::DataDir dir;
  dir.put("dictation-en-1.gguf");
  auto store = std::make_shared<settings::SettingsStore>(dir.path());
  settings::AppSettings initial = store->settings_from_store();
  initial.selected_model = "gone";
  initial.model_unload_timeout = settings::ModelUnloadTimeout::min5;
  ASSERT_TRUE(store->write_settings(initial));

  ModelManagerOptions o;
  o.data_dir = dir.path();
  o.settings = std::make_shared<StoreSettingsAccess>(store);
  auto mm = ModelManager::create(std::move(o));
  ASSERT_TRUE(mm);
  EXPECT_EQ(store->settings_from_store().selected_model, "");  // the missing model was cleared

  FakeLoader loader;
  loader.fail_with = "cannot load";
  ASSERT_FALSE(select_model(*mm, loader, "dictation-en-1"));
  EXPECT_EQ(store->settings_from_store().selected_model, "");
  EXPECT_FALSE(store->settings_from_store().onboarding_completed);

  loader.fail_with.reset();
  ASSERT_TRUE(select_model(*mm, loader, "dictation-en-1"));
  auto stored = store->settings_from_store();
  EXPECT_EQ(stored.selected_model, "dictation-en-1");
  EXPECT_TRUE(stored.onboarding_completed);
  EXPECT_EQ(stored.model_unload_timeout, settings::ModelUnloadTimeout::min5);
}

}  // namespace
}  // namespace bf::models
