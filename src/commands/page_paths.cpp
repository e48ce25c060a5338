#include "commands/page_paths.hpp"

#include <fmt/format.h>

namespace bf::commands {

namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), re = root.end();
  auto c = p.begin(), ce = p.end();
  // A trailing separator leaves an empty last element.
  if (r != re && std::prev(re)->empty()) --re;
  for (; r != re; ++r, ++c)
    if (c == ce || *c != *r) return false;
  return true;
}

}  // namespace

Result<fs::path> path_inside(const fs::path& candidate, std::span<const fs::path> roots) {
  std::error_code ec;
  if (candidate.empty() || !candidate.is_absolute())
    return fail(fmt::format("{} is outside the folders this command may use", candidate.string()));
  fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec) return fail(fmt::format("{}: {}", candidate.string(), ec.message()));
  for (const auto& root : roots) {
    fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) continue;
    if (is_within(real, r)) return real;
  }
  return fail(fmt::format("{} is outside the folders this command may use", candidate.string()));
}

void DialogChoices::note(const fs::path& picked) {
  std::error_code ec;
  auto p = fs::weakly_canonical(picked, ec);
  std::lock_guard g(mu_);
  picked_.insert(ec ? picked : p);
}

bool DialogChoices::take(const fs::path& path) {
  std::error_code ec;
  auto p = fs::weakly_canonical(path, ec);
  std::lock_guard g(mu_);
  return picked_.erase(ec ? path : p) > 0;
}

}  // namespace bf::commands
