#include <gtest/gtest.h>

#include <fstream>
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
       })
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
}

}  // namespace
}  // namespace bf::commands
