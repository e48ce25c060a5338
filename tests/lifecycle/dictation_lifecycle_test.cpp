// The dictation's delivery and the local translator started and dropped many times with work
// still out: no thread they started is left, and what a stopped thread owed is done.
#include "fixtures/delivery_ports.hpp"
#include "fixtures/translator_settings.hpp"
#include "thread_count.hpp"
#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/delivery/delivery_rig.hpp"
#include "dictation/delivery/media_control.hpp"
#include "llm/translator/translator.hpp"
#include "platform/media/media.hpp"

namespace {

using bf::lifecycle::kCycles;
using bf::lifecycle::settled_thread_count;
using bf::lifecycle::thread_count;

using namespace std::chrono_literals;




// A clipboard paste still settling on a clock that never moves: dropping the delivery ends
// the watcher, which gives the user's clipboard back on its way out.
void run_delivery_with_settle_pending() {
  bf::dictation::testing::Rig rig;
  rig.set([](auto& s) { s.paste_method = bf::settings::PasteMethod::ctrl_v; });
  ASSERT_TRUE(rig.desktop->write_clipboard_text("the user's"));
  ASSERT_TRUE(rig.delivery->paste_text("dictated", true));
  ASSERT_TRUE(rig.delivery->paste_settling());
  rig.delivery.reset();
  EXPECT_EQ(rig.desktop->clipboard_text(), "the user's");
}

// A pause still asking the players when the media control goes: it is waited for, so the
// player is paused (and remembered) by the time the control is gone.
void run_media_control_with_pause_out() {
  using bf::platform::media::VirtualMediaPlayers;
  auto players = std::make_shared<VirtualMediaPlayers>();
  const std::string spotify = "org.mpris.MediaPlayer2.spotify";
  players->set(spotify, VirtualMediaPlayers::Player{"Playing", true, {}});
  players->set_hook([] { std::this_thread::sleep_for(2ms); });
  bf::settings::AppSettings settings = bf::settings::get_default_settings();
  settings.pause_media_while_recording = true;
  bf::dictation::MediaDeps d;
  d.players = players;
  d.settings = std::make_shared<bf::dictation::testing::FakeSettings>([settings] { return settings; });
  {
    bf::dictation::MediaControl media(d);
    media.pause_for_recording();
  }
  EXPECT_EQ(players->get(spotify).status, "Paused");
}

// The launch warm-up waits a minute of a clock that never moves; shutting the translator
// down ends that wait, and with it the thread and the translator it holds.
void run_translator_launch_warmup_shut_down() {
  using namespace bf::translator;
  auto clock = std::make_shared<bf::ManualClock>();
  TranslatorConfig c;
  c.settings = std::make_shared<bf::test::FakeTranslatorSettings>(fs::temp_directory_path() / "bf-life-no-translator",
                                                                   bf::settings::get_default_settings());
  c.clock = clock;
  auto tr = Translator::create(std::move(c));
  tr->spawn_launch_prewarm();
  ASSERT_TRUE(clock->wait_until_waiting(1));
  tr->shut_down();
  std::weak_ptr<Translator> weak = tr;
  tr.reset();
  // The translator goes with the warm-up thread, not with the clock.
  for (int i = 0; i < 10000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

struct Case {
  const char* name;
  std::function<void()> cycle;
};

TEST(Lifecycle, DictationPartsEndTheThreadsTheyStart) {
  const Case cases[] = {
      {"delivery, paste settling", run_delivery_with_settle_pending},
      {"media control, pause out", run_media_control_with_pause_out},
      {"translator, launch warm-up waiting", run_translator_launch_warmup_shut_down},
  };
  for (const Case& c : cases) {
    const std::size_t base = thread_count();
    c.cycle();
    const std::size_t before = settled_thread_count(base);
    for (int i = 0; i < kCycles && !::testing::Test::HasFatalFailure() && !::testing::Test::HasFailure(); ++i)
      c.cycle();
    EXPECT_EQ(settled_thread_count(before), before) << c.name << ": threads left after " << kCycles << " cycles";
  }
}

}  // namespace
