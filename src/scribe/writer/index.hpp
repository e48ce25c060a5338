// The meetings index of a notes vault: finding the vault root of the transcript folder,
// the page's path and link, and the "meetings.md" table with one row per meeting, newest
// first. The update keeps every line the user wrote and moves an index it cannot read aside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "scribe/writer/records.hpp"

namespace bf::scribe {

namespace fs = std::filesystem;

struct VaultPaths {
  std::string destination;
  std::string page_stem;
  fs::path page_path;
  std::optional<std::string> vault_root;
  bool in_vault = false;
  std::optional<fs::path> index_path;
};

// The set vault root (trimmed) when given; else the destination itself when it holds a folder
// "wiki" and a file "log.md". The search never looks above the folder the user chose, so no
// ancestor that happens to look like a vault (the home folder, say) is written to.
std::optional<std::string> find_vault_root(std::string_view vault_root_setting, const fs::path& destination);
VaultPaths vault_paths(const fs::path& destination, std::string_view stem,
                       const std::optional<std::string>& vault_root);
fs::path normalize_path(const fs::path& p);
std::string path_key(const fs::path& p);
// A path where nothing exists yet: the path, else "stem-2.ext", "stem-3.ext", ...
fs::path unique_path(const fs::path& p);
// The link text of the page: [[relative/path]] inside a vault, else the file name.
std::string wiki_link(const VaultPaths& paths);

// Adds or replaces the page's row; nothing to do outside a vault.
Result<void> update_meetings_index(const VaultPaths& paths, const Meta& meta);
Result<void> update_meetings_index(const VaultPaths& paths, const Meta& meta, const Clock& clock);
// The row of a page, cells made safe for the table.
std::string index_row(const VaultPaths& paths, const Meta& meta);

// The table rows of an index text, cells trimmed and unescaped ("\\|" back to "|").
struct IndexRow {
  std::string date, meeting, minutes, notes, transcript, status;
  bool operator==(const IndexRow&) const = default;
};
std::vector<IndexRow> read_meetings_index(std::string_view text);

}  // namespace bf::scribe
