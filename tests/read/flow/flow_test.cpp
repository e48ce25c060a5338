// The read-aloud flow on the virtual speaker: speaking texts, the listener's events, player
// visibility and error logging, the shortcut actions, region read and voice changes that keep
// the place in the text.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "read/flow/read_fixture.hpp"

namespace bf::read {
namespace {

using testing::ReadRig;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

TEST(ReadAloudState, CreationTakesTheSavedSpeedVolumeAndDevice) {
  struct Case {
    float speed, volume, engine_speed, engine_volume;
  } cases[] = {{2.5f, 1.4f, 2.0f, 1.0f}, {0.2f, -1.0f, 0.5f, 0.0f}, {1.234f, 0.5f, 1.23f, 0.5f}};
  for (const auto& c : cases) {
    ReadRig rig(false, {"v1"}, [&](settings::AppSettings& s) {
      s.read_speed = c.speed;
      s.read_volume = c.volume;
      s.selected_output_device = "Gone USB";
    });
    ReadStateDeps deps;
    deps.settings = rig.store;
    deps.audio_host = rig.host;
    deps.ports.player = std::make_shared<testing::FakePlayer>();  // tells no one: it outlives the rig
    auto st = create_read_aloud_state(std::move(deps)).value();
    EXPECT_FLOAT_EQ(st->engine->speed(), c.engine_speed);
    EXPECT_FLOAT_EQ(st->engine->volume(), c.engine_volume);
    std::lock_guard g(st->output_device->mu);
    EXPECT_EQ(st->output_device->name, "Gone USB");
  }
  // Without its player window read aloud is not made, and says what is missing.
  ReadStateDeps bare;
  bare.ports.selection = std::make_shared<testing::FakeSelection>();
  auto none = create_read_aloud_state(std::move(bare));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "read aloud has no player window");
}

// A core without any audio host still reads: the output error arrives with the events.
TEST(ReadAloudState, WithoutAnAudioHostReadingReportsNoOutputDevice) {
  ReadRig rig(false, {"v1"});
  ReadStateDeps deps;
  deps.settings = rig.store;
  deps.events = rig.sink;
  deps.ports.player = std::make_shared<testing::FakePlayer>();  // tells no one: it outlives the rig
  auto st = create_read_aloud_state(std::move(deps)).value();
  start_read_aloud(st, false);
  ASSERT_TRUE(speak_text(st, "Hello there."));
  auto e = rig.wait_state([](const ojson& e) { return e["error_code"] == "read_no_output_device"; });
  EXPECT_EQ(e["playing"], false);
}

TEST(ReadFlow, StateEventFromSnapshot) {
  ReadSnapshot s;
  auto e = state_event_from_snapshot(s);
  EXPECT_EQ(e.total, 0u);
  EXPECT_EQ(e.index, -1);
  EXPECT_FALSE(e.sentence);
  EXPECT_FALSE(e.voice);
  EXPECT_EQ(e.audio_stop_ms, -1.0);
  s.sentences = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"One.", "Two."});
  s.index = 1;
  s.error = std::make_pair(std::string("read_inference"), std::string("boom"));
  s.sentence_ms = 5'000'000'000ull;
  s.position_ms = 12;
  s.resume_pos_ms = 4'294'967'296ull;
  e = state_event_from_snapshot(s);
  EXPECT_EQ(e.total, 2u);
  EXPECT_EQ(e.sentence, "Two.");
  EXPECT_EQ(e.error_code, "read_inference");
  EXPECT_EQ(e.error_detail, "boom");
  EXPECT_EQ(e.sentence_ms, 4'294'967'295u);
  EXPECT_EQ(e.resume_pos_ms, 4'294'967'295u);
  EXPECT_EQ(e.position_ms, 12u);
  s.index = 2;
  EXPECT_FALSE(state_event_from_snapshot(s).sentence);
}

TEST(ReadFlow, SpeakTextStartsAtTheFirstSentenceAndReplacesTheReading) {
  ReadRig rig(false, {"v1"});
  // No voice yet: the saved one (empty: the automatic choice) is loaded first.
  auto r = speak_text(rig.st, "First one. Second one. Third one.");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, ReadOutcome::Kind::Speaking);
  EXPECT_EQ(rig.st->engine->voice_id(), "system:auto");
  rig.wait_playing(0);
  EXPECT_GE(rig.count_player("show"), 1u);

  const std::size_t mark = rig.sink->size();
  ASSERT_TRUE(speak_text(rig.st, "New text. With two."));
  auto first = rig.wait_state([](const ojson&) { return true; }, mark);
  EXPECT_EQ(first["playing"], true);
  // The new reading's first state: before its first sentence, or at it where its worker's state
  // came first (the older one is then dropped).
  EXPECT_LE(first["index"].get<int>(), 0);
  EXPECT_EQ(first["total"], 2);
  EXPECT_TRUE(first["error_code"].is_null());
  auto next = rig.wait_playing(0, mark);
  EXPECT_EQ(next["sentence"], "New text.");

  // Nothing to read leaves the reading alone.
  const auto before = rig.sink->size();
  EXPECT_EQ(speak_text(rig.st, " \n\t ")->kind, ReadOutcome::Kind::Empty);
  EXPECT_EQ(rig.sink->size(), before);
  EXPECT_EQ(rig.st->engine->status().index, 0);
  EXPECT_EQ(speak_text(nullptr, "text").error(), "read-aloud is not initialised");
}

TEST(ReadFlow, CodeOnlyMarkdownReadsTheOmittedNotice) {
  ReadRig rig(false, {"v1"});
  ASSERT_TRUE(speak_text(rig.st, "```\nint x = 1;\n```"));
  auto e = rig.wait_playing(0);
  EXPECT_EQ(e["sentence"], "(code block omitted)");
}

TEST(ReadFlow, WithoutAnyVoiceTheLoadErrorIsTheAnswerAndNothingStarts) {
  ReadRig rig(false, {});
  auto r = speak_text(rig.st, "Hello there.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read_no_voice (no voice is installed or selected)");
  EXPECT_EQ(rig.st->engine->status().index, -1);
  EXPECT_FALSE(rig.st->engine->status().playing);
}

TEST(ReadFlow, EachEngineErrorIsLoggedAndFlashedOnce) {
  ReadRig rig(false, {"v1"});
  ReadSnapshot err;
  err.error = std::make_pair(std::string("read_output_failed"), std::string("audio output failed: gone"));
  log::ScopedCapture logs;
  on_read_state(*rig.st, err);
  on_read_state(*rig.st, err);
  auto count = [&] {
    std::size_t n = 0;
    for (auto& rec : logs.records()) n += rec.message.starts_with("read: engine error read_output_failed: ");
    return n;
  };
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(rig.count_player("flash 7"), 1u);
  on_read_state(*rig.st, ReadSnapshot{});  // a new text clears it
  on_read_state(*rig.st, err);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(rig.count_player("flash 7"), 2u);
  EXPECT_EQ(rig.sink->count("read-state-event"), 4u);
}

TEST(ReadFlow, PlayerVisibilityFollowsTheSettings) {
  struct Case {
    bool show_bar;
    settings::ReadBarMode mode;
    std::size_t shows, hides_later;
  } cases[] = {{true, settings::ReadBarMode::auto_, 1, 1},
               {true, settings::ReadBarMode::always, 1, 0},
               {false, settings::ReadBarMode::auto_, 0, 0}};
  for (const auto& c : cases) {
    ReadRig rig(false, {"v1"}, [&](settings::AppSettings& s) {
      s.read_show_bar = c.show_bar;
      s.read_bar_mode = c.mode;
    });
    ReadSnapshot playing;
    playing.playing = true;
    on_read_state(*rig.st, playing);
    on_read_state(*rig.st, ReadSnapshot{});
    EXPECT_EQ(rig.count_player("show"), c.shows);
    EXPECT_EQ(rig.count_player("hide_later 10"), c.hides_later);
  }
}

TEST(ReadFlow, ShortcutActions) {
  ReadRig rig(false, {"v1"});
  // Nothing selected: a notice, a flash, and the reading goes on.
  ASSERT_TRUE(speak_text(rig.st, "Keep reading. This."));
  rig.wait_playing(0);
  rig.selection->answer = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>("   ");
  };
  {
    log::ScopedCapture logs;
    run_read_action(rig.st, ReadAction::Speak);
    EXPECT_TRUE(logs.contains("read: nothing selected"));
  }
  EXPECT_EQ(rig.sink->count("read-selection-empty"), 1u);
  EXPECT_EQ(rig.count_player("flash 5"), 1u);
  EXPECT_EQ(rig.st->engine->status().index, 0);

  rig.selection->answer = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected(std::string("no keystroke synthesiser"));
  };
  {
    log::ScopedCapture logs;
    run_read_action(rig.st, ReadAction::Speak);
    EXPECT_TRUE(logs.contains("read: speak selection: no keystroke synthesiser"));
  }
  rig.selection->answer = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::optional<std::string>("Selected words. Here.");
  };
  const auto mark = rig.sink->size();
  run_read_action(rig.st, ReadAction::Speak);
  EXPECT_EQ(rig.wait_playing(0, mark)["sentence"], "Selected words.");
  run_read_action(rig.st, ReadAction::Next);
  rig.wait_playing(1, mark);
  run_read_action(rig.st, ReadAction::Toggle);
  EXPECT_TRUE(rig.st->engine->status().paused);
  run_read_action(rig.st, ReadAction::Stop);
  EXPECT_EQ(rig.st->engine->status().index, -1);

  // Before read aloud exists: next and previous warn, the others do nothing.
  log::ScopedCapture logs;
  for (auto a : {ReadAction::Toggle, ReadAction::Stop, ReadAction::Speak, ReadAction::Region}) run_read_action(nullptr, a);
  EXPECT_FALSE(logs.contains("read: engine not initialised"));
  run_read_action(nullptr, ReadAction::Prev);
  EXPECT_TRUE(logs.contains("read: engine not initialised"));
}

TEST(ReadFlow, TheStartUpThreadLoadsTheSavedVoice) {
  ReadRig rig(false, {"v1", "v2"}, [](settings::AppSettings& s) { s.read_voice = "system:v2"; });
  log::ScopedCapture logs;
  start_read_aloud(rig.st, true);
  rig.st->join_threads();
  EXPECT_EQ(rig.st->engine->voice_id(), "system:v2");
  ReadRig none(false, {});
  start_read_aloud(none.st, true);
  none.st->join_threads();
  EXPECT_TRUE(logs.contains("read: no voice loaded at startup: read_no_voice (no voice is installed or selected)"));
}

TEST(ReadFlow, RegionReadIsUnavailableHere) {
  ReadRig rig(false, {"v1"});
  begin_region_read(rig.st);
  begin_region_read(rig.st);
  EXPECT_EQ(rig.sink->count("read-region-unavailable"), 2u);
  EXPECT_EQ(rig.count_player("flash 5"), 2u);
  const auto events = rig.sink->size();
  region_selected(rig.st, 1, 2, 3, 4);
  EXPECT_EQ(rig.region->hides, 1);
  EXPECT_EQ(rig.sink->size(), events);
  rig.st->ports.region = nullptr;  // no picker window
  begin_region_read(rig.st);
  region_selected(rig.st, 1, 2, 3, 4);
  EXPECT_EQ(rig.sink->count("read-region-unavailable"), 3u);
  EXPECT_EQ(rig.count_player("flash 5"), 3u);
}

// A voice change keeps the place: a playing sentence starts again with the new voice, a
// paused one stays paused and its kept audio (of the old voice) is dropped.
TEST(ReadFlow, AVoiceChangeKeepsThePlaceInTheText) {
  ReadRig rig(false, {"v1", "v2"});
  ASSERT_TRUE(load_voice(rig.st, "system:v1"));
  ASSERT_TRUE(speak_text(rig.st, "Alpha one. Beta two. Gamma three."));
  rig.wait_playing(0);
  ASSERT_EQ(rig.st->engine->skip(1).kind, ReadOutcome::Kind::At);
  rig.wait_playing(1);
  auto mark = rig.sink->size();
  ASSERT_TRUE(load_voice(rig.st, "system:v2"));
  auto e = rig.wait_playing(1, mark);
  EXPECT_EQ(e["voice"], "system:v2");
  auto reqs = rig.speech->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().identifier, "v2");
  EXPECT_EQ(reqs.back().text, "Beta two.");

  ASSERT_EQ(rig.st->engine->pause().kind, ReadOutcome::Kind::Paused);
  {
    auto l = rig.st->engine->lock();
    ASSERT_TRUE(rig.st->engine->state(l).paused_audio);
  }
  ASSERT_TRUE(load_voice(rig.st, "system:v1"));
  auto s = rig.st->engine->status();
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.resume_pos_ms, 0u);
  auto l = rig.st->engine->lock();
  EXPECT_FALSE(rig.st->engine->state(l).paused_audio);
}

}  // namespace
}  // namespace bf::read
