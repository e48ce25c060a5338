// One dictation end to end on the virtual shell, the virtual microphone and the tiny parakeet
// model: the windowed start wires the flow, a shortcut press and release (or two toggles)
// frame a WAV fed as the microphone, and the model's text reaches the delivery, the history
// keeps it with its recording, and the overlay went recording, transcribing, hidden.
#include <sqlite3.h>

#include <condition_variable>

#include "app/commands_wiring.hpp"
#include "app/core/post_process_wiring.hpp"
#include "audio/journal.hpp"
#include "dictation/fake_translator.hpp"
#include "dictation/actions.hpp"
#include "dictation_rig.hpp"
#include "fixtures/chat_server.hpp"
#include "fixtures/dictation_ports.hpp"
#include "fixtures/file_size_limit.hpp"

namespace {

using bf::test::DictationE2E;
using bf::test::tiny;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(DictationE2E, PushToTalkDeliversTheModelsTextAndKeepsItInTheHistory) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  const std::string text = delivered()[0];
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(desktop->app(0).field, text);
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  // The field holds the transcript (and the trailing space the delivery adds by default).
  EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), (*entry)->transcription_text);
  auto wav = core->history->recording_path((*entry)->file_name);
  ASSERT_TRUE(wav);
  auto kept = bf::platform::audio::read_wav_file(*wav);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->samples.size() + 480, tiny().pcm16.size());  // the whole clip, give or take a frame
  ASSERT_TRUE(pump_until([&] {
    auto s = overlay_states();
    return !s.empty() && s.back() == "hidden";
  }));
  auto states = overlay_states();
  EXPECT_EQ(states, (std::vector<std::string>{"recording", "transcribing", "hidden"}));
}

// A streaming native model: the recording feeds the live preview, the overlay shows the
// streaming state and the stream's text, and the finalized stream's text is what is delivered.
TEST_F(DictationE2E, AStreamingMoonshineModelDeliversTheLivePreviewText) {
  settings([](auto& s) {
    s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
    s.selected_model = "tiny-moonshine-streaming";
  });
  ASSERT_TRUE(core->transcription->load_model("tiny-moonshine-streaming"));
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording() && core->transcription->streaming(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  const std::string text = delivered()[0];
  EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), "the quick brown fox jumps over a lazy dog");
  // The overlay shows the committed text and the tentative rest together; a clip fed faster
  // than real time can reach the engine as one feed, whose text is still all tentative.
  bool previewed = false;
  for (const auto& e : shell->emitted())
    if (e.name == "stream-text-event" &&
        (e.payload.value("committed", std::string()) + e.payload.value("tentative", std::string())).find("the quick") == 0)
      previewed = true;
  EXPECT_TRUE(previewed);
  EXPECT_TRUE(capture.contains("Live preview finalized"));
  EXPECT_FALSE(capture.contains("falling back to batch"));
  auto states = overlay_states();
  EXPECT_NE(std::find(states.begin(), states.end(), "streaming"), states.end());
}

TEST_F(DictationE2E, ToggleModeAndASecondPressWhileTranscribingStartsTheNextDictation) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::toggle; });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(true);  // stops
  key(true);  // while transcribing: remembered, started when the first one is done
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1 && recording(); }));
  speak();
  key(true);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 2; }));
  EXPECT_FALSE(delivered()[1].empty());
  EXPECT_EQ(core->history->count_entries().value_or(0), 2u);
}

// Finish-and-send asks its own dictation for the submit key. A first dictation ended that way
// that delivers nothing (no speech) leaves nothing behind for the next one, pressed while the
// first was still being processed: the second is delivered without a submit.
TEST_F(DictationE2E, FinishAndSendBelongsToItsDictationNotTheNextOne) {
  settings([](auto& s) {
    s.shortcut_activation = bf::settings::ShortcutActivation::toggle;
    s.auto_submit = false;
  });
  auto submits = [&] {
    int n = 0;
    for (const auto& e : desktop->journal())
      if (e.kind == bf::platform::desktop::VirtualDesktop::Entry::Kind::submit) ++n;
    return n;
  };
  // The first dictation's text pass is held until the second has been asked for.
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  std::atomic<int> passes{0};
  auto inner = core->dictation->ports->post_processor();
  bf::dictation::testing::replace_post_processor(*core->dictation, [open, &passes, inner](const bf::dictation::PostProcessRequest& r) {
    if (passes++ == 0) open.wait();
    return inner->post_process(r);
  });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  core->dictation->coordinator->send(bf::dictation::FinishAndSend{});
  ASSERT_TRUE(pump_until([&] { return !recording(); }));
  key(true);  // while the first is processed: remembered, started when it is done
  gate->set_value();
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  EXPECT_EQ(pasted_count(), 0u);
  speak();
  key(true);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  ASSERT_TRUE(pump_until([&] { return !recording() && core->history->count_entries().value_or(0) >= 1; }));
  EXPECT_EQ(submits(), 0);

  // Its own finish-and-send is kept: the third dictation is delivered and submitted.
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  core->dictation->coordinator->send(bf::dictation::FinishAndSend{});
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 2 && submits() == 1; }));
}

TEST_F(DictationE2E, CancelDuringRecordingAndDuringTranscriptionDeliversNothing) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::toggle; });
  bf::log::ScopedCapture logs;
  // The text pass after the engine waits until the test lets it go, so the cancel below
  // lands while the dictation is being processed.
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  std::atomic<bool> entered{false};
  bf::dictation::testing::replace_post_processor(*core->dictation, [open, &entered](const bf::dictation::PostProcessRequest& r) {
    entered = true;
    open.wait();
    return bf::dictation::PostProcessOutcome{r.transcription, "en", std::nullopt, std::nullopt, false};
  });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  bf::dictation::cancel_current_operation(core->dictation);
  EXPECT_FALSE(recording());
  key(true);  // the next press starts at once
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(true);
  ASSERT_TRUE(pump_until([&] { return entered.load(); }));  // transcribed, now being processed
  bf::dictation::cancel_current_operation(core->dictation);
  ASSERT_TRUE(pump_until([&] { return logs.contains("Transcription operation cancelled during output handling"); }));
  gate->set_value();
  // Idle again: the next press starts a recording.
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  bf::dictation::cancel_current_operation(core->dictation);
  EXPECT_EQ(pasted_count(), 0u);
  EXPECT_EQ(core->history->count_entries().value_or(1), 0u);
  EXPECT_TRUE(shell->emitted_named("transcription-error").empty());
}

}  // namespace

namespace {

// The clean-up key's dictation with the local engine answering from a loopback server: the
// server's text is pasted; with the server gone, the raw transcript is.
struct CleanUpE2E : DictationE2E {
  bf::testing::ChatServer server;
  std::shared_ptr<bf::dictation::testing::FakeTranslator> engine =
      std::make_shared<bf::dictation::testing::FakeTranslator>();
  void SetUp() override {
    DictationE2E::SetUp();
    if (HasFatalFailure()) return;
    settings([](auto& s) {
      s.shortcut_activation = bf::settings::ShortcutActivation::toggle;
      s.post_process_enabled = true;
      s.post_process_selected_prompt_id = "default_improve_transcriptions";
      s.output_language = "spoken";
    });
    bf::app::PostProcessParts parts;
    parts.settings = core->store;
    parts.models = core->models;
    parts.transcription = core->transcription;
    parts.events = core->events;
    parts.learned_fixes = core->learned_fixes;
    parts.translator = engine;
    parts.clock = core->clock;
    auto pp = bf::app::post_process_context(std::move(parts));
    bf::dictation::testing::replace_post_processor(*core->dictation, [pp](const bf::dictation::PostProcessRequest& r) {
      auto out = bf::dictation::post_process_transcription(pp, r.transcription, r.post_process, r.alt, r.interactive);
      return bf::dictation::PostProcessOutcome{out.text, out.language, out.post_processed_text, out.post_process_prompt,
                                               out.translated};
    });
  }
  void dictate_with_clean_up() {
    std::this_thread::sleep_for(35ms);
    bf::shortcut::handle_shortcut_event(core->dictation, "transcribe_with_post_process", "ctrl+shift+space", true);
    ASSERT_TRUE(pump_until([&] { return recording(); }));
    speak();
    std::this_thread::sleep_for(35ms);
    bf::shortcut::handle_shortcut_event(core->dictation, "transcribe_with_post_process", "ctrl+shift+space", true);
  }
};

TEST_F(CleanUpE2E, TheServersCleanedTextIsPastedAndKeptBesideTheRawText) {
  engine->endpoint = bf::dictation::LocalEndpoint{server.base_url(), "launch-key"};
  server.answer("Cleaned by the engine.");
  dictate_with_clean_up();
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  EXPECT_EQ(delivered()[0], "Cleaned by the engine. ");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].headers.at("Authorization"), "Bearer launch-key");
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->post_processed_text, "Cleaned by the engine.");
  // The raw transcript went to the engine inside the prompt, and the history keeps it.
  EXPECT_NE(server.seen()[0].body.find((*entry)->transcription_text), std::string::npos);
}

TEST_F(CleanUpE2E, WithTheServerDownTheRawTranscriptIsPasted) {
  int port;
  {
    bf::testing::ChatServer gone;
    port = gone.port();
  }
  engine->endpoint = bf::dictation::LocalEndpoint{"http://127.0.0.1:" + std::to_string(port) + "/v1", "k"};
  bf::log::ScopedCapture logs;
  const auto start = std::chrono::steady_clock::now();
  dictate_with_clean_up();
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  const auto took = std::chrono::steady_clock::now() - start;
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(delivered()[0], (*entry)->transcription_text + " ");
  EXPECT_EQ((*entry)->post_processed_text, std::nullopt);
  EXPECT_TRUE(logs.contains("LLM post-processing failed for provider 'brookfen_local': HTTP request failed (kind: connect"));
  // Far inside the request's own limit: a refused connection is not waited on.
  EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace

namespace {

// The fix box on the virtual shell and desktop: the dictated words selected in the editor,
// the box opened on them, a correction submitted; it is typed back and learned, and the next
// dictation of the same words comes out corrected.
TEST_F(DictationE2E, TheFixBoxLearnsACorrectionThatTheNextDictationUses) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::toggle; });
  auto box = core->fix_box;
  ASSERT_TRUE(box);
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(true);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  const std::string heard = desktop->app(0).field.substr(0, desktop->app(0).field.find_last_not_of(' ') + 1);
  ASSERT_FALSE(heard.empty());
  desktop->update_app(0, [&](auto& a) { a.selection = bf::platform::desktop::TextRange{0, static_cast<std::int64_t>(heard.size())}; });
  desktop->user_copies("what the user had copied");

  box->open_detached();
  ASSERT_TRUE(pump_until([&] { return box->current().has_value(); }));
  EXPECT_EQ(box->current()->mode, bf::text::fixbox::FixMode::selection);
  EXPECT_EQ(box->current()->text, heard);
  ASSERT_FALSE(shell->emitted_named("fix-box-show").empty());
  EXPECT_EQ(desktop->clipboard_text(), "what the user had copied");  // the copy for the selection was undone

  auto submitted = std::async(std::launch::async, [&] { return box->submit("Brook Fen"); });
  ASSERT_TRUE(pump_until([&] { return submitted.wait_for(0ms) == std::future_status::ready; }));
  auto learned = submitted.get();
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].meant, "Brook Fen");
  ASSERT_TRUE(pump_until([&] {
    auto d = delivered();
    return d.size() == 2 && d[1] == "Brook Fen";
  }));

  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(true);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 3; }));
  EXPECT_EQ(delivered()[2], "Brook Fen ");
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->transcription_text, "Brook Fen");
}

}  // namespace

namespace {

using bf::test::DictationE2E;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The texts of the "transcription-error" events the pages heard.
std::vector<std::string> error_texts(const bf::platform::shell::VirtualShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.emitted())
    if (e.name == "transcription-error" && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
  return out;
}

// A dictation that cannot be transcribed tells the pages why and leaves the overlay on its
// error notice in place of vanishing; a missing model is named, an unset one said to be unset.
TEST_F(DictationE2E, ADictationWithoutAUsableModelSaysWhyOnTheOverlayAndThePages) {
  struct Case {
    std::string selected;
    std::string said;
  };
  for (const Case& c : {Case{"", "No model selected"}, Case{"gone-model", "Model not found: gone-model"}}) {
    SCOPED_TRACE(c.selected);
    settings([&](auto& s) {
      s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
      s.selected_model = c.selected;
    });
    core->transcription->unload_model();
    shell->clear_emitted();
    key(true);
    ASSERT_TRUE(pump_until([&] { return recording(); }));
    speak();
    key(false);
    ASSERT_TRUE(pump_until([&] { return !error_texts(*shell).empty(); }));
    auto texts = error_texts(*shell);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(c.said), std::string::npos) << texts[0];
    ASSERT_TRUE(pump_until([&] {
      auto s = overlay_states();
      return !s.empty() && s.back() == "error";
    }));
    EXPECT_EQ(core->overlay->state(), std::optional<std::string>("error"));
    EXPECT_EQ(pasted_count(), 0u);
  }
  for (const auto& r : capture.records()) EXPECT_FALSE(r.message.ends_with("Model not found: ")) << r.message;
}

// Silence is reported as such: with the voice detector it yields no samples at all, without it
// an empty transcript; both end on the error notice with the same words.
TEST_F(DictationE2E, ASilentRecordingSaysItHeldNoSpeech) {
  for (bool vad : {true, false}) {
    SCOPED_TRACE(vad ? "voice detector" : "no voice detector");
    settings([&](auto& s) {
      s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
      s.vad_enabled = vad;
    });
    shell->clear_emitted();
    key(true);
    ASSERT_TRUE(pump_until([&] { return recording(); }));
    mic->feed(std::vector<float>(16000 * 2, 0.0f));
    mic->wait_drained();
    key(false);
    ASSERT_TRUE(pump_until([&] { return !error_texts(*shell).empty(); }));
    EXPECT_EQ(error_texts(*shell), (std::vector<std::string>{"Recording contains no speech"}));
    ASSERT_TRUE(pump_until([&] {
      auto s = overlay_states();
      return !s.empty() && s.back() == "error";
    }));
    EXPECT_EQ(pasted_count(), 0u);
  }
}


// A recorder that cannot start says so on the overlay too, not only on the pages.
TEST_F(DictationE2E, AMicrophoneThatCannotStartLeavesTheOverlayOnItsErrorNotice) {
  bf::log::ScopedCapture logs;
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  host->set_default_input(std::nullopt);
  mic->unplug();
  shell->clear_emitted();
  key(true);
  ASSERT_TRUE(pump_until([&] {
    for (const auto& e : shell->emitted())
      if (e.name == "recording-error") return true;
    return false;
  }));
  ASSERT_TRUE(pump_until([&] {
    auto s = overlay_states();
    return !s.empty() && s.back() == "error";
  }));
  EXPECT_FALSE(recording());
  // The coordinator read the app's recorder and went back to idle.
  EXPECT_TRUE(pump_until([&] { return logs.contains("Start for 'transcribe' did not begin recording; staying idle"); }));
  key(false);
}

// Quitting (the tray's Quit, SIGTERM at logout) ends a dictation without a paste, but what the
// user said stays in the history with its recording, to retry at the next start.
class ExitE2E : public DictationE2E {
 public:
  void quit() {
    bf::platform::shell::RunEvent ev;
    ev.kind = bf::platform::shell::RunEvent::Kind::exit;
    bf::app::on_run_event(*core, ev);
    // Whatever the main loop still held runs now: none of it may paste.
    for (int i = 0; i < 40; ++i) {
      shell->drain();
      std::this_thread::sleep_for(5ms);
    }
  }
  // The one entry the dictation left, with a recording that holds audio.
  std::optional<bf::history::HistoryEntry> kept() {
    EXPECT_EQ(core->history->count_entries().value_or(0), 1u);
    EXPECT_EQ(pasted_count(), 0u);
    auto page = core->history->page(std::nullopt, 10);
    if (!page || page->entries.empty()) {
      ADD_FAILURE() << "no history entry";
      return std::nullopt;
    }
    const auto& entry = page->entries.front();
    EXPECT_FALSE(entry.file_name.empty());
    auto path = core->history->recording_path(entry.file_name);
    auto n = path ? bf::dictation::wav_sample_count(*path) : bf::fail("no recording path");
    EXPECT_TRUE(n && *n >= tiny().pcm16.size() / 2) << (n ? std::to_string(*n) : n.error().full());
    return entry;
  }
  // A text pass held until the test lets it go, so the exit lands while it runs.
  std::shared_future<void> hold_post_processing(std::atomic<bool>& entered) {
    auto open = gate->get_future().share();
    bf::dictation::testing::replace_post_processor(*core->dictation, [open, &entered](const bf::dictation::PostProcessRequest& r) {
      entered = true;
      open.wait();
      return bf::dictation::PostProcessOutcome{r.transcription + " polished", "en", std::nullopt, std::nullopt, false};
    });
    return open;
  }
  // Quits, letting the held pass go once the exit is under way (as a request cut by its stop would).
  void quit_letting_go() {
    std::thread let_go([g = gate] {
      std::this_thread::sleep_for(300ms);
      g->set_value();
    });
    quit();
    let_go.join();
  }
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
};

TEST_F(ExitE2E, QuittingWhileTheUserSpeaksKeepsTheRecordingToRetry) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  quit();
  EXPECT_FALSE(recording());
  auto e = kept();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->transcription_text, "");
}

TEST_F(ExitE2E, QuittingAfterTheReleaseBeforeTheTranscriptKeepsTheRecordingToRetry) {
  // The release's extra buffer holds the stop long enough for the exit to land inside it.
  settings([](auto& s) {
    s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
    s.extra_recording_buffer_ms = 1000;
  });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return core->recording->state() == bf::audio::RecordingStateKind::Stopping; }));
  quit();
  auto e = kept();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->transcription_text, "");
  // Once the model is back (the next start), the retry makes the transcript from the recording.
  ASSERT_TRUE(core->transcription->load_model("tiny-parakeet"));
  bf::app::attach_commands(*core);
  auto r = shell->invoke("main", "retry_history_entry_transcription", {{"id", e->id}});
  ASSERT_TRUE(r && *r) << (r ? r->error() : "no answer");
  auto again = core->history->get_entry_by_id(e->id);
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((*again)->transcription_text.empty());
}

TEST_F(ExitE2E, QuittingWhileTheTranscriptIsPolishedKeepsTheRawTranscriptUnpasted) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  std::atomic<bool> entered{false};
  auto held = hold_post_processing(entered);
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return entered.load(); }));
  quit_letting_go();
  auto e = kept();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->transcription_text.empty());
  EXPECT_EQ(e->transcription_text.find("polished"), std::string::npos);
}

TEST_F(ExitE2E, ADictationTheUserCancelledStaysCancelledAtTheExit) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  std::atomic<bool> entered{false};
  auto held = hold_post_processing(entered);
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return entered.load(); }));
  bf::dictation::cancel_current_operation(core->dictation);
  // A second one cancelled while it records.
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  bf::dictation::cancel_current_operation(core->dictation);
  quit_letting_go();
  EXPECT_EQ(core->history->count_entries().value_or(1), 0u);
  EXPECT_EQ(pasted_count(), 0u);
}

// The history cannot store the entry (another writer holds the database, as a full or read-only
// disk would refuse it): the user is told in words, on the pages and the overlay, whether or not
// the paste worked, and no notice claims the text is in History.
TEST_F(DictationE2E, AHistoryThatCannotKeepTheDictationSaysSoOnTheOverlayAndThePages) {
  for (bool paste_works : {true, false}) {
    SCOPED_TRACE(paste_works ? "pasted" : "paste failed");
    settings([&](auto& s) {
      s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
      s.paste_method = paste_works ? bf::settings::PasteMethod::ctrl_v : bf::settings::PasteMethod::external_script;
      s.external_script_path = std::nullopt;
    });
    shell->clear_emitted();
    const auto before = pasted_count();
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data" / "history.db").c_str(), &blocker), SQLITE_OK);
    sqlite3_busy_timeout(blocker, 5000);  // the app may still be writing its last dictation
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    key(true);
    ASSERT_TRUE(pump_until([&] { return recording(); }));
    speak();
    key(false);
    const bool told = pump_until([&] { return !shell->emitted_named("history-error").empty(); });
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    ASSERT_TRUE(told);
    auto said = shell->emitted_named("history-error");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].payload.get<std::string>().find("could not be kept in History"), std::string::npos);
    ASSERT_TRUE(pump_until([&] {
      auto s = overlay_states();
      return !s.empty() && s.back() == "error";
    }));
    EXPECT_EQ(core->overlay->state(), std::optional<std::string>("error"));
    EXPECT_EQ(pasted_count(), before + (paste_works ? 1 : 0));
    EXPECT_EQ(shell->emitted_named("paste-error").size(), paste_works ? 0u : 1u);
    EXPECT_TRUE(shell->emitted_named("history-update-payload").empty());
  }
}

// A paste that fails leaves the overlay on its error notice (the history kept the text).
TEST_F(DictationE2E, AFailedPasteLeavesTheOverlayOnItsErrorNotice) {
  settings([](auto& s) {
    s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
    s.paste_method = bf::settings::PasteMethod::external_script;
    s.external_script_path = std::nullopt;
  });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return !shell->emitted_named("paste-error").empty(); }));
  ASSERT_TRUE(pump_until([&] {
    auto s = overlay_states();
    return !s.empty() && s.back() == "error";
  }));
  EXPECT_TRUE(shell->emitted_named("history-error").empty());
  EXPECT_EQ(core->history->count_entries().value_or(0), 1u);
  EXPECT_EQ(pasted_count(), 0u);
}

// A recording that cannot be written whole is removed, not left as a partial file no entry names;
// the transcript is still kept and pasted.
TEST_F(DictationE2E, ARecordingThatCannotBeWrittenLeavesNoPartialFile) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  // Files may not grow past 48 kB (the clip's WAV is 51 kB): its write fails half way.
  bf::test::FileSizeLimit limit(48000);
  ASSERT_TRUE(limit.ok());
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  const bool pasted = pump_until([&] { return pasted_count() == 1; });
  limit.lift();
  ASSERT_TRUE(pasted);
  ASSERT_TRUE(capture.contains("Failed to save WAV file"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "data" / "recordings")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->transcription_text.empty());
  EXPECT_TRUE((*entry)->file_name.empty());
}

// Deleting an entry whose row the database refuses to remove keeps its recording: the entry is
// still there and can still be played and retried.
TEST_F(DictationE2E, ADeleteTheDatabaseRefusesKeepsTheRecording) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; }));
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  const auto wav = core->history->recording_path((*entry)->file_name);
  ASSERT_TRUE(wav && fs::exists(*wav));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "data" / "history.db").c_str(), &db), SQLITE_OK);
  // The app may still be settling its history after the paste.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE DELETE ON transcription_history "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  bf::app::attach_commands(*core);
  auto r = shell->invoke("main", "delete_history_entry", {{"id", (*entry)->id}});
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().find("database or disk is full"), std::string::npos) << r->error();
  EXPECT_TRUE(fs::exists(*wav));
  EXPECT_EQ(core->history->count_entries().value_or(0), 1u);
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  r = shell->invoke("main", "delete_history_entry", {{"id", (*entry)->id}});
  ASSERT_TRUE(r && *r) << (r ? r->error() : "no answer");
  EXPECT_FALSE(fs::exists(*wav));
}

// Holds the recorder thread inside its level event once armed, as a stuck recorder would be
// held, until released. The core's listener keeps it; `Hold` releases it when the test ends.
struct RecorderHold {
  std::atomic<bool> armed{false}, held{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void release() {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  }
};
struct Hold {
  std::shared_ptr<RecorderHold> h = std::make_shared<RecorderHold>();
  explicit Hold(bf::app::AppEvents& events) {
    events.listen("mic-level", [h = h](const nlohmann::ordered_json&) {
      if (!h->armed) return;
      h->held = true;
      std::unique_lock l(h->mu);
      h->cv.wait(l, [&] { return h->released; });
    });
  }
  ~Hold() { h->release(); }
  RecorderHold* operator->() const { return h.get(); }
};

std::uintmax_t journal_bytes(const fs::path& recordings) {
  std::uintmax_t most = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(recordings, ec))
    if (bf::audio::is_journal_name(e.path().filename().string())) most = std::max(most, fs::file_size(e.path(), ec));
  return most;
}

// The recorder does not hand the recording back at the stop (it hangs until its timeout): the
// words said before are taken from the dictation's journal, transcribed and delivered.
TEST_F(DictationE2E, ARecorderStuckAtTheStopStillDeliversWhatItsJournalHolds) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  Hold hold(*core->events);
  // Each block makes a level event before any of it is kept: the hold keeps the recording as spoken.
  mic->period_frames = 1024;
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  speak();
  // All of it on disk: the journal has grown past most of the clip and then stopped growing for
  // longer than its write interval (and the level events' throttle).
  const std::uintmax_t spoken = 8 + 4 * (tiny().pcm16.size() * 95 / 100);
  std::uintmax_t last = 0;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] {
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = journal_bytes(dir / "data" / "recordings"); n != last) last = n, since = now;
    return last >= spoken && now - since > 400ms;
  }));
  hold->armed = true;
  mic->feed(std::vector<float>(4800, 0.0f));
  ASSERT_TRUE(pump_until([&] { return hold->held.load(); }));
  key(false);
  // Released once the stop has given up on it and read the journal, as a recorder that never wakes.
  ASSERT_TRUE(pump_until([&] { return capture.contains("samples recovered from the journal"); }));
  hold->release();
  ASSERT_TRUE(pump_until([&] { return pasted_count() == 1; })) << "the dictation was dropped";
  EXPECT_FALSE(delivered()[0].empty());
  auto entry = core->history->get_latest_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->transcription_text.empty());
  auto wav = core->history->recording_path((*entry)->file_name);
  ASSERT_TRUE(wav);
  EXPECT_GE(bf::dictation::wav_sample_count(*wav).value_or(0), tiny().pcm16.size() * 9 / 10);
  EXPECT_EQ(journal_bytes(dir / "data" / "recordings"), 0u) << "the journal outlived the committed entry";
}

// Stuck from its first block on, the recorder leaves nothing to recover: the user is told the
// recording failed, not that they said nothing.
TEST_F(DictationE2E, ARecorderStuckFromTheStartSaysTheRecordingFailed) {
  settings([](auto& s) { s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk; });
  Hold hold(*core->events);
  hold->armed = true;
  mic->period_frames = 1024;  // the first block makes a level event before any of it is kept
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording(); }));
  mic->feed(std::vector<float>(4800, 0.1f));
  ASSERT_TRUE(pump_until([&] { return hold->held.load(); }));
  key(false);
  ASSERT_TRUE(pump_until([&] { return capture.contains("its journal holds nothing"); }));
  hold->release();
  ASSERT_TRUE(pump_until([&] { return !shell->emitted_named("transcription-error").empty(); }))
      << "the failed recording ended in silence";
  const auto errors = shell->emitted_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  const auto text = errors[0].payload.get<std::string>();
  EXPECT_TRUE(text.starts_with("The recording failed")) << text;
  EXPECT_EQ(pasted_count(), 0u);
  EXPECT_EQ(core->history->count_entries().value_or(1), 0u);
  EXPECT_EQ(journal_bytes(dir / "data" / "recordings"), 0u);
}

}  // namespace

namespace {

using bf::test::DictationE2E;

// A streaming model whose position table holds 1 s: the 1.6 s clip outruns it.
class ShortStreamE2E : public DictationE2E {
 public:
  void arrange(bf::app::CoreState&) override {
    bf::fixtures::MoonshineStreamingSpec ms;
    ms.max_positions = 100;
    ASSERT_TRUE(bf::fixtures::write_moonshine_streaming_gguf(
        bf::fixtures::rigged_moonshine_streaming(ms), (dir / "data" / "packs" / "short-moonshine-streaming.gguf").string()));
  }
};

// The live stream refuses the audio past its table. Its text would cover only the first second,
// so it is not delivered as the dictation: the whole recording goes to the model, which refuses
// it too, and the user is told why, with the recording kept for a retry.
TEST_F(ShortStreamE2E, AStreamThatLostAudioIsNotDeliveredAsTheWholeDictation) {
  settings([](auto& s) {
    s.shortcut_activation = bf::settings::ShortcutActivation::push_to_talk;
    s.selected_model = "short-moonshine-streaming";
  });
  ASSERT_TRUE(core->transcription->load_model("short-moonshine-streaming"));
  key(true);
  ASSERT_TRUE(pump_until([&] { return recording() && core->transcription->streaming(); }));
  speak();
  key(false);
  ASSERT_TRUE(pump_until([&] { return pasted_count() > 0 || !shell->emitted_named("transcription-error").empty(); }));
  EXPECT_EQ(pasted_count(), 0u) << "delivered: " << delivered()[0];
  EXPECT_TRUE(capture.contains("stream feed failed"));
  EXPECT_TRUE(capture.contains("falling back to batch transcription"));
  const auto errors = shell->emitted_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].payload.get<std::string>().find("input audio too long"), std::string::npos)
      << errors[0].payload.dump();
  ASSERT_TRUE(pump_until([&] { return core->history->count_entries().value_or(0) == 1; }));
  auto page = core->history->page(std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  const auto& entry = page->entries[0];
  EXPECT_TRUE(entry.transcription_text.empty()) << entry.transcription_text;
  ASSERT_FALSE(entry.file_name.empty());
  const auto wav = core->history->recording_path(entry.file_name);
  EXPECT_TRUE(wav && std::filesystem::exists(*wav));
}

}  // namespace
