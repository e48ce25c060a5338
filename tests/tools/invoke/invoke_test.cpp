// tools/invoke end to end: the settings, a setter, the model list, selecting a tiny parakeet
// model, a dictation of a WAV on the virtual microphone, and a download from the loopback hub,
// each answer and event printed as a JSON line in order.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "app/headless_runs/adapters.hpp"
#include "app/subprocess.hpp"
#include "commands/core_fixture.hpp"
#include "commands/hub_catalog.hpp"
#include "engine/native/transducer/model_harness.hpp"
#include "engine/native/transducer/parakeet.hpp"
#include "managers/models/hub_server.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/native_engine.hpp"
#include "platform/audio/virtual_host.hpp"
#include "tools/invoke/invoke.hpp"
#include "tools/parakeet_fixture/parakeet_fixture.hpp"

namespace bf::invoke {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using commands::testing::kPackId;
using models::testing::HubServer;

struct Scene {
  commands::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  // Real speech, 16 kHz mono, from Debian's pocketsphinx test data.
  fs::path wav = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
  fs::path catalog = dir.path() / "catalog.json";
  std::string body = commands::testing::pack_body(200000);
  HubServer hub{body};

  Scene() {
    fs::create_directories(data / "packs");
    fixtures::ParakeetSpec spec;
    spec.head = "ctc";
    spec.weight_scale = 2.0f;
    EXPECT_TRUE(fixtures::write_parakeet_gguf(fixtures::make_parakeet_fixture(spec),
                                              (data / "packs/tiny-parakeet.gguf").string()));
    std::ofstream(catalog) << commands::testing::catalog_document(body, dir.path() / "scratch");
  }

  std::vector<ojson> run(const std::string& script) {
    Options o;
    o.data_dir = data;
    o.hub_url = hub.base_url();
    o.catalog = catalog;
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

std::size_t index_of(const std::vector<ojson>& lines, const std::string& key, const std::string& value, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].contains(key) && lines[i][key] == value) return i;
  return lines.size();
}

// The text the tiny model gives for the clip's samples, transcribed without the microphone.
std::string direct_text(const fs::path& data, const fs::path& wav) {
  auto store = std::make_shared<settings::SettingsStore>(data);
  auto w = platform::audio::read_wav_file(wav);
  EXPECT_TRUE(w);
  models::ModelManagerOptions mo;
  mo.data_dir = data;
  mo.settings = std::make_shared<models::StoreSettingsAccess>(store);
  auto mm = models::ModelManager::create(std::move(mo));
  EXPECT_TRUE(mm);
  transcription::ManagerOptions to;
  to.settings = std::make_shared<headless::StoreSettingsPort>(store);
  to.registry = std::make_shared<headless::ModelManagerRegistry>(*mm);
  to.start_idle_watcher = false;
  auto tm = transcription::TranscriptionManager::create(std::move(to));
  EXPECT_TRUE(tm.load_model("tiny-parakeet"));
  auto text = tm.transcribe(w->samples, false);
  tm.unload_model();
  tm.shutdown();
  EXPECT_TRUE(text) << text.error().full();
  return text ? *text : "";
}

TEST(Invoke, RunsCommandsAndPrintsAnswersAndEventsInOrder) {
  Scene s;
  auto lines = s.run(
      "{\"cmd\": \"get_app_settings\"}\n"
      "# a setter, then the settings again\n"
      "{\"cmd\": \"change_typing_wpm_setting\", \"args\": {\"wpm\": 55}}\n"
      "{\"cmd\": \"get_app_settings\"}\n"
      "{\"cmd\": \"get_available_models\"}\n"
      "{\"cmd\": \"set_active_model\", \"args\": {\"modelId\": \"tiny-parakeet\"}}\n"
      "{\"cmd\": \"get_model_load_status\"}\n"
      "{\"cmd\": \"set_selected_microphone\", \"args\": {\"deviceName\": \"Virtual Microphone\"}}\n"
      "{\"record\": \"" + s.wav.string() + "\"}\n"
      "{\"cmd\": \"download_model\", \"args\": {\"modelId\": \"dictation-en-1\"}}\n"
      "{\"cmd\": \"get_model_info\", \"args\": {\"modelId\": \"dictation-en-1\"}}\n"
      "{\"cmd\": \"get_history_entries\", \"args\": {\"limit\": 10}}\n"
      "{\"cmd\": \"usage_overview\", \"args\": {\"range\": \"all\"}}\n"
      "{\"cmd\": \"no_such_command\"}\n");
  std::vector<std::string> answers;
  for (const auto& l : lines)
    if (l.contains("answer")) answers.push_back(l["answer"]);
  EXPECT_EQ(answers, (std::vector<std::string>{"get_app_settings", "change_typing_wpm_setting", "get_app_settings",
                                               "get_available_models", "set_active_model", "get_model_load_status",
                                               "set_selected_microphone", "download_model", "get_model_info",
                                               "get_history_entries", "usage_overview", "no_such_command"}));
  auto first = index_of(lines, "answer", "get_app_settings");
  ASSERT_LT(first, lines.size());
  EXPECT_EQ(lines[first]["ok"].size(), 111u);
  EXPECT_EQ(lines[first]["ok"]["typing_wpm"], 40);
  auto second = index_of(lines, "answer", "get_app_settings", first + 1);
  ASSERT_LT(second, lines.size());
  EXPECT_EQ(lines[second]["ok"]["typing_wpm"], 55);

  auto list = index_of(lines, "answer", "get_available_models");
  std::vector<std::string> ids;
  for (const auto& m : lines[list]["ok"]) ids.push_back(m["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "tiny-parakeet"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kPackId), ids.end());

  // The load's events come before the selection's answer.
  auto started = index_of(lines, "event", "model-state-changed", list);
  auto selected = index_of(lines, "answer", "set_active_model");
  ASSERT_LT(started, selected);
  EXPECT_EQ(lines[started]["payload"]["event_type"], "loading_started");
  EXPECT_TRUE(lines[selected]["ok"].is_null()) << lines[selected].dump();
  bool completed = false;
  for (auto i = started; i < selected; ++i)
    completed |= lines[i].contains("event") && lines[i]["payload"].is_object() &&
                 lines[i]["payload"].value("event_type", "") == "loading_completed";
  EXPECT_TRUE(completed);
  auto status = index_of(lines, "answer", "get_model_load_status");
  EXPECT_EQ(lines[status]["ok"].dump(), R"({"is_loaded":true,"current_model":"tiny-parakeet"})");

  // The dictation through the microphone gives the text of the clip's own samples.
  std::size_t rec = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].contains("record")) rec = i;
  ASSERT_LT(rec, lines.size());
  const auto& r = lines[rec]["record"];
  ASSERT_TRUE(r.contains("text")) << r.dump();
  // The whole clip went through the microphone and the recorder (which may pad its end).
  const auto clip = platform::audio::read_wav_file(s.wav);
  ASSERT_TRUE(clip);
  EXPECT_GE(r["samples"].get<std::size_t>(), clip->samples.size());
  EXPECT_LT(r["samples"].get<std::size_t>(), clip->samples.size() + 16000);
  EXPECT_EQ(r["text"], direct_text(s.data, s.wav));

  // The download: progress, the digest check, completion, then the answer.
  auto dl = index_of(lines, "answer", "download_model");
  std::vector<std::string> dl_events;
  for (std::size_t i = rec; i < dl; ++i)
    if (lines[i].contains("event") && lines[i]["event"].get<std::string>().starts_with("model-"))
      dl_events.push_back(lines[i]["event"]);
  ASSERT_GE(dl_events.size(), 4u);
  EXPECT_EQ(dl_events.front(), "model-download-progress");
  EXPECT_EQ(std::vector<std::string>(dl_events.end() - 3, dl_events.end()),
            (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                      "model-download-complete"}));
  EXPECT_TRUE(lines[dl]["ok"].is_null()) << lines[dl].dump();
  EXPECT_EQ(lines[index_of(lines, "answer", "get_model_info")]["ok"]["is_downloaded"], true);
  EXPECT_EQ(lines[index_of(lines, "answer", "get_history_entries")]["ok"].dump(), R"({"entries":[],"has_more":false})");
  const auto& usage = lines[index_of(lines, "answer", "usage_overview")]["ok"];
  EXPECT_EQ(usage["days_in_range"], 0);
  EXPECT_TRUE(usage["busiest_hour"].is_null());
  EXPECT_TRUE(usage["first_event"].is_null());
  EXPECT_TRUE(usage["previous"].is_null());
  EXPECT_EQ(lines[index_of(lines, "answer", "no_such_command")]["error"], "Command no_such_command not found");
}

TEST(Invoke, TheToolRunsAScriptFile) {
  commands::testing::TempDir dir;
  auto script = dir.path() / "script.jsonl";
  std::ofstream(script) << "{\"cmd\": \"get_app_dir_path\"}\nnot json\n";
  auto r = bf::test::run_process({BF_BINARY_DIR "/bin/invoke", "--data-dir", (dir.path() / "d").string(), script.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  std::istringstream out(r.out);
  std::string l1, l2;
  std::getline(out, l1);
  std::getline(out, l2);
  EXPECT_EQ(l1, ojson({{"answer", "get_app_dir_path"}, {"ok", (dir.path() / "d").string()}}).dump());
  EXPECT_EQ(l2, R"({"error":"line 2 is not a JSON object"})");
}

}  // namespace
}  // namespace bf::invoke
