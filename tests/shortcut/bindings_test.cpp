// Binding registration, change and reset; the recording-only keys; the implementation
// switch, shortcut recording, the diagnostic and the start-up, all on the virtual desktop.
#include "shortcut/fixture.hpp"

#include <future>
#include <thread>

#include "base/log.hpp"

using namespace bf::shortcut;
using namespace bf::shortcut::testing;
using bf::settings::AppSettings;

namespace {
constexpr auto CTRL = in::Chord::CTRL, ALT = in::Chord::ALT, SHIFT = in::Chord::SHIFT;
}

TEST(Bindings, WhichBindingsAreRegistered) {
  AppSettings s;
  s.post_process_enabled = false;
  s.scribe_enabled = false;
  s.read_enabled = false;
  const std::pair<const char*, bool> off[] = {{"transcribe_with_post_process", false}, {"scribe_toggle", false},
                                              {"transcribe_submit", false}, {"cancel", false}, {"test", true},
                                              {"read_region", false}, {"read_speak", false}, {"transcribe", true},
                                              {"fix_word", true}, {"some_future_id", true}};
  for (auto [id, expect] : off) EXPECT_EQ(should_register_binding(id, s), expect) << id;
  s.post_process_enabled = s.scribe_enabled = s.read_enabled = true;
  EXPECT_TRUE(should_register_binding("transcribe_with_post_process", s));
  EXPECT_TRUE(should_register_binding("scribe_mark", s));
  EXPECT_TRUE(should_register_binding("read_speak", s));
  EXPECT_FALSE(should_register_binding("read_region", s));
  EXPECT_FALSE(should_register_binding("cancel", s));
}

TEST(Bindings, BareTypingKeyRule) {
  const std::pair<const char*, bool> cases[] = {
      {"space", false}, {"a", false}, {"shift+a", false}, {"enter", false}, {"left", false}, {"shift+f13+a", false},
      {"ctrl+space", true}, {"option_left+a", true}, {"fn+a", true}, {"f5", true}, {"shift+f13", true},
      {"volumeup", true}, {"+++", true}, {"shift", true}, {"f25", false}, {"f0", false}, {"Caps_Lock", true},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(passes_typing_key_rule(text), ok) << text;
}

TEST(Bindings, ChangeRefusalsAndErrors) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  EXPECT_EQ(change_binding(rig.s(), "repaste_last", "  ").error(), "Binding cannot be empty");
  for (const char* t : {"space", "a", "shift+a", "enter"})
    EXPECT_EQ(change_binding(rig.s(), "repaste_last", t).error(), fmt::format("typing-key: '{}' alone types text", t));
  EXPECT_TRUE(change_binding(rig.s(), "transcribe_submit", "enter")->success);
  EXPECT_TRUE(change_binding(rig.s(), "cancel", "escape")->success);
  auto unknown = change_binding(rig.s(), "no_such_binding", "f5");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->success);
  EXPECT_EQ(unknown->error, "Binding with id 'no_such_binding' not found in defaults");
  EXPECT_EQ(change_binding(rig.s(), "repaste_last", "ctrl+nope").error(), "Invalid shortcut for NativeKeys: Unknown key: nope");
  EXPECT_EQ(rig.settings().bindings.at("repaste_last").current_binding, "ctrl+alt+v") << "a refused change stores nothing";
}

TEST(Bindings, ChangeUnderNativeKeysRegistersStoresAndHandsOn) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  auto r = change_binding(rig.s(), "repaste_last", "option_right+shift_left");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success);
  EXPECT_EQ(r->binding->current_binding, "option_right+shift_left");
  EXPECT_EQ(r->binding->name, "Paste last transcript again");
  EXPECT_EQ(rig.settings().bindings.at("repaste_last").current_binding, "option_right+shift_left");
  rig.key(code::LEFTSHIFT, true);
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  rig.key(code::LEFTSHIFT, false);
  EXPECT_EQ(describe(rig.settle()), "repaste_last:option_right+shift_left:down repaste_last:option_right+shift_left:up ");
  EXPECT_TRUE(rig.packs->triggers().empty());
  ASSERT_TRUE(change_binding(rig.s(), "transcribe_alt", "f7")->success);
  EXPECT_EQ(rig.packs->triggers(), std::vector<std::string>{"setting"});
}

// The Shortcuts page suspends every binding while it records a new one, then changes the
// binding and resumes. A combination another binding holds must be refused there too, or
// the other binding silently loses its registration at the resume.
TEST(Bindings, ChangeToAnotherBindingsCombinationIsRefusedWhileSuspended) {
  struct Case {
    KeyboardImplementation impl;
    const char* text;
  };
  const Case cases[] = {
      {KeyboardImplementation::native_keys, "ctrl+alt+v"},
      {KeyboardImplementation::native_keys, "Option+Ctrl+V"},
      {KeyboardImplementation::global_shortcuts, "ctrl+alt+v"},
      {KeyboardImplementation::global_shortcuts, "control+option+v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig(c.impl);
    if (c.impl == KeyboardImplementation::native_keys) {
      ASSERT_TRUE(init_native_shortcuts(rig.s()));
    } else {
      init_global_shortcuts(rig.s());
    }
    suspend_all_shortcuts(rig.s());
    auto r = change_binding(rig.s(), "fix_word", c.text);
    resume_all_shortcuts(rig.s());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_FALSE(r->binding);
    EXPECT_EQ(r->error, fmt::format("Failed to register shortcut: Shortcut '{}' is already in use", c.text));
    EXPECT_EQ(rig.settings().bindings.at("fix_word").current_binding, "ctrl+alt+f");
    if (c.impl == KeyboardImplementation::global_shortcuts) {
      EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
      EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::F)));
    } else {
      // Both bindings still answer to their own keys.
      for (auto k : {code::V, code::F}) {
        rig.key(code::LEFTCTRL, true);
        rig.key(code::LEFTALT, true);
        rig.key(k, true);
        rig.key(k, false);
        rig.key(code::LEFTALT, false);
        rig.key(code::LEFTCTRL, false);
      }
      EXPECT_EQ(describe(rig.settle()),
                "repaste_last:ctrl+alt+v:down repaste_last:ctrl+alt+v:up fix_word:ctrl+alt+f:down fix_word:ctrl+alt+f:up ");
    }
  }
  // A binding that is not registered in this state holds nothing: its combination is free.
  Rig rig;
  rig.set([](AppSettings& s) {
    s.post_process_enabled = false;
    s.bindings["transcribe_with_post_process"].current_binding = "ctrl+alt+u";
  });
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  auto free = change_binding(rig.s(), "fix_word", "ctrl+alt+u");
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->success) << free->error.value_or("");
}

TEST(Bindings, ChangeUnderGlobalShortcuts) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  init_global_shortcuts(rig.s());
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  // option_right cannot be expressed there.
  auto side = change_binding(rig.s(), "transcribe", "option_right");
  ASSERT_FALSE(side);
  EXPECT_NE(side.error().find("side-specific"), std::string::npos);
  // Another binding's combination: refused, and the previous text is registered again.
  auto taken = change_binding(rig.s(), "fix_word", "ctrl+alt+v");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->success);
  EXPECT_EQ(taken->error, "Failed to register shortcut: Shortcut 'ctrl+alt+v' is already in use");
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::F)));
  EXPECT_EQ(rig.settings().bindings.at("fix_word").current_binding, "ctrl+alt+f");
  // A binding that is not registered now is stored without registering.
  rig.set([](AppSettings& s) { s.post_process_enabled = false; });
  ASSERT_TRUE(change_binding(rig.s(), "transcribe_with_post_process", "ctrl+shift+p")->success);
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(CTRL | SHIFT, 25)));
  EXPECT_EQ(rig.settings().bindings.at("transcribe_with_post_process").current_binding, "ctrl+shift+p");
  // Reset brings the default back through the same rules.
  ASSERT_TRUE(change_binding(rig.s(), "repaste_last", "ctrl+alt+b")->success);
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  auto reset = reset_binding(rig.s(), "repaste_last");
  ASSERT_TRUE(reset && reset->success);
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::B)));
  // An id the stored bindings lack is refused with an error, and nothing is written or grabbed.
  const auto before = rig.backend->grabbed();
  const auto stored = rig.settings().bindings;
  auto refused = reset_binding(rig.s(), "no_such_binding");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Binding with id 'no_such_binding' is not stored");
  EXPECT_EQ(rig.settings().bindings, stored);
  EXPECT_EQ(rig.backend->grabbed(), before);
  // A binding that is "Not set" by default: a reset after a change lets the combination go
  // and stores it unset again.
  ASSERT_EQ(rig.settings().bindings.at("transcribe_alt").default_binding, "");
  ASSERT_TRUE(change_binding(rig.s(), "transcribe_alt", "ctrl+alt+b")->success);
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::B)));
  auto unset = reset_binding(rig.s(), "transcribe_alt");
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_TRUE(unset->success);
  EXPECT_EQ(unset->binding->current_binding, "");
  EXPECT_EQ(rig.settings().bindings.at("transcribe_alt").current_binding, "");
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::B)));
}

TEST(Bindings, SuspendAndResume) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  init_global_shortcuts(rig.s());
  ASSERT_FALSE(rig.backend->grabbed().empty());
  suspend_all_shortcuts(rig.s());
  EXPECT_TRUE(rig.backend->grabbed().empty());
  resume_all_shortcuts(rig.s());
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  EXPECT_FALSE(rig.backend->is_grabbed(Rig::chord(0, code::ESC))) << "cancel waits for a recording";
}

// ---- Recording-only keys ----

TEST(RecordingKeys, RegisteredForOneDictationWithAliasesUnderGlobalShortcuts) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  rig.set([](AppSettings& s) { s.post_process_enabled = true; });
  EXPECT_EQ(finish_and_send_aliases("enter", rig.settings()), std::vector<std::string>{"option+shift+enter"});
  register_cancel_shortcut(rig.s());
  rig.s().wait_idle();
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(0, code::ESC)));
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(0, code::ENTER)));
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(ALT | SHIFT, code::ENTER)));
  unregister_cancel_shortcut(rig.s());
  rig.s().wait_idle();
  EXPECT_TRUE(rig.backend->grabbed().empty());
  rig.set([](AppSettings& s) { s.post_process_enabled = false; });
  EXPECT_TRUE(finish_and_send_aliases("enter", rig.settings()).empty()) << "option_right is a single token";
}

TEST(RecordingKeys, AStopBeforeTheStartsTasksRanLeavesNothingGrabbed) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  rig.s().inner().tasks.post([opened] { opened.wait(); });
  register_cancel_shortcut(rig.s());
  unregister_cancel_shortcut(rig.s());
  gate.set_value();
  rig.s().wait_idle();
  EXPECT_EQ(rig.backend->grab_count(Rig::chord(0, code::ESC)), 0) << "the stale register did nothing";
  EXPECT_EQ(rig.backend->grab_count(Rig::chord(0, code::ENTER)), 0);
  EXPECT_TRUE(rig.backend->grabbed().empty());
}

TEST(RecordingKeys, UnderNativeKeysThroughTheManagerAndWithoutAliases) {
  auto hooks = std::make_shared<bf::shortcut::testing::FakeSecureInputHooks>();
  Rig rig(KeyboardImplementation::native_keys, hooks);
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  register_cancel_shortcut(rig.s());
  EXPECT_TRUE(hooks->cancel_registered);
  rig.s().wait_idle();
  rig.key(code::ESC, true);
  rig.key(code::ESC, false);
  rig.key(code::ENTER, true);
  rig.key(code::ENTER, false);
  EXPECT_EQ(describe(rig.settle()), "cancel:escape:down cancel:escape:up transcribe_submit:enter:down transcribe_submit:enter:up ");
  EXPECT_TRUE(rig.backend->grabbed().empty());
  unregister_cancel_shortcut(rig.s());
  EXPECT_FALSE(hooks->cancel_registered);
  rig.s().wait_idle();
  rig.key(code::ESC, true);
  rig.key(code::ESC, false);
  EXPECT_EQ(describe(rig.settle()), "");
}

TEST(RecordingKeys, AnUnboundSubmitKeyIsLeftAloneAndAQuickStopLogsNoFailure) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  rig.set([](AppSettings& s) { s.bindings["transcribe_submit"].current_binding = ""; });
  bf::log::ScopedCapture cap;
  register_cancel_shortcut(rig.s());
  unregister_cancel_shortcut(rig.s());
  rig.s().wait_idle();
  register_cancel_shortcut(rig.s());
  rig.s().wait_idle();
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(0, code::ESC)));
  unregister_cancel_shortcut(rig.s());
  rig.s().wait_idle();
  EXPECT_TRUE(rig.backend->grabbed().empty());
  EXPECT_EQ(rig.backend->grab_count(Rig::chord(0, code::ENTER)), 0);
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.message.find("Failed"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Finish-and-send"), std::string::npos) << r.message;
  }
}

// ---- Switch ----

TEST(Switch, SameImplementationChangesNothing) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  for (const char* v : {"global_shortcuts", "bogus"}) {
    auto r = change_keyboard_implementation_setting(rig.s(), v);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    EXPECT_TRUE(r->reset_bindings.empty());
  }
  EXPECT_TRUE(rig.sink->named("settings-changed").empty());
  EXPECT_EQ(get_keyboard_implementation(rig.s()), "global_shortcuts");
}

TEST(Switch, FromNativeToGlobalResetsWhatGlobalCannotExpress) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  rig.set([](AppSettings& s) {
    s.bindings["fix_word"].current_binding = "option_left+f";
    s.bindings["test"].current_binding = " ";
  });
  auto r = change_keyboard_implementation_setting(rig.s(), "global_shortcuts");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reset_bindings, (std::vector<std::string>{"transcribe", "fix_word"}));
  auto st = rig.settings();
  EXPECT_EQ(st.keyboard_implementation, KeyboardImplementation::global_shortcuts);
  EXPECT_EQ(st.bindings.at("transcribe").current_binding, "option+space") << "its default is also one-sided";
  EXPECT_EQ(st.bindings.at("fix_word").current_binding, "ctrl+alt+f");
  EXPECT_EQ(st.bindings.at("test").current_binding, " ") << "unbound: skipped, not reset";
  auto ev = rig.sink->named("settings-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(),
            R"({"setting":"keyboard_implementation","value":"global_shortcuts","reset_bindings":["transcribe","fix_word"]})");
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(ALT, code::SPACE)));
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  EXPECT_EQ(describe(rig.settle()), "") << "native keys keep running, without bindings";
}

// A reset never puts two bindings on one combination: one that is unbound by default goes
// back to unbound, and a replacement another binding holds is not taken.
TEST(Switch, AResetLeavesNoTwoBindingsOnOneCombination) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> set;
    std::map<std::string, std::string> want;  // id -> its binding after the switch
    std::vector<std::string> reset;
  };
  const std::vector<Case> cases{
      {"a second-language key only native keys can read",
       [](AppSettings& s) { s.bindings["transcribe_alt"].current_binding = "ctrl_right"; },
       {{"transcribe", "option+space"}, {"transcribe_alt", ""}},
       {"transcribe", "transcribe_alt"}},
      {"the fallback combination already taken",
       [](AppSettings& s) { s.bindings["repaste_last"].current_binding = "option+space"; },
       {{"transcribe", ""}, {"repaste_last", "option+space"}},
       {"transcribe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(init_native_shortcuts(rig.s()));
    rig.set(c.set);
    auto r = change_keyboard_implementation_setting(rig.s(), "global_shortcuts");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reset_bindings, c.reset);
    const auto st = rig.settings();
    for (const auto& [id, keys] : c.want) EXPECT_EQ(st.bindings.at(id).current_binding, keys) << id;
    std::map<std::string, std::string> holders;
    for (const auto& [id, b] : st.bindings) {
      if (b.current_binding.empty() || !should_register_binding(id, st)) continue;
      auto [it, fresh] = holders.emplace(b.current_binding, id);
      EXPECT_TRUE(fresh) << id << " and " << it->second << " both hold " << b.current_binding;
    }
    EXPECT_EQ(rig.backend->grab_count(Rig::chord(ALT, code::SPACE)), 1);
  }
}

TEST(Switch, FirstSwitchToNativeValidatesAndTellsThePages) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  rig.set([](AppSettings& s) { s.bindings["fix_word"].current_binding = "ctrl+alt+f"; });
  init_global_shortcuts(rig.s());
  auto r = change_keyboard_implementation_setting(rig.s(), "native_keys");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reset_bindings.empty());
  EXPECT_EQ(rig.sink->named("settings-changed").size(), 1u);
  EXPECT_TRUE(rig.backend->grabbed().empty()) << "every global registration went";
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down transcribe:option_right:up ");
}

TEST(Switch, NativeStartFailureFallsBackAndStoresOnlyWhatWillLast) {
  struct Case {
    std::string code;
    bool stored;
  };
  for (const auto& c : {Case{"", false}, Case{"input_access", true}}) {
    Rig rig(KeyboardImplementation::global_shortcuts);
    rig.hub->refuse_start("no keyboard yet");
    // The scripted hub refuses without a code; the permanent case needs the access code.
    if (!c.code.empty()) {
      auto& deps = rig.s().inner().deps;
      deps.input = [] { return bf::Result<std::unique_ptr<in::InputSource>>(bf::fail("add yourself to the input group", "input_access")); };
    }
    auto r = change_keyboard_implementation_setting(rig.s(), "native_keys");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to initialize NativeKeys: ")) << r.error();
    EXPECT_EQ(rig.settings().keyboard_implementation,
              c.stored ? KeyboardImplementation::global_shortcuts : KeyboardImplementation::native_keys)
        << c.code;
    EXPECT_EQ(get_keyboard_implementation(rig.s()), "global_shortcuts");
    EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V))) << "global shortcuts work meanwhile";
  }
}

// ---- Recording ----

TEST(Recording, ReportsEveryKeyAndSuspendsTheBindings) {
  Rig rig;
  EXPECT_EQ(start_native_keys_recording(rig.s(), "transcribe").error(), "NativeKeysState not initialized");
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  ASSERT_TRUE(start_native_keys_recording(rig.s(), "transcribe"));
  EXPECT_EQ(start_native_keys_recording(rig.s(), "transcribe").error(), "Already recording");
  rig.key(code::LEFTALT, true);
  rig.key(code::RIGHTALT, true);
  rig.key(code::K, true);
  rig.key(code::RIGHTALT, false);
  rig.key(code::LEFTALT, false);
  // Five events reach the page; wait for them (no timing).
  for (int i = 0; i < 2000 && rig.sink->named("native-keys-event").size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ev = rig.sink->named("native-keys-event");
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"option_left"})");
  EXPECT_EQ(ev[1].payload.dump(), R"({"modifiers":["option"],"key":null,"is_key_down":true,"hotkey_string":"option"})");
  EXPECT_EQ(ev[2].payload.dump(), R"({"modifiers":["option"],"key":"k","is_key_down":true,"hotkey_string":"option+k"})");
  EXPECT_EQ(ev[4].payload.dump(), R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})");
  EXPECT_EQ(describe(rig.settle()), "") << "bindings are suspended while recording";
  ASSERT_TRUE(stop_native_keys_recording(rig.s()));
  EXPECT_EQ(rig.hub->started(), 1u) << "the recording listener is gone";
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down transcribe:option_right:up ");
  // Stopping a recording that never started still resumes the bindings.
  suspend_all_shortcuts(rig.s());
  ASSERT_TRUE(stop_native_keys_recording(rig.s()));
  rig.key(code::RIGHTALT, true);
  rig.key(code::RIGHTALT, false);
  EXPECT_EQ(describe(rig.settle()), "transcribe:option_right:down transcribe:option_right:up ");
}

TEST(Recording, RefusedUnderGlobalShortcutsAndUnderSecureInput) {
  Rig rig(KeyboardImplementation::global_shortcuts);
  EXPECT_EQ(start_native_keys_recording(rig.s(), "x").error(), "native-keys is not the active keyboard implementation");
  auto hooks = std::make_shared<bf::shortcut::testing::FakeSecureInputHooks>();
  hooks->enabled = true;
  Rig native(KeyboardImplementation::native_keys, hooks);
  ASSERT_TRUE(init_native_shortcuts(native.s()));
  EXPECT_EQ(start_native_keys_recording(native.s(), "x").error(), "secure-input-active");
  EXPECT_EQ(start_native_keys_recording(native.s(), "x").error(), "secure-input-active");
  EXPECT_EQ(hooks->announced, 1);
}

// ---- Diagnostic ----

TEST(Diagnostic, CountsKindsOnlyOverTheClampedPeriod) {
  for (auto [arg, ms] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{0u, 3000}, {100u, 30000}, {std::nullopt, 10000}}) {
    Rig rig;
    auto clock = std::make_shared<bf::ManualClock>();
    rig.s().inner().deps.clock = clock;
    std::optional<bf::commands::types::KeyboardDiagnosticReport> report;
    std::thread t([&] {
      auto r = run_keyboard_diagnostic(rig.s(), arg);
      if (r) report = *r;
    });
    while (rig.hub->started() == 0) std::this_thread::yield();
    rig.key(code::A, true);
    rig.key(code::A, false);
    rig.key(code::LEFTSHIFT, true);
    rig.key(code::LEFTSHIFT, false);
    rig.hub->button(code::MOUSE_MIDDLE, true);
    rig.hub->button(code::MOUSE_MIDDLE, false);
    // Just short of the period it is still listening; at its end it reports.
    clock->advance(std::chrono::milliseconds(ms - 1));
    EXPECT_EQ(rig.hub->started(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    t.join();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->key_down, 1u);
    EXPECT_EQ(report->key_up, 1u);
    EXPECT_EQ(report->flags_changed, 2u);
    EXPECT_EQ(report->mouse, 2u);
    EXPECT_FALSE(report->secure_input_enabled);
    EXPECT_EQ(report->duration_ms, ms);
  }
}

// ---- Start-up ----

TEST(Initialize, OnceAndWithAFallbackThePagesHearOf) {
  Rig rig;
  rig.hub->refuse_start("display not ready");
  EXPECT_FALSE(rig.s().initialized());
  initialize_shortcuts(rig.s());
  EXPECT_TRUE(rig.s().initialized());
  EXPECT_EQ(rig.settings().keyboard_implementation, KeyboardImplementation::native_keys) << "a passing failure is not stored";
  EXPECT_TRUE(rig.backend->is_grabbed(Rig::chord(CTRL | ALT, code::V)));
  auto ev = rig.sink->named("settings-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["value"], "global_shortcuts");
  EXPECT_NE(ev[0].payload["error"].get<std::string>().find("display not ready"), std::string::npos);
  // A second call does nothing.
  suspend_all_shortcuts(rig.s());
  initialize_shortcuts(rig.s());
  EXPECT_TRUE(rig.backend->grabbed().empty());
}
