// The delivery on the virtual desktop: a settings record the test changes, a manual clock
// that the delivery's own pauses move forward, a main-thread queue the test drains, the
// recorded focus verdicts and paste-missed notices.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "fixtures/delivery_ports.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "commands/external_script.hpp"
#include "dictation/delivery/paste.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation::testing {

namespace pd = platform::desktop;
using Entry = pd::VirtualDesktop::Entry;
using K = Entry::Kind;

struct Rig {
  std::shared_ptr<pd::VirtualDesktop> desktop = std::make_shared<pd::VirtualDesktop>();
  std::shared_ptr<pd::KeySynthesizerState> keys = std::make_shared<pd::KeySynthesizerState>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  settings::AppSettings settings = settings::get_default_settings();
  std::mutex mu;
  std::deque<std::function<void()>> main_queue;
  std::vector<bool> verdicts;  // note_focus_verdict(changed)
  int notices = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> late_failures;
  std::optional<std::string> history_text;
  std::unique_ptr<TextDelivery> delivery;
  std::size_t editor = 0, other = 0;

  explicit Rig(bool with_keyboard = true) {
    settings.append_trailing_space = false;
    settings.paste_delay_ms = 0;
    settings.paste_delay_after_ms = 0;
    if (with_keyboard) {
      EXPECT_TRUE(pd::initialize_enigo(*keys, desktop.get()));
    }
    pd::VirtualDesktop::App a;
    a.identity = {std::string("org.gnome.TextEditor"), "Text Editor", 4100};
    editor = desktop->add_app(a);
    pd::VirtualDesktop::App b;
    b.identity = {std::string("firefox"), "Firefox", 4200};
    other = desktop->add_app(b);
    desktop->set_frontmost(editor);
    delivery = std::make_unique<TextDelivery>(keys, deps());
  }

  DeliveryDeps deps() {
    DeliveryDeps d;
    d.desktop = desktop;
    d.settings = std::make_shared<FakeSettings>([this] {
      std::lock_guard g(mu);
      return settings;
    });
    d.clock = clock;
    d.sleeper = std::make_shared<FakeSleeper>([this](std::chrono::milliseconds ms) {
      {
        std::lock_guard g(mu);
        sleeps.push_back(ms);
      }
      clock->advance(ms);
    });
    d.main_loop = std::make_shared<FakeMainLoop>([this](std::function<void()> f) -> Result<void> {
      std::lock_guard g(mu);
      main_queue.push_back(std::move(f));
      return {};
    });
    d.focus_verdicts = std::make_shared<FakeFocusVerdicts>([this](bool changed) { verdicts.push_back(changed); });
    d.history = std::make_shared<FakeLatestTranscript>([this] { return history_text; });
    d.paste_missed = std::make_shared<FakePasteMissedNotice>([this] { ++notices; });
    d.script = std::make_shared<FakeScriptRunner>(
        [](const std::filesystem::path& p) { return commands::check_external_script_path(p); },
        [](const std::filesystem::path& p, const std::string& t, std::chrono::milliseconds dl) {
          return commands::run_external_script(p, t, dl);
        });
    d.script_deadline = std::chrono::milliseconds(5000);
    d.late_failures = std::make_shared<FakeLateFailure>([this](const Error& e) { late_failures.push_back(e.full()); });
    d.own_pid = 999999;
    return d;
  }

  void set(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard g(mu);
    change(settings);
  }

  // Runs the queued main-thread work; true when anything ran.
  bool drain() {
    bool ran = false;
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard g(mu);
        if (main_queue.empty()) return ran;
        f = std::move(main_queue.front());
        main_queue.pop_front();
      }
      f();
      ran = true;
    }
  }

  // Moves the clock until the settling paste has finished on the main thread.
  void settle() {
    for (int i = 0; i < 40000 && delivery->paste_settling(); ++i) {
      clock->advance(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      drain();
    }
    drain();
    ASSERT_FALSE(delivery->paste_settling()) << "the paste never settled";
  }

  // Waits (real time, bounded) for work from another thread to reach the main queue.
  void wait_main_work() {
    for (int i = 0; i < 20000; ++i) {
      if (drain()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no main-thread work arrived";
  }

  std::string field(std::size_t app) const { return desktop->app(app).field; }
};

}  // namespace bf::dictation::testing
