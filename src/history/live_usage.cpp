// Live use of processor, memory and graphics processor by the app and its helper
// processes, from /proc: the process tree by parent ids, processor time from
// /proc/<pid>/stat, resident memory from /proc/<pid>/statm, graphics time from the DRM
// fdinfo of each process's open render nodes. Each answer covers the time since the
// previous poll, or 300 ms when there is no recent one.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "history/resources.hpp"

namespace bf::history {

namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of /proc/<pid>/stat after the command name (which may hold spaces and parens):
// index 0 is the state, 1 the parent id, 11 and 12 user and system time in ticks.
std::vector<std::string_view> stat_fields(std::string_view stat) {
  std::vector<std::string_view> out;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  std::string_view rest = stat.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

class ProcSource final : public ProcessSource {
 public:
  std::vector<std::int32_t> list_process_tree() override {
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        auto pid = number<std::int32_t>(e->d_name);
        if (!pid || *pid <= 0) continue;
        auto stat = slurp(fmt::format("/proc/{}/stat", *pid));
        std::int32_t parent = 0;
        if (stat) {
          auto f = stat_fields(*stat);
          if (f.size() > 1) parent = number<std::int32_t>(f[1]).value_or(0);
        }
        pairs.emplace_back(*pid, parent);
      }
      ::closedir(d);
    }
    std::set<std::int32_t> tree{static_cast<std::int32_t>(::getpid())};
    for (;;) {
      std::vector<std::int32_t> found;
      for (auto [pid, parent] : pairs)
        if (pid != 0 && !tree.contains(pid) && tree.contains(parent)) found.push_back(pid);
      if (found.empty()) break;
      tree.insert(found.begin(), found.end());
    }
    return {tree.begin(), tree.end()};
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> process_times(std::int32_t pid) override {
    auto stat = slurp(fmt::format("/proc/{}/stat", pid));
    auto statm = slurp(fmt::format("/proc/{}/statm", pid));
    if (!stat || !statm) return std::nullopt;
    auto f = stat_fields(*stat);
    if (f.size() < 13) return std::nullopt;
    auto ut = number<std::uint64_t>(f[11]), st = number<std::uint64_t>(f[12]);
    std::istringstream m(*statm);
    std::uint64_t size_pages = 0, resident_pages = 0;
    if (!ut || !st || !(m >> size_pages >> resident_pages)) return std::nullopt;
    const long tick = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const auto ticks = static_cast<unsigned __int128>(*ut + *st);
    const auto ns = static_cast<std::uint64_t>(ticks * 1'000'000'000u / static_cast<unsigned>(tick > 0 ? tick : 100));
    return std::pair{ns, resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096)};
  }

  std::optional<std::map<std::int32_t, std::uint64_t>> read_gpu_times(const std::vector<std::int32_t>& pids) override {
    std::map<std::int32_t, std::uint64_t> out;
    bool any_client = false;
    for (auto pid : pids) {
      const std::string dir = fmt::format("/proc/{}/fdinfo", pid);
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      std::set<std::uint64_t> clients;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        auto info = slurp(dir + "/" + e->d_name);
        if (!info) continue;
        std::optional<std::uint64_t> client;
        const std::uint64_t ns = drm_engine_ns(*info, client);
        if (!client) continue;
        any_client = true;
        if (!clients.insert(*client).second) continue;
        out[pid] += ns;
      }
      ::closedir(d);
    }
    if (!any_client) return std::nullopt;
    return out;
  }

  std::uint32_t logical_cores() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
  }
};

std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

nlohmann::ordered_json opt(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::shared_ptr<ProcessSource> proc_process_source() { return std::make_shared<ProcSource>(); }

std::uint64_t drm_engine_ns(std::string_view fdinfo, std::optional<std::uint64_t>& client_id) {
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < fdinfo.size()) {
    auto end = fdinfo.find('\n', pos);
    if (end == std::string_view::npos) end = fdinfo.size();
    std::string_view line = fdinfo.substr(pos, end - pos);
    pos = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto digits_end = value.find_first_not_of("0123456789");
    std::string_view digits = value.substr(0, digits_end);
    if (key == "drm-client-id") {
      client_id = number<std::uint64_t>(digits);
    } else if (key.starts_with("drm-engine-") && !key.starts_with("drm-engine-capacity-") &&
               value.substr(digits.size()).find("ns") != std::string_view::npos) {
      if (auto v = number<std::uint64_t>(digits)) total += *v;
    }
  }
  return total;
}

nlohmann::ordered_json to_json(const LiveUsage& u) {
  nlohmann::ordered_json j;
  j["processes"] = u.processes;
  j["logical_cores"] = u.logical_cores;
  j["cpu_percent"] = opt(u.cpu_percent);
  j["cpu_cores"] = opt(u.cpu_cores);
  j["memory_bytes"] = u.memory_bytes ? nlohmann::ordered_json(*u.memory_bytes) : nlohmann::ordered_json(nullptr);
  j["gpu_percent"] = opt(u.gpu_percent);
  j["gpu_memory_bytes"] = nullptr;
  return j;
}

ProcessSample sample_live_usage(ProcessSource& source, const Clock& clock) {
  ProcessSample s;
  s.pids = source.list_process_tree();
  std::sort(s.pids.begin(), s.pids.end());
  for (auto pid : s.pids) {
    auto t = source.process_times(pid);
    if (!t) continue;
    s.cpu_time_ns[pid] = t->first;
    s.resident_bytes = s.resident_bytes.value_or(0) + t->second;
  }
  s.taken_at = clock.now();
  s.gpu_time_ns = source.read_gpu_times(s.pids);
  return s;
}

std::uint64_t sum_time_deltas(const std::map<std::int32_t, std::uint64_t>& earlier,
                              const std::map<std::int32_t, std::uint64_t>& later, const std::vector<std::int32_t>& pids) {
  if (pids.empty() || later.empty() || earlier.empty()) return 0;
  std::uint64_t sum = 0;
  for (auto pid : pids) {
    auto a = earlier.find(pid), b = later.find(pid);
    if (a == earlier.end() || b == later.end()) continue;
    if (b->second >= a->second) sum += b->second - a->second;  // a reused id counts nothing
  }
  return sum;
}

LiveUsage resources_live_usage(const ResourceContext& ctx) {
  auto source = ctx.processes ? ctx.processes : proc_process_source();
  LiveUsage u;
  u.logical_cores = std::max<std::uint32_t>(source->logical_cores(), 1);
  std::lock_guard g(ctx.live->mu);
  std::optional<ProcessSample> prev = std::move(ctx.live->previous);
  ctx.live->previous.reset();
  ProcessSample base;
  if (!prev || ctx.clock->now() - prev->taken_at >= std::chrono::seconds{10}) {
    base = sample_live_usage(*source, *ctx.clock);
    ctx.clock->sleep_for(std::chrono::milliseconds{300});
  } else {
    base = std::move(*prev);
  }
  ProcessSample current = sample_live_usage(*source, *ctx.clock);
  double dt = std::chrono::duration<double>(current.taken_at - base.taken_at).count();
  if (dt < 0) dt = 0;
  if (dt > 0.05) {
    if (!current.cpu_time_ns.empty()) {
      const double cores = double(sum_time_deltas(base.cpu_time_ns, current.cpu_time_ns, current.pids)) / 1e9 / dt;
      u.cpu_cores = finite(cores);
      u.cpu_percent = finite(std::min(cores / u.logical_cores * 100.0, 100.0));
    }
    if (base.gpu_time_ns && current.gpu_time_ns) {
      const double share = double(sum_time_deltas(*base.gpu_time_ns, *current.gpu_time_ns, current.pids)) / 1e9 / dt * 100.0;
      u.gpu_percent = finite(std::min(share, 100.0));
    }
  }
  u.processes = static_cast<std::uint32_t>(current.pids.size());
  u.memory_bytes = current.resident_bytes;
  ctx.live->previous = std::move(current);
  return u;
}

Result<ResourcesFolder> parse_resources_folder(std::string_view wire) {
  if (wire == "keep") return ResourcesFolder::keep;
  if (wire == "meetings") return ResourcesFolder::meetings;
  return fail(fmt::format("unknown variant `{}`, expected `keep` or `meetings`", wire), "invalid_args");
}

Result<void> resources_open_folder(const ResourceContext& ctx, ResourcesFolder folder) {
  auto folders = resources_folder_path(ctx.folders ? ctx.folders->folders() : FolderInputs{});
  if (!folders) return fail(folders.error());
  fs::path path;
  if (folder == ResourcesFolder::meetings) {
    path = folders->data_dir / "meeting-audio";
  } else {
    if (!folders->keep_dir) return fail("no keep folder in this edition");
    path = *folders->keep_dir;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
  if (!ctx.folders) return fail(fmt::format("open {}: no opener", path.string()));
  if (auto r = ctx.folders->open_path(lossy_utf8(path.string())); !r)
    return fail(fmt::format("open {}: {}", path.string(), r.error().full()));
  return {};
}

}  // namespace bf::history
