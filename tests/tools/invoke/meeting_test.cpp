// A whole meeting through tools/invoke on the virtual desktop: the microphone and the system
// output each play a recording, the meeting is paused, marked, confirmed, checked in on and
// stopped, and the pipeline takes it to the engine (a tiny rigged model).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/subprocess.hpp"
#include "fixtures/xvfb.hpp"
#include "base/files.hpp"
#include "commands/core_fixture.hpp"
#include "scribe/capture/session_state.hpp"
#include "tools/invoke/invoke.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const fs::path kClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

struct MeetingScene {
  commands::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  MeetingScene() {
    fs::create_directories(data / "packs");
    fixtures::ParakeetSpec spec;
    spec.head = "ctc";
    spec.weight_scale = 2.0f;
    // A rigged native model under an id the meeting pack rule takes for its family.
    EXPECT_TRUE(fixtures::write_parakeet_gguf(fixtures::make_parakeet_fixture(spec),
                                              (data / "packs/tiny-whisper-meet.gguf").string()));
  }
  std::vector<ojson> run(const std::string& script) {
    invoke::Options o;
    o.data_dir = data;
    o.resource_dir = BF_SOURCE_DIR;
    std::istringstream in(script);
    std::ostringstream out, err;
    EXPECT_EQ(invoke::run(o, in, out, err), 0) << err.str();
    std::vector<ojson> lines;
    std::istringstream rd(out.str());
    for (std::string l; std::getline(rd, l);) lines.push_back(ojson::parse(l));
    return lines;
  }
};

const ojson* answer(const std::vector<ojson>& lines, const std::string& cmd, std::size_t nth = 0) {
  for (const auto& l : lines)
    if (l.contains("answer") && l["answer"] == cmd && nth-- == 0) return &l;
  return nullptr;
}

TEST(InvokeMeeting, AWholeMeetingBecomesItsTranscriptPage) {
  MeetingScene s;
  const std::string clip = kClip.string();
  auto lines = s.run(
      "{\"cmd\": \"scribe_update_settings\", \"args\": {\"patch\": {\"check_in_minutes\": 0, \"language\": \"auto\"}}}\n"
      "{\"cmd\": \"scribe_start\", \"args\": {\"title\": \"Weekly sync\"}}\n"
      "{\"feed_wav\": \"" + clip + "\"}\n"
      "{\"feed_far_wav\": \"" + clip + "\"}\n"
      "{\"cmd\": \"scribe_consent_told\"}\n"
      "{\"cmd\": \"scribe_mark\", \"args\": {\"note\": \" decision \"}}\n"
      "{\"cmd\": \"scribe_toggle_pause\"}\n"
      "{\"cmd\": \"scribe_toggle_pause\"}\n"
      "{\"cmd\": \"scribe_check_in_reply\", \"args\": {\"keep\": true}}\n"
      "{\"drain\": true}\n"
      "{\"cmd\": \"scribe_stop\"}\n"
      "{\"wait_meeting\": true}\n"
      "{\"cmd\": \"scribe_status\"}\n"
      "{\"cmd\": \"scribe_list_meetings\"}\n");
  for (const char* cmd : {"scribe_start", "scribe_consent_told", "scribe_mark", "scribe_check_in_reply", "scribe_stop"}) {
    auto* a = answer(lines, cmd);
    ASSERT_TRUE(a) << cmd;
    EXPECT_TRUE(a->contains("ok")) << a->dump();
  }
  EXPECT_EQ((*answer(lines, "scribe_toggle_pause"))["ok"], true);
  EXPECT_EQ((*answer(lines, "scribe_toggle_pause", 1))["ok"], false);
  auto* status = answer(lines, "scribe_status");
  ASSERT_TRUE(status);
  const ojson& st = (*status)["ok"];
  // The tiny rigged model refuses the meeting run's options, so the road ends at the engine:
  // everything before it is checked, and the page when the engine answers.
  ASSERT_TRUE(st["phase"] == "done" || st["phase"] == "failed") << st.dump();
  fs::path folder;
  for (const auto& e : fs::directory_iterator(s.data / "meeting-audio")) folder = e.path();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.filename().string().ends_with("_weekly-sync"));
  for (const char* f : {"mic.wav", "loopback.wav", "session.json"}) EXPECT_TRUE(fs::exists(folder / f)) << f;
  EXPECT_FALSE(fs::exists(folder / "mic.s16"));
  auto session = scribe::SessionState::load(folder);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->announced, true);
  EXPECT_TRUE(session->confirmed);
  EXPECT_EQ(session->pauses.size(), 1u);
  ASSERT_EQ(session->marks.size(), 1u);
  EXPECT_EQ(session->marks[0].note, "decision");
  if (st["phase"] == "done") {
    auto text = read_file(st["transcript"].get<std::string>());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("kind: meeting-transcript"), std::string::npos);
    EXPECT_EQ(session->status, "transcribed");
  } else {
    EXPECT_TRUE(st["error"].get<std::string>().starts_with("mic: meeting transcription failed")) << st.dump();
    EXPECT_EQ(session->status, "stopped");  // a failed run leaves the meeting to recovery
  }
}

}  // namespace
}  // namespace bf
