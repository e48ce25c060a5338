// Read aloud through tools/invoke on the virtual desktop: the natural fixture voice in the data
// folder, the read commands in one script, the speaker's output and the settings file after.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/invoke/invoke.hpp"

namespace bf::invoke {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

TEST(InvokeRead, TheReadCommandsSpeakTheFixtureVoiceOnTheVirtualSpeaker) {
  std::string tmpl = (fs::temp_directory_path() / "bf-invoke-read-XXXXXX").string();
  const fs::path data = ::mkdtemp(tmpl.data());
  const fs::path fx = fs::path(BF_BINARY_DIR) / "fixtures/read";
  fs::create_directories(data / "voices");
  for (auto f : {"natural-1.onnx", "natural-voices-1.bin"}) fs::copy_file(fx / f, data / "voices" / f);

  const std::vector<ojson> script = {
      {{"cmd", "read_list_voices"}},
      {{"cmd", "read_set_voice"}, {"args", {{"name", "natural:es-es-f-1"}}}},
      {{"cmd", "read_speak_text"}, {"args", {{"text", "Hola mundo. Tengo dos gatos."}}}},
      {{"cmd", "read_toggle"}},
      {{"cmd", "read_toggle"}},
      {{"wait_read", true}},
      {{"cmd", "read_status"}},
      {{"cmd", "read_replay"}},
      {{"cmd", "read_stop"}},
      {{"cmd", "read_resume"}},
      {{"cmd", "read_skip"}, {"args", {{"delta", 2.5}}}},
      {{"cmd", "read_set_speed"}, {"args", {{"speed", 5}}}},
      {{"cmd", "read_set_volume"}, {"args", {{"volume", -3}}}},
      {{"cmd", "read_voice_catalog"}},
      {{"cmd", "read_speak_text"}, {"args", {{"text", "   "}}}},
      {{"cmd", "change_read_bar_mode_setting"}, {"args", {{"mode", "sometimes"}}}},
      {{"cmd", "change_read_bar_mode_setting"}, {"args", {{"mode", "always"}}}},
  };
  std::string in_text;
  for (auto& l : script) in_text += l.dump() + "\n";
  std::istringstream in(in_text);
  std::ostringstream out, err;
  Options o;
  o.data_dir = data;
  o.resource_dir = BF_SOURCE_DIR;
  ASSERT_EQ(run(o, in, out, err), 0) << err.str();

  std::vector<ojson> answers, states;
  std::optional<ojson> played;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    auto j = ojson::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (j.contains("answer") && j["answer"].get<std::string>().find("read_") != std::string::npos) answers.push_back(j);
    if (j.contains("event") && j["event"] == "read-state-event") states.push_back(j["payload"]);
    if (j.contains("read_played")) played = j["read_played"];
  }
  auto answer_of = [&](std::size_t i) { return i < answers.size() ? answers[i] : ojson(); };
  ASSERT_EQ(answers.size(), 16u) << out.str();
  EXPECT_EQ(answer_of(0)["ok"].size(), 4u);  // the fixture's four voices; no system voices here
  EXPECT_EQ(answer_of(1)["ok"], "natural:es-es-f-1");
  EXPECT_EQ(answer_of(2)["ok"], "speaking");
  EXPECT_EQ(answer_of(3)["ok"], "paused");
  EXPECT_EQ(answer_of(4)["ok"], "resumed");
  ASSERT_TRUE(played);
  EXPECT_GT((*played)["sounding_frames"].get<std::size_t>(), 1000u);
  const ojson status = answer_of(5)["ok"];
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"playing", "paused", "synthesizing", "index", "total", "sentence", "speed",
                                            "voice", "audio_stop_ms", "resume_pos_ms", "error_code", "error_detail",
                                            "sentence_ms", "position_ms"}));
  EXPECT_EQ(status["total"], 2);
  EXPECT_EQ(status["playing"], false);
  EXPECT_EQ(status["voice"], "natural:es-es-f-1");
  EXPECT_TRUE(status["error_code"].is_null()) << status.dump();
  EXPECT_EQ(answer_of(6)["ok"], "speaking");
  EXPECT_EQ(answer_of(7)["ok"], "stopped");
  EXPECT_EQ(answer_of(8)["ok"], "nothing to resume");
  EXPECT_NE(answer_of(9)["error"].get<std::string>().find("delta"), std::string::npos);
  EXPECT_EQ(answer_of(10)["ok"], 2.0);
  EXPECT_TRUE(answer_of(11)["ok"].is_null());
  EXPECT_EQ(answer_of(12)["ok"], ojson::array());
  EXPECT_EQ(answer_of(13)["ok"], "empty");
  EXPECT_NE(answer_of(14)["error"].get<std::string>().find("mode"), std::string::npos);
  EXPECT_TRUE(answer_of(15)["ok"].is_null());

  bool saw_second = false;
  for (auto& s : states) saw_second |= s["index"] == 1 && s["sentence"] == "Tengo dos gatos." && s["playing"] == true;
  EXPECT_TRUE(saw_second);

  std::ifstream f(data / "settings_store.json");
  auto stored = ojson::parse(f, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const auto& s = stored["settings"];
  EXPECT_EQ(s["read_voice"], "natural:es-es-f-1");
  EXPECT_EQ(s["read_speed"], 2.0);
  EXPECT_EQ(s["read_volume"], 0.0);
  EXPECT_EQ(s["read_bar_mode"], "always");
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace
}  // namespace bf::invoke
