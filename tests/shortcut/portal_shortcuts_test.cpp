// The shortcut subsystem over the GlobalShortcuts portal backend, the stand-in portal on a
// private bus: when the desktop ends the session and will not bind the shortcuts again, the
// bindings stop counting as registered, one held goes up, and the pages are told why.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/dbus_session.hpp"
#include "platform/input/fake_portal.hpp"
#include "platform/input/linux_input.hpp"
#include "shortcut/fixture.hpp"

namespace bf::shortcut::testing {
namespace {

using bf::test::FakePortal;
using Strings = std::vector<std::string>;

struct PortalShortcuts {
  TempDir dir;
  std::shared_ptr<settings::SettingsStore> store = std::make_shared<settings::SettingsStore>(dir.path());
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  bf::test::DbusSession bus{bf::test::DbusSession::kNoActivation};
  std::unique_ptr<FakePortal> portal;
  std::shared_ptr<Shortcuts> shortcuts;
  Receiver<ShortcutEvent> events;

  // False when the rig cannot be made here.
  bool open() {
    if (bus.address().empty()) return false;
    portal = std::make_unique<FakePortal>(bus.address());
    if (!portal->ok()) return false;
    auto backend = in::portal_shortcut_backend({bus.address(), nullptr, std::chrono::seconds(20)});
    if (!backend) return false;
    (void)store->update_settings(
        [](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::global_shortcuts; });
    ShortcutsDeps deps;
    deps.store = store;
    deps.events = sink;
    deps.backend = *backend;
    shortcuts = std::make_shared<Shortcuts>(std::move(deps));
    auto [tx, rx] = make_channel<ShortcutEvent>();
    events = std::move(rx);
    shortcuts->set_event_handler([tx](const ShortcutEvent& e) { tx.send(e); });
    return true;
  }
  ~PortalShortcuts() { shortcuts.reset(); }
  std::optional<ShortcutEvent> next(std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto& clock = *Clock::system();
    return events.recv_until(clock, clock.now() + wait);
  }
  // Waits (real time, bounded) until the pages were told of the bindings.
  std::vector<RecordingEventSink::Event> wait_told() const {
    for (int i = 0; i < 200 && told_bindings().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return told_bindings();
  }
  std::vector<RecordingEventSink::Event> told_bindings() const {
    std::vector<RecordingEventSink::Event> out;
    for (auto& e : sink->named("settings-changed"))
      if (e.payload.value("setting", "") == "bindings") out.push_back(e);
    return out;
  }
};

TEST(PortalShortcuts, BindingsTheDesktopDropsAreNoLongerRegisteredAndThePagesAreTold) {
  PortalShortcuts rig;
  ASSERT_TRUE(rig.open()) << "no private bus or stand-in portal";
  initialize_shortcuts(*rig.shortcuts);
  const auto bound = rig.portal->bound("s1");
  ASSERT_TRUE(std::ranges::find(bound, "ctrl+option+v") != bound.end()) << ::testing::PrintToString(bound);
  auto& facility = rig.shortcuts->inner().facility;
  auto paste = *GlobalFacility::parse("ctrl+option+v");
  ASSERT_TRUE(facility.is_registered(paste));

  // Held when the desktop ends the session and refuses the fresh one.
  rig.portal->press("s1", "ctrl+option+v", true);
  auto down = rig.next();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->binding_id, "repaste_last");
  EXPECT_TRUE(down->pressed);
  rig.portal->set_bind_answer(FakePortal::Answer::refuse);
  rig.portal->close_session("s1");

  auto up = rig.next();
  ASSERT_TRUE(up) << "a binding held as it was lost never went up";
  EXPECT_EQ(up->binding_id, "repaste_last");
  EXPECT_FALSE(up->pressed);
  const auto told = rig.wait_told();
  ASSERT_EQ(told.size(), 1u) << "the pages were not told, or told more than once";
  const std::string error = told[0].payload.value("error", "");
  EXPECT_NE(error.find("These shortcuts no longer work: "), std::string::npos) << error;
  EXPECT_NE(error.find("Paste last transcript again"), std::string::npos) << error;
  EXPECT_NE(error.find("the desktop ended the shortcuts session and did not bind them again: the desktop refused the "
                       "shortcuts"),
            std::string::npos)
      << error;
  for (const auto& id : bound)
    EXPECT_FALSE(facility.is_registered(*GlobalFacility::parse(id))) << id << " still counts as registered";

  // A change registers it again, in a session of its own.
  rig.portal->set_bind_answer(FakePortal::Answer::grant);
  auto changed = change_binding(*rig.shortcuts, "repaste_last", "ctrl+alt+b");
  ASSERT_TRUE(changed && changed->success) << (changed ? changed->error.value_or("") : changed.error());
  EXPECT_TRUE(facility.is_registered(*GlobalFacility::parse("ctrl+option+b")));
  EXPECT_EQ(rig.portal->bound(rig.portal->last_session()), Strings{"ctrl+option+b"});
}

}  // namespace
}  // namespace bf::shortcut::testing
