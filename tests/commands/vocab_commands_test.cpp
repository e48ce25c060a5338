// The learned-fix and custom-word commands through the dispatcher, on a learned-fix state
// in a temporary data folder and HOME.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "commands/core_fixture.hpp"
#include "commands/vocab_ports.hpp"
#include "history/commands.hpp"
#include "text/keep.hpp"

namespace bf::commands {
namespace {

namespace fs = std::filesystem;
using testing::CoreFixture;
namespace vocab = text::vocab;

// The local engine refuses its key; the on-device model is there.
struct FakeLanguageModels final : LanguageModelPorts {
  bool local_engine = true;
  int key_requests = 0;
  bool has_local_engine() override { return local_engine; }
  std::expected<std::string, std::string> local_key() override {
    ++key_requests;
    return std::unexpected("the local engine is not installed");
  }
  bool on_device_available() override { return true; }
};

struct VocabCore : CoreFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<vocab::VocabState> fixes;
  std::shared_ptr<history::CommandContext> ctx = std::make_shared<history::CommandContext>();
  std::optional<std::string> home;
  VocabCore() {
    if (const char* h = std::getenv("HOME")) home = h;
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fixes = vocab::init(dir.path(), text::keep::keep_dir(std::nullopt), clock, text::keep::make_sync(clock));
    parts.vocab = fixes;
    auto hm = history::HistoryManager::create(Result<fs::path>(dir.path()), {events, store});
    EXPECT_TRUE(hm.has_value());
    ctx->history = *hm;
    parts.history = ctx;
  }
  ~VocabCore() {
    if (home) ::setenv("HOME", home->c_str(), 1);
  }
  fs::path keep() const { return *text::keep::keep_dir(std::nullopt); }
};

TEST(VocabCommands, AddListAndRemoveFixes) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("learned_fixes_list", ojson::object())->dump(), "[]");
  EXPECT_EQ(d.call("learned_fix_add", {{"heard", "jay son"}, {"meant", "jay son"}})->dump(), "null");
  EXPECT_TRUE(core.events->named("learned-fixes-changed").empty());

  auto added = d.call("learned_fix_add", {{"heard", "jay son"}, {"meant", "JSON"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->dump(),
            R"({"heard":"jay son","meant":"JSON","source":"manual","learned_at":1767225600,"auto":false})");
  core.clock->set_wall(core.clock->wall_now() + std::chrono::seconds(5));
  ASSERT_TRUE(d.call("learned_fix_add", {{"heard", "jay son"}, {"meant", "JSON"}}));
  ASSERT_TRUE(d.call("learned_fix_add", {{"heard", "clot code"}, {"meant", "Claude Code"}}));
  auto list = *d.call("learned_fixes_list", ojson::object());
  ASSERT_EQ(list.size(), 2u);  // one fix per heard phrase, newest first, equal times in list order
  EXPECT_EQ(list[0]["heard"], "jay son");
  EXPECT_EQ(list[0]["learned_at"], 1767225605);
  EXPECT_EQ(list[1]["heard"], "clot code");
  EXPECT_EQ(core.events->named("learned-fixes-changed").size(), 3u);
  // The kept copy follows every change.
  auto kept = text::keep::read_kept_fixes(core.keep() / text::keep::kFixesFile, *core.clock);
  ASSERT_TRUE(kept.list);
  EXPECT_EQ(kept.list->size(), 2u);

  EXPECT_EQ(*d.call("learned_fix_remove", {{"heard", "JAY  SON"}}), true);
  EXPECT_EQ(*d.call("learned_fix_remove", {{"heard", "nothing"}}), false);
  EXPECT_EQ(d.call("learned_fixes_list", ojson::object())->size(), 1u);
  EXPECT_EQ(vocab::load_file(core.dir.path() / vocab::kFileName, *core.clock).fixes.size(), 1u);
}

TEST(VocabCommands, RemovingAnAutomaticFixRetiresItOnce) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(core.fixes->update([](vocab::VocabState::Lists& l) {
    l.fixes.push_back({"their", "there", vocab::FixSource::edit, 1, true});
    l.fixes.push_back({"their", "there", vocab::FixSource::edit, 2, true});
    return true;
  }));
  EXPECT_EQ(*d.call("learned_fix_remove", {{"heard", "their"}}), true);
  auto lists = core.fixes->lists();
  EXPECT_TRUE(lists.fixes.empty());
  EXPECT_EQ(lists.retired, (std::vector<vocab::RetiredFix>{{"their", "there"}}));
}

TEST(VocabCommands, AReadOnlyRunSaysTheChangeIsNotSaved) {
  VocabCore core;
  ASSERT_TRUE(write_file_atomic(core.dir.path() / vocab::kFileName, R"({"version": 2, "fixes": []})"));
  core.parts = CommandParts{};
  core.parts.vocab = vocab::init(core.dir.path(), std::nullopt, core.clock);
  core.parts.app = core.app;
  Dispatcher d(core.parts, all_arms());
  auto r = d.call("learned_fix_add", {{"heard", "jay son"}, {"meant", "JSON"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the change is not saved"), std::string::npos) << r.error();

  Dispatcher none(CommandParts{}, all_arms());
  EXPECT_EQ(none.call("learned_fixes_list", ojson::object()).error(), "learned fixes are not initialised");
}

TEST(VocabCommands, HistoryCorrectionLearnsTheChangedWordsAndStoresTheText) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  auto& hm = *core.ctx->history;
  ASSERT_TRUE(hm.save_transcription("a.wav", "i went to new york today", false, std::string("I went to New York today."),
                                    std::string("prompt")));
  auto id = (*hm.get_latest_entry())->id;
  auto learned = d.call("history_fix_text", {{"id", id}, {"text", "  i went to New York today  "}});
  ASSERT_TRUE(learned) << learned.error();
  ASSERT_EQ(learned->size(), 1u);
  EXPECT_EQ((*learned)[0]["heard"], "new york");
  EXPECT_EQ((*learned)[0]["meant"], "New York");
  EXPECT_EQ((*learned)[0]["source"], "edit");
  auto entry = *hm.get_entry_by_id(id);
  EXPECT_EQ(entry->transcription_text, "i went to New York today");
  EXPECT_EQ(entry->post_processed_text, "I went to New York today.");

  EXPECT_EQ(d.call("history_fix_text", {{"id", id}, {"text", "   "}}).error(), "the corrected text is empty");
  EXPECT_EQ(d.call("history_fix_text", {{"id", 999}, {"text", "x"}}).error(), "history entry 999 not found");
  auto added_only = d.call("history_fix_text", {{"id", id}, {"text", "i went to New York today and back"}});
  EXPECT_EQ(added_only->dump(), "[]");
}

TEST(VocabCommands, CustomWordsAreStoredAndKept) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("update_custom_words", {{"words", {"Kubernetes", "Brook Fen"}}}));
  EXPECT_EQ(core.store->settings_from_store().custom_words, (std::vector<std::string>{"Kubernetes", "Brook Fen"}));
  auto kept = text::keep::read_words(core.keep() / text::keep::kWordsFile, *core.clock);
  EXPECT_EQ(kept.list, (std::vector<std::string>{"Kubernetes", "Brook Fen"}));
  ASSERT_TRUE(d.call("update_custom_words", {{"words", ojson::array()}}));
  EXPECT_EQ(text::keep::read_words(core.keep() / text::keep::kWordsFile, *core.clock).list, std::vector<std::string>{});
  EXPECT_EQ(d.call("update_custom_words", {{"words", {"ok", "  "}}}).error(), "Custom words must not be empty");
  EXPECT_TRUE(core.store->settings_from_store().custom_words.empty());
}

TEST(VocabCommands, RemoveAllKeepsTheRetiredPairsAndGivesTheCounts) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("learned_fix_add", {{"heard", "jay son"}, {"meant", "JSON"}}));
  ASSERT_TRUE(core.fixes->update([](vocab::VocabState::Lists& l) {
    l.retired.push_back({"a", "b"});
    return true;
  }));
  ASSERT_TRUE(d.call("update_custom_words", {{"words", {"w1", "w2"}}}));
  auto r = remove_all_kept(core.fixes.get(), *core.store, core.keep(), core.dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::make_pair(std::size_t{1}, std::size_t{2}));
  auto file = vocab::load_file(core.dir.path() / vocab::kFileName, *core.clock);
  EXPECT_TRUE(file.fixes.empty());
  EXPECT_EQ(file.retired.size(), 1u);
  EXPECT_TRUE(core.store->settings_from_store().custom_words.empty());
  EXPECT_FALSE(fs::exists(core.keep() / text::keep::kFixesFile));
  EXPECT_FALSE(fs::exists(core.keep() / text::keep::kWordsFile));
}

TEST(VocabCommands, ModelListAndOnDeviceProbe) {
  VocabCore core;
  Dispatcher d(core.parts, all_arms());
  EXPECT_EQ(d.call("check_apple_intelligence_available", ojson::object())->dump(), "false");
  EXPECT_EQ(d.call("fetch_post_process_models", {{"providerId", "apple_intelligence"}})->dump(), R"(["Apple Intelligence"])");
  EXPECT_EQ(d.call("fetch_post_process_models", {{"providerId", "x"}}).error(), "Provider 'x' not found");
  auto ports = std::make_shared<FakeLanguageModels>();
  core.parts.language_models = ports;
  Dispatcher with_ports(core.parts, all_arms());
  EXPECT_EQ(with_ports.call("fetch_post_process_models", {{"providerId", "brookfen_local"}}).error(),
            "the local engine is not installed");
  EXPECT_EQ(with_ports.call("check_apple_intelligence_available", ojson::object())->dump(), "true");
  // A build without the local engine asks for the provider's key as for any other.
  ports->local_engine = false;
  auto keyless = with_ports.call("fetch_post_process_models", {{"providerId", "brookfen_local"}});
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().find("API key is required for"), std::string::npos) << keyless.error();
  EXPECT_EQ(ports->key_requests, 1);
}

}  // namespace
}  // namespace bf::commands
