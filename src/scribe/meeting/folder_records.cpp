#include "scribe/meeting/folder_records.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace bf::scribe {

namespace {

std::optional<std::string> text_key(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool names_file(const std::optional<std::string>& p) {
  if (!p || p->empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(*p, ec);
}

}  // namespace

bool saved_transcript_exists(const fs::path& folder) {
  if (auto s = read_json_file(folder / "session.json"); s && names_file(text_key(*s, "transcript"))) return true;
  auto seg = read_segments_paths(folder);
  return seg && names_file(seg->transcript);
}

std::optional<SegmentsPaths> read_segments_paths(const fs::path& folder) {
  auto j = read_json_file(folder / "segments.json");
  if (!j || !j->is_object()) return std::nullopt;
  return SegmentsPaths{text_key(*j, "transcript"), text_key(*j, "notes")};
}

bool repoint_segments(const fs::path& folder,
                      const std::function<std::optional<std::string>(const std::string&)>& map) {
  auto j = read_ordered_json_file(folder / "segments.json");
  if (!j || !j->is_object()) return false;
  bool changed = false;
  for (const char* key : {"transcript", "notes"}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) continue;
    if (auto to = map(it->get<std::string>())) {
      *it = *to;
      changed = true;
    }
  }
  if (!changed) return false;
  return write_file_atomic(folder / "segments.json", j->dump(2)).has_value();
}

}  // namespace bf::scribe
