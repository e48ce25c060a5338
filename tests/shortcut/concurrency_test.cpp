// Binding changes while keys are pressed and the listener runs (run it under ThreadSanitizer):
// nothing deadlocks, and every press that reached the handler gets its release.
#include "shortcut/fixture.hpp"

#include <chrono>
#include <map>
#include <thread>

using namespace bf::shortcut;
using namespace bf::shortcut::testing;

TEST(Concurrency, ChangesWhileKeysArePressedLoseNoRelease) {
  Rig rig;
  ASSERT_TRUE(init_native_shortcuts(rig.s()));
  constexpr int kRounds = 200;
  std::atomic<bool> typing{true};
  // The events in order as they come; on a busy machine every round can fall while the
  // shortcuts are suspended, so the typing goes on until a press has come through (20 s at most).
  std::vector<ShortcutEvent> events;
  std::thread keys([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kRounds || (events.empty() && std::chrono::steady_clock::now() < give_up); ++i) {
      rig.key(code::RIGHTALT, true);
      rig.key(code::LEFTCTRL, true);
      rig.key(code::V, true);
      rig.key(code::V, false);
      rig.key(code::LEFTCTRL, false);
      rig.key(code::RIGHTALT, false);
      while (auto e = rig.events.try_recv()) events.push_back(*e);
    }
    typing = false;
  });
  auto changer = [&](const char* id, std::vector<const char*> texts) {
    return std::thread([&, id, texts] {
      for (int i = 0; typing; ++i) {
        auto r = change_binding(rig.s(), id, texts[i % texts.size()]);
        // Both threads pass through ctrl+v: the one that comes second is refused, rightly.
        const bool taken = r && !r->success && r->error &&
                           (r->error->find("already in use") != std::string::npos ||
                            r->error->find("already registered") != std::string::npos);
        EXPECT_TRUE(r && (r->success || taken)) << id << ": " << (r ? r->error.value_or("") : r.error());
      }
    });
  };
  auto a = changer("transcribe", {"option_right", "option", "option_right+ctrl", "ctrl+v"});
  auto b = changer("repaste_last", {"ctrl+alt+v", "ctrl+v", "ctrl_left+v"});
  std::thread recorder([&] {
    while (typing) {
      suspend_all_shortcuts(rig.s());
      resume_all_shortcuts(rig.s());
    }
  });
  keys.join();
  a.join();
  b.join();
  recorder.join();
  for (auto& e : rig.settle()) events.push_back(std::move(e));
  EXPECT_FALSE(events.empty());
  std::map<std::string, bool> held;
  for (const auto& e : events) {
    EXPECT_NE(held[e.binding_id], e.pressed) << e.binding_id << (e.pressed ? " pressed twice" : " released unpressed");
    held[e.binding_id] = e.pressed;
  }
  for (const auto& [id, down] : held) EXPECT_FALSE(down) << id << " was left pressed";
}
