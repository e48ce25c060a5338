// A whole meeting through tools/invoke on the virtual desktop: the microphone and the system
// output each play a recording, the meeting is paused, marked, confirmed, checked in on and
// stopped, and the pipeline takes it through the meeting model (a tiny rigged whisper) to its
// transcript page.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/subprocess.hpp"
#include "fixtures/xvfb.hpp"
#include "base/files.hpp"
#include "commands/core_fixture.hpp"
#include "scribe/capture/session_state.hpp"
#include "tools/invoke/invoke.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"
#include "tools/whisper_fixture/whisper_fixture.hpp"

extern char** environ;

namespace bf {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const fs::path kClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

enum class Pack { whisper, parakeet };

struct MeetingScene {
  commands::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  explicit MeetingScene(Pack pack = Pack::whisper) {
    fs::create_directories(data / "packs");
    const auto file = (data / "packs/tiny-whisper-meet.gguf").string();
    if (pack == Pack::whisper) {
      // Whatever it hears: "<0.00> Hello <1.20><1.20> world <2.40>", in English.
      const auto I = fixtures::whisper_ids(true);
      EXPECT_TRUE(fixtures::write_whisper_gguf(
          fixtures::rigged_whisper({I.ts(0.0), 256 + 9, I.ts(1.2), I.ts(1.2), 256 + 10, I.ts(2.4), I.eot}, 3,
                                   I.first_language),
          file));
    } else {
      // Another family under an id the meeting pack rule takes by its name.
      fixtures::ParakeetSpec spec;
      spec.head = "ctc";
      spec.weight_scale = 2.0f;
      EXPECT_TRUE(fixtures::write_parakeet_gguf(fixtures::make_parakeet_fixture(spec), file));
    }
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

// The script of a whole meeting: both streams play the clip; pause, mark, consent, check-in, stop.
std::string meeting_script() {
  const std::string clip = kClip.string();
  return "{\"cmd\": \"scribe_update_settings\", \"args\": {\"patch\": {\"check_in_minutes\": 0, \"language\": \"auto\"}}}\n"
         "{\"cmd\": \"scribe_start\", \"args\": {\"title\": \"Weekly sync\"}}\n"
         "{\"feed_wav\": \"" + clip + "\"}\n"
         "{\"feed_far_wav\": \"" + clip + "\"}\n"
         // Both heard in full before the pause: what plays while paused is dropped, and on a
         // busy machine the far end's delivery can lag behind the commands.
         "{\"drain\": true}\n"
         "{\"cmd\": \"scribe_consent_told\"}\n"
         "{\"cmd\": \"scribe_mark\", \"args\": {\"note\": \" decision \"}}\n"
         "{\"cmd\": \"scribe_toggle_pause\"}\n"
         "{\"cmd\": \"scribe_toggle_pause\"}\n"
         "{\"cmd\": \"scribe_check_in_reply\", \"args\": {\"keep\": true}}\n"
         "{\"drain\": true}\n"
         "{\"cmd\": \"scribe_stop\"}\n"
         "{\"wait_meeting\": true}\n"
         "{\"cmd\": \"scribe_status\"}\n"
         "{\"cmd\": \"scribe_list_meetings\"}\n";
}

TEST(InvokeMeeting, AWholeMeetingBecomesItsTranscriptPage) {
  MeetingScene s;
  auto lines = s.run(meeting_script());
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
  ASSERT_EQ(st["phase"], "done") << st.dump();
  fs::path folder;
  for (const auto& e : fs::directory_iterator(s.data / "meeting-audio")) folder = e.path();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.filename().string().ends_with("_weekly-sync"));
  for (const char* f : {"mic.wav", "loopback.wav", "session.json", "segments.json"})
    EXPECT_TRUE(fs::exists(folder / f)) << f;
  EXPECT_FALSE(fs::exists(folder / "mic.s16"));
  auto session = scribe::SessionState::load(folder);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->announced, true);
  EXPECT_TRUE(session->confirmed);
  EXPECT_EQ(session->pauses.size(), 1u);
  ASSERT_EQ(session->marks.size(), 1u);
  EXPECT_EQ(session->marks[0].note, "decision");
  EXPECT_EQ(session->status, "transcribed");

  // The page: in the transcript folder, named after the derived title, with the given title,
  // the announcement, the mark and the far end's words. The microphone heard the same words at
  // the same time, so they are the far end's bleed and leave no line of their own.
  const fs::path page = st["transcript"].get<std::string>();
  EXPECT_EQ(page.parent_path(), s.data / "Meetings");
  EXPECT_TRUE(page.filename().string().ends_with(" meeting.md")) << page;
  auto text = read_file(page);
  ASSERT_TRUE(text);
  for (const char* want : {"kind: meeting-transcript\n", "title: Weekly sync\n", "streams: [loopback, mic]\n",
                           "announced: true\n", "marks: 1\n", "\n# Weekly sync\n", "Recording announced: confirmed by you",
                           "**00:00:00** — decision", "## Transcript\n\n**[00:00:00] Them:** Hello world\n"})
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  EXPECT_EQ(text->find("Me:**"), std::string::npos) << *text;

  auto* list = answer(lines, "scribe_list_meetings");
  ASSERT_TRUE(list && list->contains("ok")) << (list ? list->dump() : "");
  EXPECT_NE(list->dump().find(page.filename().string()), std::string::npos) << list->dump();
}

// A GGUF model of another family under a name the meeting pack rule takes: the meeting run's
// whisper-only options (seed, vocabulary prompt) are left out instead of the run being refused.
TEST(InvokeMeeting, AnotherFamilyUnderAMeetingNameStillTranscribes) {
  MeetingScene s(Pack::parakeet);
  auto lines = s.run(meeting_script());
  auto* status = answer(lines, "scribe_status");
  ASSERT_TRUE(status);
  const ojson& st = (*status)["ok"];
  ASSERT_EQ(st["phase"], "done") << st.dump();
  auto text = read_file(st["transcript"].get<std::string>());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("kind: meeting-transcript"), std::string::npos);
}

// tools/invoke as a process of its own, fed its script line by line through a pipe.
struct InvokeChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  std::vector<ojson> events;
  InvokeChild(const fs::path& data) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    const std::string exe = std::string(BF_BINARY_DIR) + "/bin/invoke";
    std::vector<std::string> args{exe, "--data-dir", data.string(), "--resources", BF_SOURCE_DIR};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~InvokeChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next output line that answers `cmd`; nothing when the output ends first. Events met
  // on the way are kept in `events`.
  std::optional<ojson> answer_to(const std::string& cmd) {
    while (true) {
      for (auto nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n')) {
        auto j = ojson::parse(buffered.substr(0, nl), nullptr, false);
        buffered.erase(0, nl + 1);
        if (j.is_object() && j.contains("event")) events.push_back(j);
        if (j.is_object() && j.contains("answer") && j["answer"] == cmd) return j;
      }
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
  // kill -9; true when the process died of it.
  bool kill_hard() {
    ::kill(pid, SIGKILL);
    int status = 0;
    const bool killed = ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid = -1;
    return killed;
  }
};

// A 16 kHz mono 16-bit WAV of `n` zero samples.
std::string silent_wav(std::uint32_t n) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + 2 * n);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(2 * n);
  h.append(2 * static_cast<std::size_t>(n), '\0');
  return h;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The recorder dies mid-meeting; the next start's recovery turns its raw files into the page.
TEST(InvokeMeeting, AMeetingKilledMidwayBecomesItsPageAtTheNextStart) {
  MeetingScene s;
  fs::path folder;
  {
    InvokeChild child(s.data);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.send(R"({"cmd": "scribe_update_settings", "args": {"patch": {"check_in_minutes": 0}}})"));
    ASSERT_TRUE(child.send(R"({"cmd": "scribe_start", "args": {"title": "Crash review"}})"));
    auto started = child.answer_to("scribe_start");
    ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
    ASSERT_TRUE(child.send("{\"feed_wav\": \"" + kClip.string() + "\"}"));
    ASSERT_TRUE(child.send("{\"feed_far_wav\": \"" + kClip.string() + "\"}"));
    ASSERT_TRUE(child.send(R"({"drain": true})"));
    ASSERT_TRUE(child.send(R"({"cmd": "scribe_status"})"));
    auto status = child.answer_to("scribe_status");
    ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "no answer");
    ASSERT_EQ((*status)["ok"]["phase"], "recording") << status->dump();
    for (const auto& e : fs::directory_iterator(s.data / "meeting-audio")) folder = e.path();
    ASSERT_FALSE(folder.empty());
    // The virtual devices deliver only what they are fed, and the recorder hands its samples
    // to the disk from a device cycle at least half a second after the last: keep feeding a
    // tenth of a second of silence until both raw files hold 4 s (the deadline stops a hang).
    const fs::path quiet = s.dir.path() / "quiet.wav";
    ASSERT_TRUE(write_file_atomic(quiet, silent_wav(1600)));
    const std::uintmax_t want = 4 * 16000 * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((size_of(folder / "mic.s16") < want || size_of(folder / "loopback.s16") < want) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(child.send("{\"feed_wav\": \"" + quiet.string() + "\"}"));
      ASSERT_TRUE(child.send("{\"feed_far_wav\": \"" + quiet.string() + "\"}"));
      ASSERT_TRUE(child.send(R"({"drain": true})"));
      ASSERT_TRUE(child.send(R"({"cmd": "scribe_status"})"));
      ASSERT_TRUE(child.answer_to("scribe_status"));
    }
    ASSERT_GE(size_of(folder / "mic.s16"), want);
    ASSERT_GE(size_of(folder / "loopback.s16"), want);
    ASSERT_TRUE(child.kill_hard());
  }
  // What the dead process left: raw files and a session that still says it records.
  EXPECT_FALSE(fs::exists(folder / "mic.wav"));
  auto before = scribe::SessionState::load(folder);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, "recording");

  auto lines = s.run(
      "{\"recover\": true}\n"
      "{\"wait_meeting\": true}\n"
      "{\"cmd\": \"scribe_interrupted_list\"}\n"
      "{\"cmd\": \"scribe_list_meetings\"}\n");
  std::optional<fs::path> page;
  for (const auto& e : fs::directory_iterator(s.data / "Meetings"))
    if (e.path().extension() == ".md") page = e.path();
  ASSERT_TRUE(page);
  auto after = scribe::SessionState::load(folder);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "recovered");
  EXPECT_EQ(after->stop_reason, "crash");
  EXPECT_EQ(after->transcript, page->string());
  for (const char* f : {"mic.wav", "loopback.wav"}) EXPECT_TRUE(fs::exists(folder / f)) << f;
  EXPECT_FALSE(fs::exists(folder / "mic.s16"));
  // The main window's notice: one interrupted meeting, ready, pointing at its page.
  auto* interrupted = answer(lines, "scribe_interrupted_list");
  ASSERT_TRUE(interrupted && interrupted->contains("ok")) << (interrupted ? interrupted->dump() : "");
  const ojson& rows = (*interrupted)["ok"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], folder.filename().string());
  EXPECT_EQ(rows[0]["reason"], "crash");
  EXPECT_EQ(rows[0]["status"], "ready");
  EXPECT_EQ(rows[0]["transcript"], page->string());
  EXPECT_GE(rows[0]["saved_secs"].get<double>(), 4.0);
  auto text = read_file(*page);
  ASSERT_TRUE(text);
  for (const char* want : {"kind: meeting-transcript\n", "title: Crash review\n", "interrupted_reason: crash\n",
                           "Recording interrupted: the app stopped unexpectedly",
                           "## Transcript\n\n**[00:00:00] Them:** Hello world\n"})
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  auto* list = answer(lines, "scribe_list_meetings");
  ASSERT_TRUE(list && list->contains("ok"));
  EXPECT_NE(list->dump().find(page->filename().string()), std::string::npos) << list->dump();
}

// The meeting's own monitor raises a still-recording check-in on the real clock once a minute
// has been recorded; kept, the meeting records on, and its stop still makes the page.
TEST(InvokeMeeting, ACheckInIsRaisedAndAMeetingKeptRecordsOn) {
  MeetingScene s;
  InvokeChild child(s.data);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.send(R"({"cmd": "scribe_update_settings", "args": {"patch": {"check_in_minutes": 1}}})"));
  ASSERT_TRUE(child.send(R"({"cmd": "scribe_start", "args": {"title": "Long sync"}})"));
  auto started = child.answer_to("scribe_start");
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer");
  ASSERT_TRUE(child.send("{\"feed_wav\": \"" + kClip.string() + "\"}"));
  ASSERT_TRUE(child.send("{\"feed_far_wav\": \"" + kClip.string() + "\"}"));
  // Both devices are kept fed, as a call would, until the check-in comes.
  const fs::path quiet = s.dir.path() / "quiet.wav";
  ASSERT_TRUE(write_file_atomic(quiet, silent_wav(1600)));
  auto check_in = [&]() -> const ojson* {
    for (const auto& e : child.events)
      if (e["event"] == "scribe-check-in") return &e;
    return nullptr;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!check_in() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(child.send("{\"feed_wav\": \"" + quiet.string() + "\"}"));
    ASSERT_TRUE(child.send("{\"feed_far_wav\": \"" + quiet.string() + "\"}"));
    ASSERT_TRUE(child.send(R"({"drain": true})"));
    ASSERT_TRUE(child.send(R"({"cmd": "scribe_status"})"));
    auto st = child.answer_to("scribe_status");
    ASSERT_TRUE(st && st->contains("ok"));
    ASSERT_EQ((*st)["ok"]["phase"], "recording") << st->dump();
    if (!check_in()) {
      EXPECT_LT((*st)["ok"]["recording_secs"].get<double>(), 65.0) << "no check-in after a minute recorded";
    }
  }
  const ojson* ci = check_in();
  ASSERT_TRUE(ci) << "no check-in";
  EXPECT_EQ((*ci)["payload"]["reason"], "still-recording");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto stop_at = (*ci)["payload"]["auto_stop_at_ms"].get<std::int64_t>();
  EXPECT_GT(stop_at, now_ms + 100000);
  EXPECT_LE(stop_at, now_ms + 120000);
  // Only one is open at a time, and keeping it moves the next one a minute on.
  const auto raised = std::count_if(child.events.begin(), child.events.end(),
                                    [](const ojson& e) { return e["event"] == "scribe-check-in"; });
  EXPECT_EQ(raised, 1);
  ASSERT_TRUE(child.send(R"({"cmd": "scribe_check_in_reply", "args": {"keep": true}})"));
  auto kept = child.answer_to("scribe_check_in_reply");
  ASSERT_TRUE(kept && kept->contains("ok")) << (kept ? kept->dump() : "no answer");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(child.send(R"({"cmd": "scribe_status"})"));
  auto still = child.answer_to("scribe_status");
  ASSERT_TRUE(still && still->contains("ok"));
  EXPECT_EQ((*still)["ok"]["phase"], "recording") << still->dump();
  EXPECT_EQ(std::count_if(child.events.begin(), child.events.end(),
                          [](const ojson& e) { return e["event"] == "scribe-check-in"; }),
            1);

  ASSERT_TRUE(child.send(R"({"cmd": "scribe_stop"})"));
  auto stopped = child.answer_to("scribe_stop");
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer");
  ASSERT_TRUE(child.send(R"({"wait_meeting": true})"));
  ASSERT_TRUE(child.send(R"({"cmd": "scribe_status"})"));
  auto done = child.answer_to("scribe_status");
  ASSERT_TRUE(done && done->contains("ok"));
  ASSERT_EQ((*done)["ok"]["phase"], "done") << done->dump();
  auto text = read_file((*done)["ok"]["transcript"].get<std::string>());
  ASSERT_TRUE(text);
  for (const char* want : {"kind: meeting-transcript\n", "title: Long sync\n", "**[00:00:00] Them:** Hello world"})
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
}

}  // namespace
}  // namespace bf
