#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/start/startup.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "types/descriptors.hpp"
#include "dictation/actions.hpp"
#include "llm/translator/translator.hpp"
#include "managers/models/download.hpp"
#include "managers/transcription/manager.hpp"
#include "shortcut/shortcuts.hpp"

namespace bf::commands {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every event name the core's sources hand to an emit call: a literal, or a named constant.
// The emit functions take the name first, after a window label, or after the sink.
std::map<std::string, std::string> emitted_names_in_sources() {
  static const std::regex literal(
      R"re(\b(?:emit|emit_to|emit_to_window|emit_to_overlay|emit_overlay_event)\(\s*(?:(?:"[^"]*"|[^()";,])*(?:\([^()]*\))?(?:"[^"]*"|[^()";,])*,\s*){0,2}"([a-z0-9]+(?:-[a-z0-9]+)*)")re");
  static const std::regex named(
      R"re(\b(?:emit|emit_to|emit_to_window|emit_to_overlay|emit_overlay_event)\(\s*(?:[^()";,]*,\s*){0,2}(k[A-Z]\w*)\s*,)re");
  static const std::regex constant(R"re(\b(k[A-Z]\w*)\s*=\s*"([a-z0-9]+(?:-[a-z0-9]+)+)")re");
  std::map<std::string, std::string> found;  // name -> first place
  std::map<std::string, std::string> constants;
  std::vector<std::pair<std::string, std::string>> uses;  // constant -> place
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(BF_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string text = read_file(entry.path());
    const std::string place = fs::relative(entry.path(), BF_SOURCE_DIR).string();
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
      found.emplace((*it)[1].str(), place);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
      uses.emplace_back((*it)[1].str(), place);
    for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it)
      constants.emplace((*it)[1].str(), (*it)[2].str());
  }
  for (const auto& [k, place] : uses)
    if (auto c = constants.find(k); c != constants.end()) found.emplace(c->second, place);
  return found;
}

// The table is the whole contract: an event the core sends that is not in it reaches the
// pages untyped, and one in it that nothing sends is a listener that never fires.
TEST(EventTable, MatchesTheEventsTheSourcesEmit) {
  const auto emitted = emitted_names_in_sources();
  std::set<std::string> declared;
  for (const auto& e : event_table()) {
    EXPECT_TRUE(declared.insert(std::string(e.name)).second) << "declared twice: " << e.name;
  }
  for (const auto& [name, place] : emitted)
    EXPECT_TRUE(declared.contains(name)) << place << " emits \"" << name << "\", which the event table lacks";
  for (const auto& name : declared)
    EXPECT_TRUE(emitted.contains(name)) << "the event table declares \"" << name << "\", which nothing emits";
}

TEST(EventTable, TypedEventsArePayloadTypesNamedInKebabCase) {
  std::vector<std::string> typed;
  for (const auto& e : typed_events()) {
    typed.emplace_back(e.name);
    std::string kebab;
    for (char c : e.payload) {
      if (std::isupper(static_cast<unsigned char>(c)) && !kebab.empty()) kebab += '-';
      kebab += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(kebab, e.name);
    EXPECT_NE(type_registry().find_by_name(e.payload), nullptr) << e.payload;
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"read-state-event", "read-voice-download-progress", "scribe-state-event",
                                             "scribe-check-in", "scribe-interrupted-event", "translator-progress",
                                             "update-progress", "history-update-payload", "stream-text-event",
                                             "stream-phase-event"}));
  // The start-up registers the same names in the same order.
  EXPECT_EQ(typed, std::vector<std::string>(app::kTypedEventNames.begin(), app::kTypedEventNames.end()));
}

TEST(EventTable, ChecksNameAndPayloadShape) {
  const ojson state = types::encode(types::ScribeStateEvent{});
  ojson extra = state;
  extra["pill_mode"] = "auto";
  ojson missing = state;
  missing.erase("notes");
  struct Case {
    const char* name;
    ojson payload;
    const char* fault;  // nullptr: accepted
  };
  const Case cases[] = {
      {"model-downloaded", "x", "not in the event table"},
      {"hide-overlay", nullptr, nullptr},
      {"hide-overlay", "now", "payload of another shape"},
      {"model-download-failed", {{"model_id", "m"}, {"error", "e"}}, nullptr},
      {"model-download-failed", {{"model_id", "m"}}, "missing field `error`"},
      {"model-download-failed", {{"model_id", "m"}, {"error", "e"}, {"code", 1}}, "unknown field `code`"},
      {"settings-changed", {{"setting", "theme"}, {"value", "dark"}}, nullptr},
      {"settings-changed", {{"setting", "last_update_check"}}, nullptr},
      {"settings-changed", {{"value", "dark"}}, "missing field `setting`"},
      {"scribe-levels", ojson::array({3, 1000}), nullptr},
      {"scribe-levels", ojson::array({3}), "a tuple of size 2"},
      {"mic-level", ojson::array({0.5, nullptr, 0}), nullptr},
      {"mic-level", ojson::array({"loud"}), "payload of another shape"},
      {"scribe-state-event", state, nullptr},
      {"scribe-state-event", extra, "unknown field `pill_mode`"},
      {"scribe-state-event", missing, "missing field `notes`"},
      {"theme-changed", "dark", nullptr},
      {"theme-changed", "purple", "payload of another shape"},
      {"read-selection-empty", ojson::object(), nullptr},
      {"read-selection-empty", {{"why", "none"}}, "unknown field `why`"},
      {"speakers-resorted", nullptr, nullptr},
      {"speakers-resorted", "speakers_busy", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_event(c.name, c.payload);
    if (!c.fault) {
      EXPECT_TRUE(r) << c.name << " " << c.payload.dump() << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.name << " " << c.payload.dump() << " was accepted";
      EXPECT_NE(r.error().full().find(c.fault), std::string::npos) << r.error().full();
    }
  }
}

// The payloads the emitting subsystems build by hand, as they build them.
TEST(EventTable, HandBuiltPayloadsHaveTheirDeclaredShape) {
  keys::RawKeyEvent key;
  key.pressed = true;
  transcription::ModelStateEvent loaded{"loading_completed", "small", "Small", std::nullopt};
  translator::TranslatorStatus translator;
  translator.stage = "verify";
  const std::pair<const char*, ojson> cases[] = {
      {"recording-error", dictation::recording_error_payload("No input device found")},
      {"native-keys-event", shortcut::native_keys_event_payload(key)},
      {"model-state-changed", loaded.to_json()},
      {"model-download-progress", models::to_json(models::ModelDownloadProgress{"small", 10, 100, 10.0})},
      {"translator-status", translator::to_json(translator)},
  };
  for (const auto& [name, payload] : cases) {
    auto r = check_event(name, payload);
    EXPECT_TRUE(r) << name << " " << payload.dump() << ": " << (r ? "" : r.error().full());
  }
}

}  // namespace
}  // namespace bf::commands
