// The shortcut commands through the dispatcher: argument keys, answers as the pages get them.
#include <gtest/gtest.h>

#include "commands/core_fixture.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/input/input_source.hpp"
#include "platform/input/shortcut_backend.hpp"
#include "shortcut/shortcuts.hpp"

using namespace bf::commands;
using namespace bf::commands::testing;
namespace in = bf::platform::input;

namespace {

// The keyboard start-up over the shortcuts and a keystroke holder; no desktop is there, so the
// synthesiser cannot start.
struct StateKeyboard final : KeyboardStartup {
  std::shared_ptr<bf::shortcut::Shortcuts> shortcuts;
  bf::platform::desktop::KeySynthesizerState keys;
  void start_shortcuts() override { bf::shortcut::initialize_shortcuts(*shortcuts); }
  bf::Result<void> start_key_synthesizer() override { return bf::platform::desktop::initialize_enigo(keys, nullptr); }
};

struct ShortcutCore : CoreFixture {
  std::shared_ptr<StateKeyboard> keyboard = std::make_shared<StateKeyboard>();
  std::shared_ptr<in::VirtualShortcutBackend> backend = std::make_shared<in::VirtualShortcutBackend>();
  std::shared_ptr<in::ScriptedInputHub> hub = std::make_shared<in::ScriptedInputHub>();
  ShortcutCore() {
    (void)store->update_settings(
        [](bf::settings::AppSettings& s) { s.keyboard_implementation = bf::settings::KeyboardImplementation::global_shortcuts; });
    bf::shortcut::ShortcutsDeps deps;
    deps.store = store;
    deps.events = events;
    deps.backend = backend;
    deps.input = hub->factory();
    parts.shortcuts = keyboard->shortcuts = std::make_shared<bf::shortcut::Shortcuts>(std::move(deps));
    parts.keyboard = keyboard;
  }
};

}  // namespace

TEST(ShortcutCommands, ChangeResetAndTheImplementationSwitch) {
  ShortcutCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("initialize_shortcuts", ojson::object()).has_value());
  EXPECT_TRUE(core.keyboard->shortcuts->initialized());
  auto changed = d.call("change_binding", {{"id", "repaste_last"}, {"binding", "ctrl+alt+b"}});
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(changed->dump(),
            R"({"success":true,"binding":{"id":"repaste_last","name":"Paste last transcript again","description":)" +
                ojson(bf::settings::get_default_settings().bindings.at("repaste_last").description).dump() +
                R"(,"default_binding":"ctrl+alt+v","current_binding":"ctrl+alt+b"},"error":null})");
  auto refused = d.call("change_binding", {{"id", "repaste_last"}, {"binding", "a"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "typing-key: 'a' alone types text");
  auto reset = d.call("reset_binding", {{"id", "repaste_last"}});
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ((*reset)["binding"]["current_binding"], "ctrl+alt+v");
  EXPECT_EQ(d.call("get_keyboard_implementation", ojson::object()).value(), "global_shortcuts");
  auto sw = d.call("change_keyboard_implementation_setting", {{"implementation", "native_keys"}});
  ASSERT_TRUE(sw.has_value()) << sw.error();
  EXPECT_EQ(sw->dump(), R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(d.call("get_keyboard_implementation", ojson::object()).value(), "native_keys");
  ASSERT_TRUE(d.call("start_native_keys_recording", {{"bindingId", "transcribe"}}).has_value());
  ASSERT_TRUE(d.call("stop_native_keys_recording", ojson::object()).has_value());
}

// The page's sequence around recording a shortcut: suspend, change, resume. A combination
// another binding holds is answered as a failed change, and both bindings keep their keys.
TEST(ShortcutCommands, ChangeToACombinationInUseIsRefusedAroundRecording) {
  ShortcutCore core;
  Dispatcher d(core.parts, all_arms());
  ASSERT_TRUE(d.call("initialize_shortcuts", ojson::object()).has_value());
  ASSERT_TRUE(d.call("suspend_all_bindings", ojson::object()).has_value());
  auto changed = d.call("change_binding", {{"id", "fix_word"}, {"binding", "ctrl+option+v"}});
  ASSERT_TRUE(d.call("resume_all_bindings", ojson::object()).has_value());
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(changed->dump(),
            R"({"success":false,"binding":null,"error":"Failed to register shortcut: Shortcut 'ctrl+option+v' is already in use"})");
  EXPECT_EQ(core.store->settings_from_store().bindings.at("fix_word").current_binding, "ctrl+alt+f");
  EXPECT_TRUE(core.backend->is_grabbed({in::Chord::CTRL | in::Chord::ALT, in::code::V}));
  EXPECT_TRUE(core.backend->is_grabbed({in::Chord::CTRL | in::Chord::ALT, in::code::F}));
}

TEST(ShortcutCommands, ArgumentErrorsAndMissingParts) {
  ShortcutCore core;
  Dispatcher d(core.parts, all_arms());
  auto bad = d.call("run_keyboard_diagnostic", {{"durationSecs", "ten"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid args `durationSecs` for command `run_keyboard_diagnostic`")) << bad.error();
  auto missing = d.call("change_binding", {{"id", "transcribe"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "invalid args `binding` for command `change_binding`: command change_binding missing required key binding");
  auto enigo = d.call("initialize_enigo", ojson::object());
  ASSERT_FALSE(enigo.has_value());
  EXPECT_TRUE(enigo.error().starts_with("Failed to initialize input system: ")) << enigo.error();
  CoreFixture bare;
  Dispatcher d2(bare.parts, all_arms());
  auto none = d2.call("get_keyboard_implementation", ojson::object());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "command get_keyboard_implementation needs the managed state `shortcuts`, which the core has not registered");
}
