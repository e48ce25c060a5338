// The dictation-language commands over the embedded pack catalog: which pack a language would
// use, and how changing the language re-picks the pack without loading one that nothing uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/headless_runs/adapters.hpp"
#include "commands/core_fixture.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;
using testing::CoreFixture;

struct PackCore : CoreFixture {
  std::optional<models::ModelManager> mm;
  std::optional<transcription::TranscriptionManager> tm;
  std::unique_ptr<Dispatcher> d;

  PackCore() {
    models::ModelManagerOptions o;
    o.data_dir = dir.path();
    o.settings = std::make_shared<models::StoreSettingsAccess>(store);
    o.events = events;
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
    d = std::make_unique<Dispatcher>(parts, all_arms());
  }
  ~PackCore() {
    d->shutdown();
    tm->shutdown();
  }
  bool supports(const std::string& id, const std::string& lang) {
    auto m = mm->get_model_info(id);
    return m && std::find(m->supported_languages.begin(), m->supported_languages.end(), lang) !=
                    m->supported_languages.end();
  }
  // A pack for English that does not cover German, selected as the current model.
  std::string select_english_pack() {
    std::string other;
    for (const auto& m : mm->get_available_models())
      if (!supports(m.id, "de") && supports(m.id, "en")) other = m.id;
    EXPECT_FALSE(other.empty());
    EXPECT_TRUE(store->update_settings([&](settings::AppSettings& s) { s.selected_model = other; }));
    return other;
  }
  // Puts a pack's file where the registry looks for it.
  void mark_downloaded(const std::string& id) {
    auto p = mm->model_path(id);
    ASSERT_TRUE(p);
    fs::create_directories(p->parent_path());
    if (p->extension().empty()) fs::create_directories(*p);
    else std::ofstream(*p) << "x";
    mm->rescan_models();
    ASSERT_TRUE(mm->get_model_info(id)->is_downloaded);
  }
};

TEST(LanguageCommands, APackStillToDownloadIsNamedAndAnUncoveredLanguageGivesNothing) {
  PackCore c;
  c.select_english_pack();
  auto a = c.d->call("pack_for_language", {{"language", "de"}});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->is_object()) << a->dump();
  const std::string id = (*a)["pack_id"];
  EXPECT_TRUE(c.supports(id, "de")) << id;
  EXPECT_EQ((*a)["installed"], false);
  EXPECT_EQ((*a)["size_mb"], c.mm->get_model_info(id)->size_mb);

  const auto before = c.store->settings_from_store();
  auto none = c.d->call("pack_for_language", {{"language", "tlh"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null()) << none->dump();
  EXPECT_EQ(c.store->settings_from_store(), before);
}

TEST(LanguageCommands, ChangingTheLanguageSwitchesToACoveringPackWithoutLoadingIt) {
  PackCore c;
  c.select_english_pack();
  const std::string de = (*c.d->call("pack_for_language", {{"language", "de"}}))["pack_id"];
  c.mark_downloaded(de);

  ASSERT_TRUE(c.d->call("change_selected_language_setting", {{"language", "de"}}));
  auto s = c.store->settings_from_store();
  EXPECT_EQ(s.selected_language, "de");
  EXPECT_EQ(s.selected_model, de);
  auto ev = c.events->named("model-state-changed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload["event_type"], "selection_changed");
  EXPECT_EQ(ev.back().payload["model_id"], de);
  EXPECT_FALSE(c.tm->is_loading());  // nothing was loaded, so nothing loads now
  EXPECT_FALSE(c.tm->current_model());

  // A language the pack already covers changes nothing and tells nobody.
  c.events->clear();
  ASSERT_TRUE(c.d->call("change_selected_language_setting", {{"language", "de"}}));
  EXPECT_TRUE(c.events->named("model-state-changed").empty());
  EXPECT_EQ(c.store->settings_from_store().selected_model, de);
}

}  // namespace
}  // namespace bf::commands
