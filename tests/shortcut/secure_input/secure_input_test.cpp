// The secure-input monitor driven pass by pass: a scripted probe says whether the keyboard is
// held, a manual clock stands in for the one-second sleeps, and fake shortcut ports record
// what the fallback registers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "fixtures/secure_input_ports.hpp"
#include "shortcut/secure_input/secure_input.hpp"

namespace bf::shortcut {
namespace {

namespace fs = std::filesystem;
using platform::secure_input::Holder;
using platform::secure_input::ScriptedProbe;

// Shortcut texts as the key listener writes them: modifiers joined by "+", then the key.
const std::map<std::string, std::uint32_t, std::less<>> kModifiers = {
    {"command", mods::command_left | mods::command_right}, {"command_left", mods::command_left},
    {"command_right", mods::command_right},                {"shift", mods::shift_left | mods::shift_right},
    {"shift_left", mods::shift_left},                      {"shift_right", mods::shift_right},
    {"control", mods::control_left | mods::control_right}, {"control_left", mods::control_left},
    {"control_right", mods::control_right},                {"option", mods::option_left | mods::option_right},
    {"option_left", mods::option_left},                    {"option_right", mods::option_right},
    {"fn", mods::fn}};

std::optional<ParsedHotkey> parse(std::string_view text) {
  ParsedHotkey out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('+', start);
    std::string_view tok = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (tok.empty() || tok == "??") return std::nullopt;
    if (auto it = kModifiers.find(tok); it != kModifiers.end()) out.modifiers |= it->second;
    else if (out.key) return std::nullopt;
    else out.key = std::string(tok);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string canonical(std::uint32_t m, const std::string& key) {
  std::string out;
  auto side = [&](std::string_view name, std::uint32_t l, std::uint32_t r) {
    if (!(m & (l | r))) return;
    out += name;
    if ((m & l) && !(m & r)) out += "_left";
    if ((m & r) && !(m & l)) out += "_right";
    out += "+";
  };
  side("control", mods::control_left, mods::control_right);
  side("option", mods::option_left, mods::option_right);
  side("shift", mods::shift_left, mods::shift_right);
  side("command", mods::command_left, mods::command_right);
  return out + key;
}

using Bindings = std::map<std::string, std::string>;

struct Rig {
  std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "bf-secure-input-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir);
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  SecureInputState state{probe, store, events, clock};
  std::vector<std::string> registered, unregistered;
  std::set<std::string> refuse;
  std::shared_ptr<bf::shortcut::testing::FakeSecureInputPorts> ports = std::make_shared<bf::shortcut::testing::FakeSecureInputPorts>();

  explicit Rig(Bindings bindings,
               settings::KeyboardImplementation impl = settings::KeyboardImplementation::native_keys) {
    (void)store->update_settings([&](settings::AppSettings& s) {
      s.bindings.clear();
      for (auto& [id, text] : bindings) s.bindings[id] = {id, id, "", text, text};
      s.keyboard_implementation = impl;
    });
    auto p = ports;
    p->parse_with = parse;
    p->canonical_with = canonical;
    // The store keeps the default bindings too; only the ones named here may fire.
    p->registers = [bindings](std::string_view id) { return bindings.count(std::string(id)) > 0; };
    p->register_with = [this](const settings::ShortcutBinding& b) -> Result<void> {
      if (refuse.count(b.current_binding)) return fail("already in use by another application");
      registered.push_back(b.id + "=" + b.current_binding);
      return {};
    };
    p->unregister_with = [this](const settings::ShortcutBinding& b) -> Result<void> {
      unregistered.push_back(b.id + "=" + b.current_binding);
      return {};
    };
    state.set_ports(p);
  }
  ~Rig() { fs::remove_all(dir); }

  // One monitor pass after its one-second sleep.
  void tick(bool on) {
    probe->set_enabled(on);
    clock->advance(std::chrono::seconds(1));
    state.poll();
  }
  std::vector<RecordingEventSink::Event> changes() const { return events->named("secure-input-changed"); }
};

using Strings = std::vector<std::string>;

TEST(SecureInputMonitor, AShortPeriodGivesNoFallbackAndOneEventAtItsEnd) {
  Rig r(Bindings{{"transcribe", "option+space"}});
  r.probe->set_holder(Holder{4242, "pinentry"});
  r.tick(true);
  r.tick(true);
  EXPECT_TRUE(r.changes().empty());
  EXPECT_EQ(r.state.culprit()->name, "pinentry");
  r.tick(false);
  ASSERT_EQ(r.changes().size(), 1u);
  auto p = r.changes()[0].payload;
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["sustained"], false);
  EXPECT_EQ(p["fallback_active"], false);
  EXPECT_TRUE(r.registered.empty());
  EXPECT_FALSE(r.state.culprit());
  EXPECT_EQ(r.probe->holder_lookups(), 1);
}

TEST(SecureInputMonitor, AStuckStateShadowsTheKeyedBindingsOnceAndRemovesThemAtTheEnd) {
  Rig r(Bindings{{"a_right", "option_right+space"},
         {"b_both", "option+space"},
         {"c_fn", "fn+f5"},
         {"d_modifier_only", "option_right"},
         {"e_mouse", "Mouse4"},
         {"f_broken", "??"},
         {"cancel", "escape"}});
  log::ScopedCapture logs;
  r.tick(true);  // the period begins
  r.tick(true);
  r.tick(true);  // 2 whole seconds: not yet stuck
  EXPECT_TRUE(r.registered.empty());
  EXPECT_TRUE(r.changes().empty());
  r.tick(true);  // 3 seconds: the fallback starts
  EXPECT_EQ(r.registered, (Strings{"a_right=option+space", "b_both=option+space"}));
  ASSERT_EQ(r.changes().size(), 1u);
  auto p = r.changes()[0].payload;
  EXPECT_EQ(p["enabled"], true);
  EXPECT_EQ(p["sustained"], true);
  EXPECT_EQ(p["fallback_active"], true);
  EXPECT_EQ(p["covered_bindings"], nlohmann::ordered_json({"b_both"}));
  EXPECT_EQ(p["degraded_bindings"], nlohmann::ordered_json({"a_right"}));
  EXPECT_EQ(p["uncovered_bindings"], nlohmann::ordered_json({"c_fn", "f_broken"}));
  EXPECT_EQ(r.ports->tray_syncs, 1);

  for (int i = 0; i < 6; ++i) r.tick(true);  // later polls change nothing
  EXPECT_EQ(r.registered.size(), 2u);
  EXPECT_EQ(r.changes().size(), 1u);
  std::size_t warnings = 0;
  for (const auto& rec : logs.records())
    if (rec.message == "SecureInput held for 3s — keyed shortcuts are blocked; activating fallback") ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logs.contains("SecureInput fallback active: 1 covered, 1 degraded, 2 uncovered, 2 immune (user impact: true)"));

  r.tick(false);  // the period ends: every shadow goes
  EXPECT_EQ(r.unregistered, (Strings{"a_right=option+space", "b_both=option+space"}));
  ASSERT_EQ(r.changes().size(), 2u);
  p = r.changes()[1].payload;
  EXPECT_EQ(p["sustained"], false);
  EXPECT_EQ(p["fallback_active"], false);
  EXPECT_TRUE(p["covered_bindings"].empty());
  EXPECT_TRUE(r.state.shadows().empty());
}

TEST(SecureInputMonitor, TheGlobalShortcutImplementationNeverWantsTheFallbackButTheStatusStillReports) {
  Rig r(Bindings{{"transcribe", "option+space"}}, settings::KeyboardImplementation::global_shortcuts);
  r.probe->set_holder(Holder{77, "(process no longer running)"});
  for (int i = 0; i < 5; ++i) r.tick(true);
  EXPECT_TRUE(r.registered.empty());
  auto s = r.state.status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.sustained);
  EXPECT_EQ(s.culprit_pid, 77);
  EXPECT_FALSE(s.culprit_name);  // a vanished holder has no name to show
  EXPECT_FALSE(s.fallback_active);
}

// A desktop whose key listener sees the keys through another program's hold (X11 raw
// events): the state is reported, but nothing is blocked, so nothing is shadowed or warned of.
TEST(SecureInputMonitor, ADesktopWhoseListenerIsNotBlockedReportsTheStateWithoutFallbackOrWarning) {
  Rig r(Bindings{{"a_right", "option_right+space"}, {"c_fn", "fn+f5"}});
  r.probe->set_blocks_key_listener(false);
  r.probe->set_holder(Holder{4242, "xscreensaver"});
  log::ScopedCapture logs;
  for (int i = 0; i < 6; ++i) r.tick(true);
  EXPECT_TRUE(r.registered.empty());
  EXPECT_FALSE(r.state.tray_warning());
  auto s = r.state.status();
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.sustained);
  EXPECT_EQ(s.culprit_name, "xscreensaver");
  EXPECT_FALSE(s.fallback_active);
  EXPECT_TRUE(s.uncovered_bindings.empty());
  EXPECT_FALSE(logs.contains("SecureInput held for 3s — keyed shortcuts are blocked; activating fallback"));
  EXPECT_TRUE(logs.contains("SecureInput held for 3s — the key listener still sees every key; no fallback"));
  ASSERT_EQ(r.changes().size(), 1u);  // the state became stuck
  r.tick(false);
  EXPECT_EQ(r.changes().size(), 2u);
  EXPECT_FALSE(r.state.status().sustained);
}

// The diagnostic names whoever holds the keyboard when it asks, not the culprit remembered
// from the start of the period.
TEST(SecureInputMonitor, FindingTheHolderAsksTheProbeAgain) {
  Rig r(Bindings{{"transcribe", "option+space"}});
  r.probe->set_holder(Holder{11, "pinentry"});
  r.tick(true);
  r.probe->set_holder(Holder{22, "xscreensaver"});
  const int before = r.probe->holder_lookups();
  auto now = r.state.find_holder();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->pid, 22);
  EXPECT_EQ(now->name, "xscreensaver");
  EXPECT_EQ(r.probe->holder_lookups(), before + 1);
  EXPECT_EQ(r.state.culprit()->name, "pinentry");
  r.probe->set_holder(std::nullopt);
  EXPECT_FALSE(r.state.find_holder());
}

TEST(SecureInputMonitor, AnUnchangedPlanRegistersNothingAgainAndAChangedBindingMovesItsShadow) {
  Rig r(Bindings{{"transcribe", "control+k"}});
  for (int i = 0; i < 4; ++i) r.tick(true);
  ASSERT_EQ(r.registered, (Strings{"transcribe=control+k"}));
  log::ScopedCapture logs;
  r.state.reconcile_fallback();
  EXPECT_EQ(r.registered.size(), 1u);
  EXPECT_TRUE(r.unregistered.empty());
  EXPECT_TRUE(logs.contains("'transcribe' still registered via Carbon as 'control+k', left untouched"));

  (void)r.store->update_settings([](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "shift+k"; });
  r.state.reconcile_fallback();
  EXPECT_EQ(r.unregistered, (Strings{"transcribe=control+k"}));
  EXPECT_EQ(r.registered.back(), "transcribe=shift+k");
}

TEST(SecureInputMonitor, RecordingTimeBindingsAreShadowedOnlyWhileRegistered) {
  Rig r(Bindings{{"cancel", "escape"}, {"transcribe_submit", "command+enter"}});
  for (int i = 0; i < 4; ++i) r.tick(true);
  EXPECT_TRUE(r.registered.empty());
  r.state.set_cancel_registered(true);
  r.state.reconcile_fallback();
  EXPECT_EQ(r.registered, (Strings{"cancel=escape", "transcribe_submit=command+enter"}));
  r.state.set_cancel_registered(false);
  r.state.reconcile_fallback();
  EXPECT_EQ(r.unregistered.size(), 2u);
  EXPECT_FALSE(r.state.status().fallback_active);
}

TEST(SecureInputMonitor, ARefusedShadowIsUncoveredAndTheOthersStillRegister) {
  Rig r(Bindings{{"a", "control+j"}, {"b", "control+k"}});
  r.refuse.insert("control+j");
  for (int i = 0; i < 4; ++i) r.tick(true);
  auto s = r.state.status();
  EXPECT_EQ(s.uncovered_bindings, Strings{"a"});
  EXPECT_EQ(s.covered_bindings, Strings{"b"});
  EXPECT_EQ(r.registered, Strings{"b=control+k"});
}

TEST(SecureInputMonitor, TheFallbackWaitsUntilTheShortcutsAreInitialised) {
  Rig r(Bindings{{"transcribe", "control+k"}});
  r.ports->initialised = false;
  log::ScopedCapture logs;
  for (int i = 0; i < 4; ++i) r.tick(true);
  EXPECT_TRUE(r.registered.empty());
  EXPECT_TRUE(logs.contains("SecureInput fallback deferred until shortcuts are initialized"));
  r.ports->initialised = true;
  r.state.reconcile_fallback();  // what initialize_shortcuts runs once it has succeeded
  EXPECT_EQ(r.registered, Strings{"transcribe=control+k"});
}

TEST(SecureInputMonitor, ARefusedRecordingIsClearedByThePollThatSeesTheStateOff) {
  Rig r(Bindings{});
  EXPECT_FALSE(r.state.set_recorder_blocked());
  EXPECT_TRUE(r.state.set_recorder_blocked());  // a second attempt finds it already set
  EXPECT_TRUE(r.state.status().recorder_blocked);
  r.tick(false);
  ASSERT_EQ(r.changes().size(), 1u);
  EXPECT_EQ(r.changes()[0].payload["recorder_blocked"], false);
  r.tick(false);  // nothing more to tell
  EXPECT_EQ(r.changes().size(), 1u);
}

TEST(SecureInputMonitor, AnUnknownProbeCountsAsOff) {
  Rig r(Bindings{{"transcribe", "control+k"}});
  for (int i = 0; i < 5; ++i) {
    r.probe->set_enabled(std::nullopt);
    r.clock->advance(std::chrono::seconds(1));
    r.state.poll();
  }
  EXPECT_FALSE(r.state.status().enabled);
  EXPECT_FALSE(r.state.sustained());
  EXPECT_TRUE(r.changes().empty());
}

TEST(SecureInputMonitor, TheMonitorThreadPollsOnItsClockAndStopsWithItsOwner) {
  Rig r(Bindings{{"transcribe", "control+k"}});
  r.probe->set_enabled(true);
  ASSERT_TRUE(r.state.start_monitor());
  EXPECT_FALSE(r.state.start_monitor());  // at most one monitor
  // Advance a second at a time until the fallback is up; each step waits for the monitor to
  // be back in its wait (so the poll before has been acted on), then wakes one poll.
  for (int i = 0; i < 200 && r.registered.empty(); ++i) ASSERT_TRUE(r.clock->advance_when_waiting(std::chrono::seconds(1)));
  r.state.stop_monitor();
  EXPECT_EQ(r.registered, Strings{"transcribe=control+k"});
}

TEST(SecureInputMonitor, MouseKeysAreRecognisedByTheirName) {
  EXPECT_TRUE(is_mouse_key("Mouse4"));
  EXPECT_TRUE(is_mouse_key("mouse_left"));
  EXPECT_FALSE(is_mouse_key("mous"));
  EXPECT_FALSE(is_mouse_key("space"));
}

}  // namespace
}  // namespace bf::shortcut
