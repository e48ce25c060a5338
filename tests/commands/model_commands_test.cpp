// The model commands over a registry with one catalog pack served by the loopback hub, and a
// transcription manager: downloads, their refusal and cancellation by deletion, selection
// errors and the load status.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/headless_runs/adapters.hpp"
#include "commands/core_fixture.hpp"
#include "commands/hub_catalog.hpp"
#include "managers/models/hub_server.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;

using models::testing::HubServer;
using testing::CoreFixture;
using testing::kPackId;

struct ModelCore : CoreFixture {
  std::string body = testing::pack_body(300000);
  HubServer hub{body};
  std::optional<models::ModelManager> mm;
  std::optional<transcription::TranscriptionManager> tm;

  ModelCore() {
    auto cat = models::Catalog::parse(testing::catalog_document(body, dir.path() / "scratch"));
    EXPECT_TRUE(cat);
    models::ModelManagerOptions o;
    o.data_dir = dir.path();
    o.settings = std::make_shared<models::StoreSettingsAccess>(store);
    o.events = events;
    o.catalog = *cat;
    o.hub_base_url = hub.base_url();
    o.rules = headless::pack_rules();
    auto made = models::ModelManager::create(std::move(o));
    EXPECT_TRUE(made);
    mm = *made;
    transcription::ManagerOptions to;
    to.settings = std::make_shared<headless::StoreSettingsPort>(store);
    to.registry = std::make_shared<headless::ModelManagerRegistry>(*mm);
    to.events = events;
    to.start_idle_watcher = false;
    tm = transcription::TranscriptionManager::create(std::move(to));
    parts.models = std::make_shared<models::ModelManager>(*mm);
    parts.transcription = std::make_shared<transcription::TranscriptionManager>(*tm);
  }
  ~ModelCore() {
    hub.release();
    tm->shutdown();
  }
  fs::path pack() const { return mm->models_dir() / (std::string(kPackId) + ".gguf"); }
  fs::path partial() const { return mm->models_dir() / (std::string(kPackId) + ".gguf.partial"); }
};

TEST(ModelCommands, LookupsAndLoadStatusWithNothingLoaded) {
  ModelCore core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_TRUE(d.call("get_model_info", {{"modelId", "nope"}}).value().is_null());
  auto info = d.call("get_model_info", {{"modelId", kPackId}}).value();
  EXPECT_EQ(info["id"], kPackId);
  EXPECT_EQ(info["is_downloaded"], false);
  EXPECT_EQ(info.size(), 25u);
  EXPECT_TRUE(d.call("get_available_models", ojson::object()).value().is_array());
  EXPECT_EQ(d.call("get_current_model", ojson::object()).value(), "");
  EXPECT_TRUE(d.call("get_transcription_model_status", ojson::object()).value().is_null());
  EXPECT_EQ(d.call("is_model_loading", ojson::object()).value(), true);
  EXPECT_EQ(d.call("get_model_load_status", ojson::object()).value().dump(),
            R"({"is_loaded":false,"current_model":null})");
  EXPECT_TRUE(d.call("unload_model_manually", ojson::object()).value().is_null());
  auto states = core.events->named("model-state-changed");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().payload["event_type"], "unloaded");
  EXPECT_EQ(d.call("set_active_model", {{"modelId", kPackId}}).error(), "Model not downloaded: dictation-en-1");
  EXPECT_EQ(d.call("set_active_model", {{"modelId", "nope"}}).error(), "Model not found: nope");
  EXPECT_TRUE(d.call("rescan_local_models", ojson::object()).value().is_null());
}

TEST(ModelCommands, DownloadThenDeleteAndDeleteOfNothing) {
  ModelCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("download_model", {{"modelId", kPackId}}).has_value());
  EXPECT_TRUE(fs::exists(core.pack()));
  EXPECT_EQ(core.events->named("model-download-complete").size(), 1u);
  ASSERT_TRUE(d.call("delete_model", {{"modelId", kPackId}}).has_value());
  EXPECT_FALSE(fs::exists(core.pack()));
  EXPECT_EQ(core.events->named("model-deleted").size(), 1u);
  EXPECT_EQ(d.call("get_model_info", {{"modelId", kPackId}}).value()["is_downloaded"], false);
  EXPECT_EQ(d.call("delete_model", {{"modelId", kPackId}}).error(), "No model files found to delete");
  EXPECT_EQ(core.events->named("model-deleted").size(), 1u);
}

// An unknown id changes nothing, also when the selection names a model.
TEST(ModelCommands, DeletingAnUnknownIdKeepsTheSelection) {
  ModelCore core;
  auto s = core.store->settings_from_store();
  s.selected_model = "nope";
  ASSERT_TRUE(core.store->write_settings(s));
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("delete_model", {{"modelId", "nope"}}).error(), "Model not found: nope");
  EXPECT_EQ(core.store->settings_from_store().selected_model, "nope");
  EXPECT_TRUE(core.events->named("model-state-changed").empty());
}

// A second download of a running one is refused; deleting the model cancels the running
// download first, so nothing writes the pack again afterwards.
TEST(ModelCommands, DeleteCancelsARunningDownloadAndASecondDownloadIsRefused) {
  ModelCore core;
  core.hub.set_mode(HubServer::Mode::stall);
  core.hub.set_stall_after(4096);
  auto s = core.store->settings_from_store();
  s.selected_model = std::string(kPackId);
  ASSERT_TRUE(core.store->write_settings(s));
  Dispatcher d(core.parts, all_arms());
  auto first = std::async(std::launch::async, [&] { return d.call("download_model", {{"modelId", kPackId}}); });
  // The first transfer is under way once its partial file holds the stalled prefix.
  std::error_code ec;
  for (int i = 0; i < 30000 && !(fs::exists(core.partial(), ec) && fs::file_size(core.partial(), ec) == 4096); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(fs::file_size(core.partial(), ec), 4096u);
  EXPECT_EQ(d.call("download_model", {{"modelId", kPackId}}).error(), "A download of dictation-en-1 is already running");
  auto del = d.call("delete_model", {{"modelId", kPackId}});
  ASSERT_TRUE(del.has_value()) << del.error();
  EXPECT_TRUE(first.get().has_value());  // a cancelled download answers null
  EXPECT_FALSE(fs::exists(core.partial()));
  EXPECT_FALSE(fs::exists(core.pack()));
  EXPECT_FALSE(core.mm->is_download_active(kPackId));
  EXPECT_EQ(core.store->settings_from_store().selected_model, "");
  EXPECT_EQ(core.events->named("model-download-cancelled").size(), 1u);
  EXPECT_EQ(core.events->named("model-deleted").size(), 1u);
  EXPECT_TRUE(core.events->named("model-download-failed").empty());
}

}  // namespace
}  // namespace bf::commands
