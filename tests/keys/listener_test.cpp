// Scripted replays through the tap and the dispatcher: which hotkey events each key stroke
// gives and which events are kept from other applications.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "keys/listener.hpp"

using namespace bf::keys;
namespace in = bf::platform::input;
namespace code = bf::platform::input::code;
using V = in::Verdict;

namespace {


class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_shared<in::ScriptedInputHub>();
    auto m = HotkeyManager::create(hub->factory(), swallow);
    ASSERT_TRUE(m);
    dispatcher = std::make_unique<HotkeyDispatcher>(std::move(*m));
  }

  HotkeyId reg(const char* text) {
    auto id = dispatcher->register_hotkey(text);
    EXPECT_TRUE(id) << text;
    return id.value_or(999);
  }
  V key(std::uint16_t c, bool pressed, bool repeat = false) { return hub->key(c, pressed, repeat).at(0); }
  V tap(std::uint16_t c) {
    auto v = key(c, true);
    key(c, false);
    return v;
  }

  // Every hotkey event of what was sent so far.
  std::vector<std::pair<HotkeyId, HotkeyState>> drain() {
    EXPECT_TRUE(dispatcher->wait_dispatched());
    std::vector<std::pair<HotkeyId, HotkeyState>> out;
    while (auto e = dispatcher->events().try_recv()) out.emplace_back(e->id, e->state);
    return out;
  }

  using Events = std::vector<std::pair<HotkeyId, HotkeyState>>;
  static constexpr HotkeyState P = HotkeyState::Pressed, R = HotkeyState::Released;

  std::shared_ptr<in::ScriptedInputHub> hub;
  std::shared_ptr<SwallowSet> swallow = std::make_shared<SwallowSet>();
  std::unique_ptr<HotkeyDispatcher> dispatcher;
};

}  // namespace

TEST_F(Replay, ModifierOnlyRightSideIsWithheldPressAndReleaseAlike) {
  auto id = reg("option_right");
  EXPECT_EQ(key(code::RIGHTALT, true), V::withhold);
  EXPECT_EQ(key(code::RIGHTALT, false), V::withhold) << "a withheld press has its release withheld too";
  EXPECT_EQ(drain(), (Events{{id, P}, {id, R}}));
  EXPECT_EQ(key(code::LEFTALT, true), V::deliver);
  EXPECT_EQ(key(code::LEFTALT, false), V::deliver);
  EXPECT_EQ(drain(), Events{});
}

TEST_F(Replay, ModifierOnlyReleasesWhenItsModifiersStopMatching) {
  auto either = reg("option");
  key(code::LEFTALT, true);
  key(code::RIGHTALT, true);
  key(code::LEFTALT, false);  // still one option held
  EXPECT_EQ(drain(), (Events{{either, P}}));
  key(code::RIGHTALT, false);
  EXPECT_EQ(drain(), (Events{{either, R}}));
  // A further modifier pressed while it is held does not release it; the shift press no longer
  // matches a bare "option", so it fires nothing new either.
  key(code::RIGHTALT, true);
  key(code::LEFTSHIFT, true);
  EXPECT_EQ(drain(), (Events{{either, P}}));
  key(code::LEFTSHIFT, false);
  key(code::RIGHTALT, false);
  EXPECT_EQ(drain(), (Events{{either, R}}));
}

TEST_F(Replay, CombinationsBySideAndExtraModifiers) {
  auto left_a = reg("ctrl_left+a");
  auto cmd_k = reg("cmd+k");
  key(code::RIGHTCTRL, true);
  EXPECT_EQ(tap(code::A), V::deliver);
  key(code::LEFTCTRL, true);
  EXPECT_EQ(tap(code::A), V::withhold);
  key(code::LEFTCTRL, false);
  key(code::RIGHTCTRL, false);
  key(code::LEFTMETA, true);
  key(code::LEFTSHIFT, true);
  EXPECT_EQ(tap(code::K), V::deliver) << "shift is held but not part of cmd+k";
  key(code::LEFTSHIFT, false);
  EXPECT_EQ(tap(code::K), V::withhold);
  key(code::LEFTMETA, false);
  EXPECT_EQ(drain(), (Events{{left_a, P}, {left_a, R}, {cmd_k, P}, {cmd_k, R}}));
}

TEST_F(Replay, KeypadEnterFiresReturnButNotTheOtherWay) {
  auto ret = reg("return");
  EXPECT_EQ(tap(code::KPENTER), V::withhold);
  EXPECT_EQ(drain(), (Events{{ret, P}, {ret, R}}));
  ASSERT_TRUE(dispatcher->unregister_hotkey(ret));
  auto kp = reg("keypadenter");
  EXPECT_EQ(tap(code::ENTER), V::deliver);
  EXPECT_EQ(tap(code::KPENTER), V::withhold);
  EXPECT_EQ(drain(), (Events{{kp, P}, {kp, R}}));
}

TEST_F(Replay, ModifierReleasedFirstEndsTheComboAndTheKeyUpStaysBalanced) {
  auto id = reg("ctrl+a");
  key(code::LEFTCTRL, true);
  EXPECT_EQ(key(code::A, true), V::withhold);
  key(code::LEFTCTRL, false);
  EXPECT_EQ(drain(), (Events{{id, P}, {id, R}}));
  EXPECT_EQ(key(code::A, false), V::withhold) << "its key-down was withheld, so is its key-up";
  EXPECT_EQ(drain(), Events{});
}

TEST_F(Replay, AutoRepeatGivesOnePressAndIsWithheld) {
  auto id = reg("ctrl+space");
  key(code::LEFTCTRL, true);
  EXPECT_EQ(key(code::SPACE, true), V::withhold);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(key(code::SPACE, true, true), V::withhold);
  EXPECT_EQ(key(code::SPACE, false), V::withhold);
  key(code::LEFTCTRL, false);
  EXPECT_EQ(drain(), (Events{{id, P}, {id, R}}));
}

TEST_F(Replay, MouseButtons) {
  auto x1 = reg("mouse4");
  auto ctrl_click = reg("ctrl+mouseleft");
  EXPECT_EQ(hub->button(code::MOUSE_SIDE, true).at(0), V::deliver);
  EXPECT_EQ(hub->button(code::MOUSE_SIDE, false).at(0), V::deliver);
  hub->button(code::MOUSE_LEFT, true);
  hub->button(code::MOUSE_LEFT, false);
  key(code::LEFTCTRL, true);
  EXPECT_EQ(hub->button(code::MOUSE_LEFT, true).at(0), V::deliver) << "clicks are never withheld";
  hub->button(code::MOUSE_LEFT, false);
  key(code::LEFTCTRL, false);
  EXPECT_EQ(drain(), (Events{{x1, P}, {x1, R}, {ctrl_click, P}, {ctrl_click, R}}));
}

TEST_F(Replay, FnAndUnknownCodes) {
  auto fn_f = reg("fn+f");
  auto fn = reg("fn");
  EXPECT_EQ(key(0x54, true), V::deliver);  // no key of the language
  key(0x54, false);
  EXPECT_EQ(key(code::FN, true), V::withhold);
  EXPECT_EQ(tap(code::F), V::withhold);
  key(code::FN, false);
  EXPECT_EQ(drain(), (Events{{fn, P}, {fn_f, P}, {fn_f, R}, {fn, R}}));
}

TEST_F(Replay, ResyncForgetsAModifierWhoseReleaseWasLost) {
  auto id = reg("a");
  key(code::LEFTSHIFT, true);  // its release never arrives
  EXPECT_EQ(tap(code::A), V::deliver);
  in::InputEvent sync;
  sync.kind = in::InputEvent::Kind::resync;
  hub->send(sync);
  EXPECT_EQ(tap(code::A), V::withhold);
  EXPECT_EQ(drain(), (Events{{id, P}, {id, R}}));
}

TEST_F(Replay, UnregisteredWhileHeldGivesItsRelease) {
  auto id = reg("option_right");
  key(code::RIGHTALT, true);
  EXPECT_EQ(drain(), (Events{{id, P}}));
  ASSERT_TRUE(dispatcher->unregister_hotkey(id));
  EXPECT_EQ(drain(), (Events{{id, R}}));
  EXPECT_EQ(key(code::RIGHTALT, false), V::withhold) << "the press was withheld";
  EXPECT_EQ(drain(), Events{});
}

TEST_F(Replay, RegistrationIdsAndRefusals) {
  EXPECT_EQ(reg("f24"), 0u);
  auto a = reg("ctrl+a");
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(reg("ctrl_left+a"), 2u) << "a one-sided form is another hotkey";
  auto dup = dispatcher->register_hotkey("Ctrl + A");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Hotkey already registered: Ctrl+A (id: HotkeyId(1))");
  ASSERT_TRUE(dispatcher->unregister_hotkey(a));
  auto again = dispatcher->unregister_hotkey(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Hotkey with id HotkeyId(1) not found");
  EXPECT_EQ(reg("ctrl+a"), 3u) << "ids are never reused";
  EXPECT_EQ(dispatcher->register_hotkey("ctrl+nope").error().message(), "Unknown key: nope");
}

TEST_F(Replay, TheSourceIsToldWhichCombinationsToWithhold) {
  reg("ctrl+alt+v");
  reg("f24");
  reg("option_right");
  reg("ctrl_left+b");
  reg("mouse4");
  reg("shift+return");
  auto w = hub->withheld();
  auto has = [&](in::Chord c) { return std::find(w.begin(), w.end(), c) != w.end(); };
  EXPECT_TRUE(has({in::Chord::CTRL | in::Chord::ALT, code::V}));
  EXPECT_TRUE(has({0, 194}));  // the sentinel f24
  EXPECT_TRUE(has({in::Chord::SHIFT, code::ENTER}));
  EXPECT_TRUE(has({in::Chord::SHIFT, code::KPENTER}));
  EXPECT_EQ(w.size(), 4u) << "modifier-only, one-sided and mouse hotkeys are only watched";
}

TEST(Listener, RawEventsWithoutADispatcher) {
  auto hub = std::make_shared<in::ScriptedInputHub>();
  auto m = HotkeyManager::create(hub->factory());
  ASSERT_TRUE(m);
  hub->button(code::MOUSE_LEFT, true);  // plain click: not reported
  hub->key(code::RIGHTALT, true);
  hub->key(code::A, true);
  hub->button(code::MOUSE_MIDDLE, true);
  auto& raw = (*m)->raw_events();
  auto e1 = raw.try_recv();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->kind, 1u);
  EXPECT_EQ(e1->changed, Modifiers::OPT_RIGHT);
  EXPECT_EQ(e1->modifiers.bits, Modifiers::OPT_RIGHT);
  EXPECT_FALSE(e1->key);
  auto e2 = raw.try_recv();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind, 0u);
  EXPECT_EQ(e2->key, Key::A);
  EXPECT_EQ(e2->modifiers.bits, Modifiers::OPT_RIGHT);
  auto e3 = raw.try_recv();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->key, Key::MouseMiddle);
  EXPECT_FALSE(raw.try_recv());
  EXPECT_EQ(hub->key(code::A, false).at(0), V::deliver) << "no swallow set: nothing is withheld";
  m->reset();
  EXPECT_EQ(hub->started(), 0u) << "releasing the manager stops its source";
}

TEST(Listener, SourceRefusalBecomesTheListenerError) {
  auto hub = std::make_shared<in::ScriptedInputHub>();
  hub->refuse_start("no input devices");
  auto m = HotkeyManager::create(hub->factory());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Failed to create event tap: no input devices");
}

// The source hears of a registration with the dispatcher's lock released: a source that
// waits for its own thread, which dispatches under that lock, would otherwise never return.
TEST_F(Replay, TheSourceIsToldWithTheDispatcherUnlocked) {
  std::vector<bool> answered;
  std::vector<std::thread> calls;  // joined at the end: each ends once the lock is free
  swallow->on_change([&](const std::vector<Hotkey>&) {
    std::promise<void> done;
    auto finished = done.get_future();
    calls.emplace_back([d = dispatcher.get(), done = std::move(done)]() mutable {
      (void)d->unregister_hotkey(12345);
      done.set_value();
    });
    answered.push_back(finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  });
  answered.clear();  // on_change itself reports the set once
  const HotkeyId id = reg("ctrl+alt+v");
  EXPECT_TRUE(dispatcher->unregister_hotkey(id));
  swallow->on_change(nullptr);
  for (auto& t : calls) t.join();
  EXPECT_EQ(answered, (std::vector<bool>{true, true})) << "register, unregister";
}
