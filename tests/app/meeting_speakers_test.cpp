// Speaker separation as the app assembles the meetings: the build's digests reach the
// controller, the rigged model pair installed under the resources separates a two-voice far
// end, and the page is rewritten with a person per far-end line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <fstream>

#include "app/core/meetings_wiring.hpp"
#include "base/files.hpp"
#include "commands/events.hpp"
#include "platform/shell/virtual_shell.hpp"
#include "scribe/capture/recovery.hpp"
#include "scribe/capture/segments.hpp"
#include "scribe/meeting/speaker_digests.hpp"
#include "scribe/meeting/speaker_stage.hpp"
#include "scribe/meeting/speakers_window.hpp"
#include "scribe/writer/speakers_file.hpp"
#include "speakers/fixtures.hpp"
#include "speakers/rigged_digests.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bf;

void write_wav(const fs::path& p, const std::vector<float>& samples) {
  std::string pcm;
  for (float x : samples) {
    auto v = static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767);
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>((v >> 8) & 0xFF);
  }
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    h += static_cast<char>(v & 0xFF);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + static_cast<std::uint32_t>(pcm.size()));
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(static_cast<std::uint32_t>(pcm.size()));
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << h << pcm;
}

struct AppMeetings {
  fs::path dir = fs::temp_directory_path() / ("bf-meeting-speakers-" + std::to_string(::getpid()));
  fs::path folder = dir / "meeting-audio" / "2026-01-01_1000_sync";
  fs::path page = dir / "Meetings" / "sync.md";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app::CoreState st;
  std::shared_ptr<platform::shell::VirtualShell> shell;
  scribe::ControllerPtr c;
  scribe::SegmentsFile segments;
  std::vector<speakers::test::SpokenTurn> spoken = speakers::test::two_voices_schedule();

  explicit AppMeetings(std::pair<std::string, std::string> digests) {
    fs::remove_all(dir);
    // The rigged pair, installed where the app looks for the speaker models.
    fs::create_directories(dir / "res" / "resources" / "models");
    fs::copy_file(speakers::test::fixture("segment.onnx"), dir / "res" / "resources" / "models" / "speakers-segment.onnx");
    fs::copy_file(speakers::test::fixture("voice.onnx"), dir / "res" / "resources" / "models" / "speakers-voice.onnx");
    shell = std::make_shared<platform::shell::VirtualShell>();
    st.shell = shell;
    st.events->set_shell(shell);
    st.clock = clock;
    st.store = std::make_shared<settings::SettingsStore>(dir);
    st.deps.data_dir = dir;
    st.deps.resource_dir = dir / "res";
    st.deps.speaker_model_digests = std::move(digests);
    st.deps.start_threads = false;
    c = app::attach_meetings(st);
    write_wav(folder / "loopback.wav", speakers::test::two_voices());
    segments.meta.title = "Sync";
    segments.meta.labels = {{"mic", "Me"}, {"loopback", "Them"}};
    segments.transcript = segments.notes = page;
    segments.mic = {{0.0, 1.0, "hello"}};
    for (std::size_t i = 0; i < spoken.size(); ++i)
      segments.loopback.push_back({spoken[i].t0, spoken[i].t1, "far line " + std::to_string(i)});
    EXPECT_TRUE(scribe::SegmentsFile::save(segments, folder));
    EXPECT_TRUE(write_file_atomic(page, std::string("---\nkind: meeting-transcript\n---\nas first written\n")));
  }
  ~AppMeetings() {
    // Whatever the meetings sent the pages is in the event table, with its shape.
    for (const auto& e : shell->emitted())
      if (auto r = commands::check_event(e.name, e.payload); !r) ADD_FAILURE() << r.error().full();
    fs::remove_all(dir);
  }

  // "Sort again" from the Speakers window; what "speakers-resorted" said (null: done).
  nlohmann::ordered_json sort_again(std::optional<std::uint32_t> count) {
    auto said = std::make_shared<std::promise<nlohmann::ordered_json>>();
    auto once = std::make_shared<std::once_flag>();
    st.events->listen("speakers-resorted", [said, once](const nlohmann::ordered_json& j) {
      std::call_once(*once, [&] { said->set_value(j); });
    });
    auto got = said->get_future();
    EXPECT_TRUE(scribe::speakers_open(c, folder.string()));
    auto started = scribe::speakers_rerun(c, count);
    EXPECT_TRUE(started) << started.error();
    if (!started) return "not started";
    // The sort runs on its own thread and answers once, whatever the outcome.
    EXPECT_EQ(got.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return got.get();
  }

  scribe::SpeakerStageOutcome separate() {
    auto sha = scribe::sha256_hex(*read_file(page));
    return scribe::separate_speakers(c, scribe::speaker_models_dir(c->host()), folder, folder / "loopback.wav",
                                     segments, sha, sha, std::nullopt, "Person {n}", clock->now());
  }
};

TEST(AppMeetingSpeakers, TheRiggedPairSeparatesTheFarEndAndRelabelsThePage) {
  AppMeetings m({BF_RIGGED_SPEAKER_SEGMENT_SHA256, BF_RIGGED_SPEAKER_VOICE_SHA256});
  ASSERT_TRUE(m.c);
  auto out = m.separate();
  auto rec = scribe::SpeakersFile::load(m.folder);
  ASSERT_TRUE(rec) << rec.error().full();
  ASSERT_EQ(out.status, "done") << rec->run.error.value_or("");
  EXPECT_EQ(out.people, 2u);
  EXPECT_TRUE(out.rewritten);
  EXPECT_EQ(rec->run.status, "done");
  EXPECT_EQ(rec->people.size(), 2u);
  // The first voice heard is person 1; every far-end line is said by its voice's person.
  auto text = read_file(m.page);
  ASSERT_TRUE(text);
  EXPECT_EQ(rec->written.transcript_sha256, scribe::sha256_hex(*text));
  for (std::size_t i = 0; i < m.spoken.size(); ++i) {
    std::string line = "far line " + std::to_string(i);
    auto at = text->rfind(line);  // the transcript comes after the summary
    ASSERT_NE(at, std::string::npos) << line << "\n" << *text;
    auto start = text->rfind('\n', at);
    std::string whole = text->substr(start + 1, at - start - 1);
    EXPECT_NE(whole.find("Person " + std::to_string(m.spoken[i].voice + 1)), std::string::npos) << whole;
  }
  EXPECT_EQ(text->find("as first written"), std::string::npos);
}

TEST(AppMeetingSpeakers, SortAgainSeparatesWithTheRiggedPairAndKeepsTheNames) {
  AppMeetings m({BF_RIGGED_SPEAKER_SEGMENT_SHA256, BF_RIGGED_SPEAKER_VOICE_SHA256});
  ASSERT_EQ(m.separate().status, "done");
  auto rec = scribe::SpeakersFile::load(m.folder);
  ASSERT_TRUE(rec);
  rec->people.at(1).name = "Ann";
  rec->people.at(1).source = "typed";
  ASSERT_TRUE(scribe::SpeakersFile::save(m.folder, *rec));
  EXPECT_EQ(m.sort_again(2u), nullptr);
  auto again = scribe::SpeakersFile::load(m.folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->run.status, "done");
  EXPECT_EQ(again->run.count_hint, std::optional<std::uint32_t>(2));
  ASSERT_EQ(again->people.size(), 2u);
  EXPECT_EQ(again->people.at(1).name, std::optional<std::string>("Ann"));
  EXPECT_NE(read_file(m.page)->find("Ann"), std::string::npos);
}

TEST(AppMeetingSpeakers, WithoutDigestsTheBuildSaysItCarriesNoSpeakerModels) {
  auto built = scribe::built_speaker_model_digests();
  if (!built.first.empty()) GTEST_SKIP() << "this build names speaker model digests";
  // Even with a matching pair on disk, a build that names no digests trusts none.
  for (auto digests : {built, std::pair<std::string, std::string>{BF_RIGGED_SPEAKER_SEGMENT_SHA256, ""}}) {
    AppMeetings m(digests);
    auto out = m.separate();
    EXPECT_EQ(out.status, "failed");
    auto rec = scribe::SpeakersFile::load(m.folder);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->run.error, std::string(scribe::kNoSpeakerModels));
    EXPECT_EQ(read_file(m.page)->find("Person "), std::string::npos);
    EXPECT_EQ(m.sort_again(std::nullopt), std::string(scribe::kNoSpeakerModels));
  }
}

}  // namespace
