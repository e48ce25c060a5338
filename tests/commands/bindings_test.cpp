#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/bindings_ts.hpp"

namespace bf::commands {
namespace {

// The committed module must be what the descriptions give: regenerate with `bindings --write`.
TEST(Bindings, CommittedModuleIsUpToDate) {
  std::ifstream in(std::string(BF_SOURCE_DIR) + "/" + kBindingsPath, std::ios::binary);
  ASSERT_TRUE(in.good()) << kBindingsPath << " is missing";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == generate_typescript_bindings())
      << kBindingsPath << " is out of date: run build/bin/bindings --write from the source root";
}

TEST(Bindings, ModuleCarriesRecordsUnionsCommandsAndEvents) {
  auto text = generate_typescript_bindings();
  for (const char* piece : {
           "export type HistoryEntry = {\n  id: number;\n  file_name: string;",
           "  post_processed_text: string | null;",
           "export type ModelSource =\n  | { HuggingFace: { repo_id: string; revision: string; file: string } }\n  | \"Local\";",
           "  | { action: \"deleted\"; id: number }",
           "  | \"min2\"",
           "    getHistoryEntries: (cursor?: number | null, limit?: number | null): Promise<PaginatedHistory> => "
           "invoke(\"get_history_entries\", { cursor, limit }),",
           "    setLogLevel: (level: LogLevel): Promise<null> => invoke(\"set_log_level\", { level }),",
           "  \"history-update-payload\": HistoryUpdatePayload;",
           // The whole event table, not only the typed events.
           "  \"model-download-failed\": { model_id: string; error: string };",
           "  \"scribe-levels\": [number, number];",
           "  \"settings-changed\": { setting: string; value?: unknown; reset_bindings?: string[]; error?: string };",
           "export function events(listen: Listen) {\n  return <K extends keyof Events>(event: K, listener: (payload: "
           "Events[K]) => void)",
           // Settings are read whole and changed in part.
           "export type AppSettings = {\n  settings_schema_version: number;\n  bindings: { [key in string]?: "
           "ShortcutBinding };",
           "export type AppSettingsPatch = Partial<AppSettings>;",
           "export type ScribeSettingsPatch = {\n",
       })
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  // The fields of a record type, one line each, and whether each may be left out.
  auto fields = [&](const std::string& name) {
    std::vector<std::pair<std::string, bool>> out;
    auto at = text.find("export type " + name + " = {\n");
    if (at == std::string::npos) return out;
    std::istringstream body(text.substr(at, text.find("\n};", at) - at));
    std::string line;
    std::getline(body, line);
    while (std::getline(body, line))
      if (auto colon = line.find(": "); !line.starts_with("  /**") && colon != std::string::npos)
        out.emplace_back(line, colon > 0 && line[colon - 1] == '?');
    return out;
  };
  // Settings are sent with every key; a patch of the meeting settings may leave any out.
  auto settings = fields("AppSettings");
  EXPECT_GT(settings.size(), 100u);
  for (const auto& [line, optional] : settings) EXPECT_FALSE(optional) << line;
  auto patch = fields("ScribeSettingsPatch");
  EXPECT_FALSE(patch.empty());
  for (const auto& [line, optional] : patch) EXPECT_TRUE(optional) << line;
}

// The windows call commands and hear events by the generated names and types, so tsc holds
// them to the core's contract; only the adapters over the bridge see raw names.
TEST(Bindings, PagesReachTheCoreOnlyThroughTheGeneratedBindings) {
  const std::filesystem::path web = std::filesystem::path(BF_SOURCE_DIR) / "web" / "src";
  const std::set<std::string> adapters = {"bridge/bridge.ts", "bridge/core.ts", "main/api.ts", "main/main.ts"};
  std::size_t pages = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ts") continue;
    const std::string rel = std::filesystem::relative(entry.path(), web).generic_string();
    if (adapters.contains(rel)) continue;
    ++pages;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("bridge/bridge\""), std::string::npos) << rel << " talks to the bridge by raw names";
  }
  EXPECT_GT(pages, 10u);
}

}  // namespace
}  // namespace bf::commands
