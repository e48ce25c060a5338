// The real X11 source and key-grab backend under a private Xvfb, keys pressed through XTest:
// the default dictation shortcut (the right Option key alone, under native keys) and an
// ordinary combination (under global shortcuts) reach the shortcut handler, press and release.
#include "fixtures/xvfb.hpp"
#include "platform/input/linux_input.hpp"
#include "shortcut/fixture.hpp"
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
  bf::ManagedState state;
  initialize_shortcuts(rig.s(), state);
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
