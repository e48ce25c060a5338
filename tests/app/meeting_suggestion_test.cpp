// The meeting suggestion as the app wires it: the sound server's recording streams name a
// Linux call program, and an unreadable list leaves the capture-device fallback to answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/meetings_wiring.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "platform/system_audio/virtual_host.hpp"
#include "scribe/meeting/suggestion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf;

TEST(AppMeetingSuggestion, ACallInZoomIsSuggestedAfter45Seconds) {
  fs::path dir = fs::temp_directory_path() / ("bf-meeting-suggest-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto clock = std::make_shared<ManualClock>();
  auto audio = std::make_shared<platform::system_audio::VirtualSystemAudioHost>();
  audio->inputs = {{4242, "zoom", std::string("/opt/zoom/zoom")}, {4243, "", std::string("/usr/bin/pipewire")}};
  app::CoreState st;
  st.shell = std::make_shared<platform::shell::VirtualShell>();
  st.clock = clock;
  st.store = std::make_shared<settings::SettingsStore>(dir);
  st.deps.data_dir = dir;
  st.deps.system_audio_host = audio;
  st.deps.start_threads = false;
  {
    auto c = app::attach_meetings(st);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->host().microphone);
    scribe::spawn_meeting_suggestion_watcher(c);
    // One look every 5 s: nothing at 40 s, "Zoom" at 45 s.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(clock->advance_when_waiting(std::chrono::seconds(5))) << i;
    ASSERT_TRUE(clock->wait_until_waiting(1));
    EXPECT_FALSE(scribe::ScribeController::copy(c->suggestion_mu, c->suggestion));
    ASSERT_TRUE(clock->advance_when_waiting(std::chrono::seconds(5)));
    ASSERT_TRUE(clock->wait_until_waiting(1));
    EXPECT_EQ(scribe::ScribeController::copy(c->suggestion_mu, c->suggestion), std::optional<std::string>("Zoom"));
    // A sound server that cannot be asked is reported as such, for the fallback to answer.
    audio->fail_inputs = platform::system_audio::HostError{-1, "connection refused"};
    auto listed = c->host().microphone->holders();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "connection refused");
    c->shutdown();
  }
  fs::remove_all(dir);
}

}  // namespace
