// The meetings index of a notes vault. The vault root is the one the settings name, or the
// chosen transcript folder itself: no ancestor of it is searched, so an unrelated folder that
// happens to hold "wiki" and "log.md" (the home folder, say) never receives an index. The
// update replaces only the row it wrote for the page and keeps an index it cannot read aside
// instead of overwriting it.
#include "scribe/writer/index.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "text/unicode.hpp"

namespace bf::scribe {

namespace uni = bf::text::uni;

namespace {

constexpr std::string_view kSeparator = "|---|---|---|---|---|---|";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// a is b, or an ancestor of b, by their comparison keys.
bool covers(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::string prefix = a.ends_with("/") ? a : a + "/";
  return b.starts_with(prefix);
}

std::string new_index_text(const std::string& today) {
  return fmt::format(
      "---\ntype: overview\ncreated: 2026-09-04\nupdated: {}\ntags: [meetings, index, brook-fen]\n---\n\n# Meetings\n\n"
      "_Maintained by Brook Fen (meetings). Each meeting is one page — transcript, summary and notes together — in "
      "`raw/meetings/`. Say \"ingest the <name> call\" to route action items and 1:1 content into the wiki._\n\n"
      "| date | meeting | min | notes | transcript | status |\n{}\n",
      today, kSeparator);
}

// A table cell: line breaks become spaces and "|" is escaped, so no value splits the row.
std::string cell(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

std::string row_time(const LocalDateTime& t) {
  std::string s = rfc3339_local(t).substr(0, 16);
  for (char& c : s)
    if (c == 'T') c = ' ';
  return s;
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

fs::path normalize_path(const fs::path& p) {
  fs::path abs = p;
  if (!p.string().starts_with("/")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) abs = cwd / p;
  }
  std::vector<fs::path> parts;
  bool rooted = abs.string().starts_with("/");
  for (const auto& part : abs) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const auto& part : parts) out /= part;
  return out;
}

std::string path_key(const fs::path& p) {
  std::string s = uni::to_lower(lossy_utf8(p.string()));
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::optional<std::string> find_vault_root(std::string_view setting, const fs::path& destination) {
  std::string_view set = uni::trim(setting);
  if (!set.empty()) return std::string(set);
  if (is_dir(destination / "wiki") && is_file(destination / "log.md")) return destination.string();
  return std::nullopt;
}

fs::path unique_path(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return p;
  std::string stem = p.stem().string();
  std::string ext = p.has_extension() ? p.extension().string() : std::string();
  fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  for (std::uint64_t n = 2;; ++n) {
    fs::path c = parent / fmt::format("{}-{}{}", stem, n, ext);
    if (!fs::exists(c, ec)) return c;
  }
}

VaultPaths vault_paths(const fs::path& destination, std::string_view stem,
                       const std::optional<std::string>& vault_root) {
  VaultPaths v;
  v.destination = destination.string();
  v.vault_root = vault_root;
  if (vault_root) {
    std::string d = path_key(normalize_path(destination)), r = path_key(normalize_path(*vault_root));
    v.in_vault = covers(r, d);
  }
  // The stem is a file name: a separator in it would place the page outside the destination.
  std::string name(stem);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '-';
  if (name == "." || name == "..") name = "meeting";
  v.page_path = unique_path(destination / fmt::format("{}.md", name));
  v.page_stem = v.page_path.has_stem() ? v.page_path.stem().string() : name;
  if (v.in_vault) v.index_path = fs::path(*vault_root) / "wiki" / "meetings.md";
  return v;
}

std::string wiki_link(const VaultPaths& v) {
  // Paths are bytes: text from them replaces what is not UTF-8 with U+FFFD.
  auto text_of = [](const fs::path& p) { return lossy_utf8(p.native()); };
  if (v.in_vault && v.vault_root) {
    std::string text;
    std::vector<fs::path> root, page;
    // A trailing separator gives an empty last component: it names no folder.
    for (const auto& c : fs::path(*v.vault_root))
      if (!c.empty()) root.push_back(c);
    for (const auto& c : v.page_path)
      if (!c.empty()) page.push_back(c);
    if (root.size() <= page.size() && std::equal(root.begin(), root.end(), page.begin())) {
      for (std::size_t i = root.size(); i < page.size(); ++i) text += (i == root.size() ? "" : "/") + text_of(page[i]);
      for (char& c : text)
        if (c == '\\') c = '/';
    } else {
      text = text_of(v.page_path);
    }
    if (text.ends_with(".md")) text.resize(text.size() - 3);
    return "[[" + text + "]]";
  }
  fs::path name = v.page_path.filename();
  if (name.empty() || name == "." || name == "..") return "";
  return text_of(name);
}

std::string index_row(const VaultPaths& paths, const Meta& meta) {
  std::string link = cell(wiki_link(paths));
  return fmt::format("| {} | {} | {} | {} | {} | {} |", row_time(meta.started), cell(meta.title),
                     fmt::format("{}", meta.duration_min), link, link, "needs-notes");
}

std::vector<IndexRow> read_meetings_index(std::string_view text) {
  std::vector<IndexRow> rows;
  bool in_table = false;
  for (const auto& line : split(text)) {
    if (line == kSeparator) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    std::vector<std::string> cells;
    std::string cur;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cur += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.emplace_back(uni::trim(cur));
        cur.clear();
      } else {
        cur += line[i];
      }
    }
    if (cells.size() != 6) continue;
    rows.push_back(IndexRow{cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
  }
  return rows;
}

Result<void> update_meetings_index(const VaultPaths& paths, const Meta& meta) {
  static const SystemClock clock;
  return update_meetings_index(paths, meta, clock);
}

Result<void> update_meetings_index(const VaultPaths& paths, const Meta& meta, const Clock& clock) {
  if (!paths.index_path) return {};
  const fs::path& path = *paths.index_path;
  std::string today = format_local(local_time_of(clock.wall_now()), "%Y-%m-%d");

  std::string text;
  std::optional<fs::perms> mode;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto current = read_file(path);
    if (current && is_valid_utf8(*current) && current->find("| date | meeting |") != std::string::npos) {
      text = std::move(*current);
      mode = fs::status(path, ec).permissions();
    } else {
      auto aside = move_aside_unreadable(path, clock);
      if (!aside) return fail(std::move(aside.error()).context(fmt::format("cannot keep {} aside", path.string())));
    }
  }
  if (text.empty()) text = new_index_text(today);

  // The first "updated: " line carries today's date.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    if (std::string_view(text).substr(at, end - at).starts_with("updated: ")) {
      text.replace(at, end - at, "updated: " + today);
      break;
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }

  // Drop the row this system wrote for the page before (both link cells name the page);
  // user lines that merely mention the link stay.
  std::string link = cell(wiki_link(paths));
  std::string ours = fmt::format(" | {} | {} | ", link, link);
  std::string joined;
  bool first = true;
  for (const auto& line : split(text)) {
    bool our_row = !link.empty() && line.starts_with("| ") && line.ends_with(" |") && line.find(ours) != std::string::npos;
    if (our_row) continue;
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }

  std::string row = index_row(paths, meta);
  std::string result;
  if (auto at = joined.find(kSeparator); at != std::string::npos) {
    std::size_t cut = at + kSeparator.size();
    std::string before = joined.substr(0, cut);
    std::string after = joined.substr(cut);
    if (after.starts_with("\n")) after.erase(0, 1);
    result = before + "\n" + row + "\n" + after;
  } else {
    result = joined + "\n" + row + "\n";
  }
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  result += '\n';

  WriteOptions opts;
  if (mode) opts.mode = *mode;
  auto w = write_file_atomic(path, result, opts);
  if (!w) return fail(std::move(w.error()).context(fmt::format("write {}", path.string())));
  return {};
}

}  // namespace bf::scribe
