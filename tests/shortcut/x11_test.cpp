// The real X11 source and key-grab backend under a private Xvfb, keys pressed through XTest:
// the default dictation shortcut (the right Option key alone, under native keys) and an
// ordinary combination (under global shortcuts) reach the shortcut handler, press and release.
#include <fstream>
#include <sstream>

#include "base/recording_event_sink.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/secure_input_ports.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/input/linux_input.hpp"
#include "platform/secure_input/probe.hpp"
#include "shortcut/fixture.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "shortcut/xtest_keys.hpp"

using namespace bf::shortcut;
using namespace bf::shortcut::testing;

namespace {

struct X11Rig : Rig {
  explicit X11Rig(const std::string& display, KeyboardImplementation impl) : Rig(impl) {
    auto& deps = s().inner().deps;
    deps.input = in::x11_input_factory(display);
    auto backend = in::x11_shortcut_backend(display);
    EXPECT_TRUE(backend) << backend.error().full();
    if (backend) {
      // The facility was built over the virtual backend: rebuild the handle over the real one.
      ShortcutsDeps d;
      d.store = store;
      d.events = sink;
      d.backend = *backend;
      d.input = in::x11_input_factory(display);
      shortcuts = std::make_shared<Shortcuts>(std::move(d));
      auto [tx, rx] = bf::make_channel<ShortcutEvent>();
      events = std::move(rx);
      shortcuts->set_event_handler([tx](const ShortcutEvent& e) { tx.send(e); });
    }
  }
  std::string take(int n) {
    std::vector<ShortcutEvent> got;
    for (int i = 0; i < n; ++i)
      if (auto e = next()) got.push_back(*e);
    return describe(got);
  }
};

}  // namespace

TEST(X11, ModifierOnlyAndCombinationsUnderBothImplementations) {
  bf::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  X11Rig rig(xvfb.display(), KeyboardImplementation::native_keys);
  initialize_shortcuts(rig.s());
  ASSERT_EQ(get_keyboard_implementation(rig.s()), "native_keys");
  // The default dictation binding, the right Option (AltGr / Alt_R) key alone.
  xt.key("Alt_R", true);
  EXPECT_EQ(rig.take(1), "transcribe:option_right:down ");
  xt.key("Alt_R", false);
  EXPECT_EQ(rig.take(1), "transcribe:option_right:up ");
  // The left one is another key.
  xt.tap({"Alt_L"});
  // A combination under native keys.
  xt.tap({"Control_L", "Alt_L", "v"});
  EXPECT_EQ(rig.take(2), "repaste_last:ctrl+alt+v:down repaste_last:ctrl+alt+v:up ");
  // Changed while held: its release comes at once.
  ASSERT_TRUE(change_binding(rig.s(), "transcribe", "shift_right+f5")->success);
  xt.key("Shift_R", true);
  xt.key("F5", true);
  EXPECT_EQ(rig.take(1), "transcribe:shift_right+f5:down ");
  ASSERT_TRUE(change_binding(rig.s(), "transcribe", "option_right")->success);
  EXPECT_EQ(rig.take(1), "transcribe:shift_right+f5:up ");
  xt.key("F5", false);
  xt.key("Shift_R", false);

  // Global shortcuts: the key grabs of the root window.
  auto sw = change_keyboard_implementation_setting(rig.s(), "global_shortcuts");
  ASSERT_TRUE(sw) << sw.error();
  EXPECT_EQ(sw->reset_bindings, std::vector<std::string>{"transcribe"});
  xt.tap({"Alt_L", "space"});
  EXPECT_EQ(rig.take(2), "transcribe:option+space:down transcribe:option+space:up ");
  // The modifier released first still ends the shortcut.
  xt.key("Control_L", true);
  xt.key("Alt_L", true);
  xt.key("v", true);
  xt.key("Control_L", false);
  xt.key("Alt_L", false);
  xt.key("v", false);
  EXPECT_EQ(rig.take(2), "repaste_last:ctrl+option+v:down repaste_last:ctrl+option+v:up ");
}

namespace {

// One step of a key script: an X key name, or "#<n>" for pointer button n.
void act(bf::test::XTestKeys& xt, const char* what, bool down) {
  if (what[0] == '#') xt.button(static_cast<unsigned>(std::atoi(what + 1)), down);
  else xt.key(what, down);
}

}  // namespace

// While a grabbed combination is held the app's passive grab is active; the listener must
// still see every release, whatever goes up first, or it keeps the modifiers as held and
// plain letters typed afterwards fire other bindings (a plain "v" firing paste-again).
TEST(X11, EveryReleaseOrderEndsTheBindingAndLeavesNoModifierHeld) {
  bf::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  // Another program's text view has the focus; what it receives is what it would type.
  bf::test::DbusSession bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  TempDir dir;
  const auto typed = dir.path() / "view.txt";
  bf::test::TextWindow window(xvfb.display(), bus.address(), typed, "");
  ASSERT_TRUE(bf::test::wait_until([&] { return window.ready(); })) << "the text window never took the focus";
  X11Rig rig(xvfb.display(), KeyboardImplementation::native_keys);
  initialize_shortcuts(rig.s());
  ASSERT_EQ(get_keyboard_implementation(rig.s()), "native_keys");

  struct Form {
    const char* binding;
    std::vector<const char*> press;
    std::vector<std::vector<const char*>> release_orders;
  };
  const std::vector<Form> forms = {
      {"ctrl+alt+b",
       {"Control_L", "Alt_L", "b"},
       {{"b", "Alt_L", "Control_L"}, {"Control_L", "Alt_L", "b"}, {"Alt_L", "b", "Control_L"}}},
      {"ctrl+shift", {"Control_L", "Shift_L"}, {{"Shift_L", "Control_L"}, {"Control_L", "Shift_L"}}},
      {"option_right", {"Alt_R"}, {{"Alt_R"}}},
      {"shift_right+f5", {"Shift_R", "F5"}, {{"F5", "Shift_R"}, {"Shift_R", "F5"}}},
      {"ctrl+mousex2", {"Control_L", "#9"}, {{"#9", "Control_L"}, {"Control_L", "#9"}}},
  };
  std::string letters;
  for (const auto& form : forms) {
    auto changed = change_binding(rig.s(), "transcribe", form.binding);
    ASSERT_TRUE(changed && changed->success) << form.binding;
    const std::string text = rig.settings().bindings.at("transcribe").current_binding;
    for (const auto& order : form.release_orders) {
      std::string seen = form.binding;
      for (auto k : order) seen += std::string(" ") + k + "-up";
      SCOPED_TRACE(seen);
      for (auto k : form.press) act(xt, k, true);
      for (auto k : order) act(xt, k, false);
      // Plain letters, some of them the main keys of ctrl+alt bindings, then a known chord.
      for (auto letter : {"v", "m", "s", "p", "f", "b"}) xt.tap({letter});
      letters += "vmspfb";
      xt.tap({"Control_L", "Alt_L", "v"});
      EXPECT_EQ(rig.take(4), "transcribe:" + text + ":down transcribe:" + text +
                                 ":up repaste_last:ctrl+alt+v:down repaste_last:ctrl+alt+v:up ");
      EXPECT_EQ(describe(rig.settle()), "");
    }
  }
  // The letters reached the other program exactly, and no grabbed combination did.
  auto slurp = [&] {
    std::ifstream in(typed, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_TRUE(bf::test::wait_until([&] { return slurp() == letters; })) << slurp();
}

// The secure-input monitor over the real probe, passes driven by a manual clock. Holding one of
// the app's own grabbed combinations makes the server answer the probe as if the keyboard were
// taken; that must not count. Another client's grab is reported, but the listener keeps seeing
// the keys through it, so nothing is shadowed and the tray shows no warning.
TEST(X11, TheSecureInputMonitorLeavesTheAppsOwnGrabsOutAndReportsAnotherClients) {
  bf::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  X11Rig rig(xvfb.display(), KeyboardImplementation::native_keys);
  initialize_shortcuts(rig.s());

  auto probe = bf::platform::secure_input::make_x11_probe(xvfb.display(), in::x11_holds_keyboard_grab);
  ASSERT_TRUE(probe);
  auto clock = std::make_shared<bf::ManualClock>();
  auto events = std::make_shared<bf::RecordingEventSink>();
  SecureInputState monitor(probe, rig.store, events, clock);
  std::vector<std::string> shadowed;
  auto ports = std::make_shared<bf::shortcut::testing::FakeSecureInputPorts>();
  ports->parse_with = [](std::string_view) {
    return std::optional<ParsedHotkey>(ParsedHotkey{mods::control_left | mods::control_right, "v"});
  };
  ports->canonical_with = [](std::uint32_t, const std::string& key) { return "control+" + key; };
  ports->registers = [](std::string_view id) { return id == "repaste_last"; };
  ports->register_with = [&](const bf::settings::ShortcutBinding& b) -> bf::Result<void> {
    shadowed.push_back(b.id);
    return {};
  };
  monitor.set_ports(ports);
  auto seconds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock->advance(std::chrono::seconds(1));
      monitor.poll();
    }
  };

  // Our own grab, held five seconds.
  xt.key("Control_L", true);
  xt.key("Alt_L", true);
  xt.key("v", true);
  EXPECT_EQ(rig.take(1), "repaste_last:ctrl+alt+v:down ");
  ASSERT_TRUE(in::x11_holds_keyboard_grab());
  seconds(5);
  EXPECT_FALSE(monitor.enabled_flag());
  EXPECT_FALSE(monitor.sustained());
  EXPECT_FALSE(monitor.status().enabled);
  EXPECT_FALSE(monitor.tray_warning());
  EXPECT_TRUE(shadowed.empty());
  EXPECT_TRUE(events->named("secure-input-changed").empty());
  xt.key("Control_L", false);
  xt.key("Alt_L", false);
  xt.key("v", false);
  EXPECT_EQ(rig.take(1), "repaste_last:ctrl+alt+v:up ");
  EXPECT_FALSE(in::x11_holds_keyboard_grab());

  // Another client takes the keyboard.
  bf::test::XKeyboardGrab other(xvfb.display());
  ASSERT_TRUE(other.grab());
  seconds(4);
  EXPECT_TRUE(monitor.enabled_flag());
  EXPECT_TRUE(monitor.sustained());
  auto status = monitor.status();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.fallback_active);
  EXPECT_FALSE(monitor.tray_warning());
  EXPECT_TRUE(shadowed.empty());
  // What makes the fallback needless here: the binding still fires through the other grab.
  xt.tap({"Control_L", "Alt_L", "v"});
  EXPECT_EQ(rig.take(2), "repaste_last:ctrl+alt+v:down repaste_last:ctrl+alt+v:up ");
  other.ungrab();
  seconds(1);
  EXPECT_FALSE(monitor.enabled_flag());
  auto changes = events->named("secure-input-changed");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().payload["enabled"], false);
}

// Key edges carry the app's steady clock, not the server's 32-bit millisecond times, which
// wrap after 49.7 days of uptime and would put the bounce and double-tap deadlines in the past.
// The clock here stands at 60 days.
TEST(X11, KeyEdgesAreStampedWithTheAppsClock) {
  bf::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  auto clock = std::make_shared<bf::ManualClock>();
  clock->advance(std::chrono::hours(24 * 60));
  auto& real = *bf::Clock::system();
  auto wait = std::chrono::seconds(20);

  auto source = in::x11_input_factory(xvfb.display(), clock)();
  ASSERT_TRUE(source);
  auto [tx, rx] = bf::make_channel<in::InputEvent>();
  ASSERT_TRUE((*source)->start([tx](const in::InputEvent& e) {
    if (e.kind == in::InputEvent::Kind::key) tx.send(e);
    return in::Verdict::deliver;
  }));
  xt.tap({"b"});
  for (bool pressed : {true, false}) {
    auto e = rx.recv_until(real, real.now() + wait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, code::B);
    EXPECT_EQ(e->pressed, pressed);
    EXPECT_EQ(e->time, clock->now());
  }
  (*source)->stop();

  auto backend = in::x11_shortcut_backend(xvfb.display(), clock);
  ASSERT_TRUE(backend);
  auto [btx, brx] = bf::make_channel<bf::Clock::time_point>();
  (*backend)->set_handler([btx](const in::Chord&, bool, bf::Clock::time_point t) { btx.send(t); });
  ASSERT_TRUE((*backend)->grab({in::Chord::CTRL | in::Chord::ALT, code::K}, "ctrl+alt+k"));
  xt.tap({"Control_L", "Alt_L", "k"});
  for (int edge = 0; edge < 2; ++edge) {
    auto t = brx.recv_until(real, real.now() + wait);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, clock->now());
  }
}

// A combination another client (a window manager) holds cannot be grabbed; the listener still
// sees it, and the warning comes once, not again with every later registration.
TEST(X11, ACombinationAnotherClientHoldsIsWarnedOfOnce) {
  bf::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  bf::test::XTestKeys xt(xvfb.display());
  ASSERT_TRUE(xt.ok());
  bf::test::XKeyboardGrab wm(xvfb.display());
  ASSERT_TRUE(wm.grab_ctrl_alt("m"));
  bf::log::ScopedCapture logs;
  X11Rig rig(xvfb.display(), KeyboardImplementation::native_keys);
  initialize_shortcuts(rig.s());
  ASSERT_TRUE(change_binding(rig.s(), "transcribe", "ctrl+alt+b")->success);
  ASSERT_TRUE(change_binding(rig.s(), "repaste_last", "ctrl+alt+g")->success);
  std::size_t warned = 0;
  for (const auto& r : logs.records())
    if (r.message.starts_with("a registered combination stays visible to other applications")) ++warned;
  EXPECT_EQ(warned, 1u);
  xt.tap({"Control_L", "Alt_L", "g"});
  EXPECT_EQ(rig.take(2), "repaste_last:ctrl+alt+g:down repaste_last:ctrl+alt+g:up ");
}
