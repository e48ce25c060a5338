// The history, usage and storage commands through their JSON entry point, as the pages
// call them: the answers' JSON (key order, nulls), the error texts, the damaged-row path
// and exports that write only where the person chose.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/recording_event_sink.hpp"
#include "history/commands.hpp"
#include "history/local_time.hpp"
#include "history_fixture.hpp"

namespace bf::history {
namespace {

using json = nlohmann::json;
using testing::raw_exec;
using testing::TempDir;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Harness {
  TempDir dir;
  TempDir out;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<settings::SettingsStore> settings = testing::settings_in(dir.path(), 20);
  CommandContext ctx;

  Harness() {
    ctx.history = *HistoryManager::create(
        dir.path(), {.events = events, .settings = settings, .clock = clock, .zone = find_zone("UTC")});
    ctx.settings = settings;
    ctx.clock = clock;
    ctx.zone = find_zone("UTC");
  }
  CommandResult call(std::string_view name, const json& args) {
    auto r = invoke_history_command(name, args, ctx);
    EXPECT_TRUE(r.has_value()) << name << " is not a history command";
    return r ? *r : CommandResult(std::unexpected(std::string("unknown")));
  }
  std::int64_t store(const std::string& file, const std::string& text) {
    clock->set_wall(clock->wall_now() + std::chrono::seconds{60});
    return ctx.history->save_transcription(file, text, false, std::nullopt, std::nullopt)->id;
  }
  fs::path rec(const std::string& name) { return ctx.history->recordings_dir() / name; }
};

TEST(HistoryCommands, ArgumentErrorsUseTheDispatchersWords) {
  Harness h;
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"toggle_history_entry_saved", json::object(),
       "invalid args `id` for command `toggle_history_entry_saved`: command toggle_history_entry_saved missing required "
       "key id"},
      {"get_history_entries", {{"limit", -1}},
       "invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected usize"},
      {"get_history_entries", {{"limit", 1.5}},
       "invalid args `limit` for command `get_history_entries`: invalid type: floating point `1.5`, expected usize"},
      {"delete_history_entry", {{"id", "7"}},
       "invalid args `id` for command `delete_history_entry`: invalid type: string \"7\", expected i64"},
      {"update_history_limit", {{"limit", true}},
       "invalid args `limit` for command `update_history_limit`: invalid type: boolean `true`, expected usize"},
      {"usage_overview", {{"range", "year"}},
       "invalid args `range` for command `usage_overview`: unknown variant `year`, expected one of `today`, `week`, "
       "`month`, `all`"},
      {"resources_storage", json::object(),
       "invalid args `refresh` for command `resources_storage`: command resources_storage missing required key refresh"},
      {"usage_clear", json::object(),
       "state not managed for field `store` on command `usage_clear`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(invoke_history_command("get_settings", json::object(), h.ctx));
  // A missing optional and a null one both mean "not given".
  auto page = h.call("get_history_entries", {{"cursor", nullptr}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->dump(), R"({"entries":[],"has_more":false})");
}

TEST(HistoryCommands, PagesToggleAndDeleteAnswerTheirJson) {
  Harness h;
  auto empty = h.call("get_history_entries", {{"limit", 5}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"entries":[],"has_more":false})");
  const auto a = h.store("a.wav", "first");
  const auto b = h.store("", "second");
  auto page = h.call("get_history_entries", {{"limit", 1}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->dump(),
            R"({"entries":[{"id":2,"file_name":"","timestamp":1767225720,"saved":false,)"
            R"("title":"January  1, 2026 - 12:02AM","transcription_text":"second","post_processed_text":null,)"
            R"("post_process_prompt":null,"post_process_requested":false}],"has_more":true})");
  h.events->clear();
  EXPECT_EQ(h.call("toggle_history_entry_saved", {{"id", a}})->dump(), "null");
  EXPECT_EQ(h.events->named("history-update-payload").back().payload.dump(), R"({"action":"toggled","id":1})");
  auto unknown = h.call("toggle_history_entry_saved", {{"id", 99}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Query returned no rows");
  EXPECT_EQ(h.call("delete_history_entry", {{"id", 99}})->dump(), "null");
  EXPECT_EQ(h.events->named("history-update-payload").back().payload.dump(), R"({"action":"deleted","id":99})");
  EXPECT_TRUE(h.call("delete_history_entry", {{"id", b}}));
}

TEST(HistoryCommands, ADamagedRowDeletesNothingOutsideTheRecordings) {
  Harness h;
  std::ofstream(h.dir.path() / "settings_store.json.bak") << "precious";
  const auto id = h.store("../settings_store.json.bak", "t");
  ASSERT_TRUE(h.call("delete_history_entry", {{"id", id}}));
  EXPECT_EQ(bytes_of(h.dir.path() / "settings_store.json.bak"), "precious");
  EXPECT_EQ(*h.ctx.history->count_entries(), 0u);
  // Exports and retries refuse the damaged name as well.
  const auto again = h.store("../settings_store.json.bak", "t");
  auto exported = h.call("export_history_audio", {{"id", again}, {"destination", (h.out.path() / "x.wav").string()}});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "the recording file is gone: " + h.rec("../settings_store.json.bak").string());
  EXPECT_FALSE(fs::exists(h.out.path() / "x.wav"));
}

TEST(HistoryCommands, AudioPathAcceptsOnlyPlainNames) {
  Harness h;
  for (const char* bad : {"", "/etc/passwd", "a/b.wav", "..", "."}) {
    auto r = h.call("get_audio_file_path", {{"fileName", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
  auto r = h.call("get_audio_file_path", {{"fileName", "never-recorded.wav"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, h.rec("never-recorded.wav").string());
}

TEST(HistoryCommands, ExportsWriteOnlyWhereThePersonChose) {
  Harness h;
  std::ofstream(h.rec("a.wav"), std::ios::binary) << std::string("RIFF\0\0WAVE", 10);
  const auto with = h.store("a.wav", "  spoken text  ");
  const auto without = h.store("", "   ");
  const auto gone = h.store("gone.wav", "x");
  const fs::path dest = h.out.path() / "export.wav";
  const fs::path victim = h.out.path() / "victim.txt";
  std::ofstream(victim) << "not yours";
  fs::create_symlink(victim, h.out.path() / "link.txt");
  fs::create_directory(h.out.path() / "folder");
  // Spellings of the app's own files: history.db, the settings through "..", a linked folder.
  const fs::path data = h.dir.path();
  const std::string db_bytes = bytes_of(data / "history.db");
  if (!fs::exists(data / "settings_store.json")) std::ofstream(data / "settings_store.json") << R"({"settings":{}})";
  const std::string settings_bytes = bytes_of(data / "settings_store.json");
  fs::create_symlink(data, h.out.path() / "data-link");
  const std::string inside = ": the destination is inside the app's own data folder";
  struct Case {
    const char* command;
    std::int64_t id;
    std::string destination;
    std::optional<std::string> error;  // nothing: success
  };
  const std::vector<Case> cases = {
      {"export_history_audio", with, dest.string(), std::nullopt},
      {"export_history_audio", with, dest.string(), std::nullopt},  // replaces its own file
      {"export_history_audio", without, dest.string(),
       "the recording file is gone: " + h.ctx.history->recordings_dir().string()},
      {"export_history_audio", gone, dest.string(), "the recording file is gone: " + h.rec("gone.wav").string()},
      {"export_history_audio", 99, dest.string(), "history entry not found"},
      {"export_history_text", without, (h.out.path() / "none.txt").string(), "this recording has no transcript"},
      {"export_history_text", with, (h.out.path() / "link.txt").string(),
       "could not write " + (h.out.path() / "link.txt").string() + ": the destination is a symbolic link"},
      {"export_history_text", with, (h.out.path() / "folder").string(),
       "could not write " + (h.out.path() / "folder").string() + ": the destination is a folder"},
      {"export_history_text", with, "relative.txt", "could not write relative.txt: the destination must be a full file path"},
      {"export_history_text", with, (h.out.path() / "no/such/dir.txt").string(),
       "could not write " + (h.out.path() / "no/such/dir.txt").string() + ": No such file or directory"},
      {"export_history_text", with, (h.out.path() / "t.txt").string(), std::nullopt},
      {"export_history_text", with, (data / "history.db").string(),
       "could not write " + (data / "history.db").string() + inside},
      {"export_history_audio", with, (data / "recordings" / ".." / "settings_store.json").string(),
       "could not write " + (data / "recordings" / ".." / "settings_store.json").string() + inside},
      {"export_history_text", with, (h.out.path() / "data-link" / "history.db").string(),
       "could not write " + (h.out.path() / "data-link" / "history.db").string() + inside},
      {"export_history_text", with, (data / "new.txt").string(), "could not write " + (data / "new.txt").string() + inside},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, {{"id", c.id}, {"destination", c.destination}});
    if (c.error) {
      ASSERT_FALSE(r) << c.command << " " << c.destination;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << c.command << " " << c.destination << ": " << r.error();
      EXPECT_EQ(r->dump(), "null");
    }
  }
  EXPECT_EQ(bytes_of(dest), std::string("RIFF\0\0WAVE", 10));
  EXPECT_EQ(bytes_of(h.out.path() / "t.txt"), "  spoken text  ");  // exactly as stored
  EXPECT_EQ(bytes_of(victim), "not yours");
  EXPECT_FALSE(fs::exists(h.out.path() / "none.txt"));
  EXPECT_TRUE(fs::is_directory(h.out.path() / "folder"));
  EXPECT_FALSE(fs::exists(h.out.path() / "no"));
  EXPECT_EQ(bytes_of(data / "history.db"), db_bytes);
  EXPECT_EQ(bytes_of(data / "settings_store.json"), settings_bytes);
  EXPECT_FALSE(fs::exists(data / "new.txt"));
}

TEST(HistoryCommands, RetryTranscribesTheRecordingAgain) {
  Harness h;
  // The recording's samples (an "empty" file has none), a transcript of two samples, and a
  // clean-up that only happens when asked for.
  struct Calls final : RetryPorts {
    int transcribed = 0;
    std::optional<bool> cleanup;
    int overrides_cleared = 0;
    std::vector<float> samples = {0.1f, 0.2f};
    Result<std::vector<float>> load_wav(const fs::path& p) override {
      if (!fs::exists(p)) return fail("No such file or directory");
      return bytes_of(p) == "empty" ? std::vector<float>{} : samples;
    }
    void clear_language_override() override { ++overrides_cleared; }
    void start_background_load() override {}
    Result<std::string> transcribe(std::vector<float> s) override {
      ++transcribed;
      return s.size() == 2 ? std::string("new words") : std::string();
    }
    PostProcessed post_process(const std::string&, bool c) override {
      cleanup = c;
      return PostProcessed{c ? std::optional<std::string>("New words.") : std::nullopt,
                           c ? std::optional<std::string>("prompt") : std::nullopt};
    }
  };
  // Without a transcription manager there is nothing to transcribe with.
  auto none = h.call("retry_history_entry_transcription", {{"id", 1}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("`transcriptionManager`"), std::string::npos) << none.error();
  auto retry = std::make_shared<Calls>();
  auto& calls = *retry;
  h.ctx.retry = retry;
  h.settings->update_settings([](settings::AppSettings& s) { s.post_process_enabled = true; });
  std::ofstream(h.rec("a.wav")) << "audio";
  std::ofstream(h.rec("empty.wav")) << "empty";
  const auto plain = h.store("a.wav", "old");
  auto requested = h.ctx.history->save_transcription("a.wav", "old", true, "Old.", "prompt");
  const auto no_file = h.store("  ", "old");
  const auto missing = h.store("missing.wav", "old");
  const auto empty = h.store("empty.wav", "old");

  struct Case {
    std::int64_t id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {99, "History entry 99 not found"},
      {no_file, "This dictation has no recording to transcribe again"},
      {missing, "Failed to load audio: No such file or directory"},
      {empty, "Recording has no audio samples"},
  };
  for (const auto& c : cases) {
    auto r = h.call("retry_history_entry_transcription", {{"id", c.id}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error);
  }
  EXPECT_EQ(calls.transcribed, 0);
  EXPECT_EQ((*h.ctx.history->get_entry_by_id(missing))->transcription_text, "old");

  h.events->clear();
  ASSERT_TRUE(h.call("retry_history_entry_transcription", {{"id", plain}}));
  EXPECT_EQ(calls.cleanup, false);  // not requested: no clean-up whatever the setting says
  auto e = *h.ctx.history->get_entry_by_id(plain);
  EXPECT_EQ(e->transcription_text, "new words");
  EXPECT_EQ(e->post_processed_text, std::nullopt);
  EXPECT_EQ(h.events->named("history-update-payload").back().payload["action"], "updated");

  ASSERT_TRUE(h.call("retry_history_entry_transcription", {{"id", requested->id}}));
  EXPECT_EQ(calls.cleanup, true);
  e = *h.ctx.history->get_entry_by_id(requested->id);
  EXPECT_EQ(e->post_processed_text, "New words.");
  EXPECT_EQ(e->title, requested->title);
  EXPECT_TRUE(e->post_process_requested);
  EXPECT_EQ(calls.overrides_cleared, 2);
}

TEST(HistoryCommands, TheLimitIsCappedAndPrunesAtOnce) {
  Harness h;
  for (int i = 0; i < 3; ++i) {
    std::ofstream(h.rec("r" + std::to_string(i) + ".wav")) << "x";
    h.store("r" + std::to_string(i) + ".wav", "t");
  }
  ASSERT_TRUE(h.call("update_history_limit", {{"limit", 50}}));
  EXPECT_EQ(h.settings->settings_from_store().history_limit, 20u);
  EXPECT_EQ(*h.ctx.history->count_entries(), 3u);
  h.events->clear();
  ASSERT_TRUE(h.call("update_history_limit", {{"limit", 0}}));
  EXPECT_EQ(h.settings->settings_from_store().history_limit, 0u);
  EXPECT_EQ(*h.ctx.history->count_entries(), 0u);
  EXPECT_FALSE(fs::exists(h.rec("r0.wav")));
  EXPECT_TRUE(h.events->events().empty());
}

TEST(UsageCommands, OverviewAndClear) {
  Harness h;
  auto missing = h.call("usage_overview", {{"range", "week"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `store` on command `usage_overview`. You must call `.manage()` before using "
            "this command");
  h.ctx.usage = *UsageStore::open(h.dir.path());
  h.ctx.usage->record({.ts = 1767225600 + 3600, .audio_ms = 6000, .transcribe_ms = 250, .words = 12, .chars = 60,
                       .language = "en"});
  auto o = h.call("usage_overview", {{"range", "today"}});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ((*o)["totals"].dump(), R"({"sessions":1,"audio_ms":6000,"transcribe_ms":250,"words":12,"chars":60})");
  EXPECT_EQ((*o)["speaking_wpm"].dump(), "120.0");
  EXPECT_EQ((*o)["busiest_hour"], 1);
  EXPECT_EQ((*o)["languages"].dump(), R"([{"code":"en","words":12,"share":1.0}])");
  EXPECT_EQ((*o)["first_event"], 1767225600 + 3600);
  EXPECT_EQ(h.call("usage_clear", json::object())->dump(), "null");
  EXPECT_EQ((*h.call("usage_overview", {{"range", "all"}}))["days_in_range"], 0);
}

}  // namespace
}  // namespace bf::history
