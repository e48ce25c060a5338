// Which processes hold a microphone: the sound server's recording streams, then any process
// with a capture device of the kernel's sound driver open (an application that bypasses the
// server).
#include "scribe/capture/detect.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "base/utf8.hpp"

namespace bf::scribe {

namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> read_link(const std::filesystem::path& p) {
  char buf[4096] = {0};
  ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
  if (n < 1) return std::nullopt;
  return lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
}

// /dev/snd/pcmC0D0c: a capture device ("p" would be playback).
bool is_capture_device(const std::string& target) {
  static const std::regex re("^/dev/snd/pcmC[0-9]+D[0-9]+c$");
  return std::regex_match(target, re);
}

}  // namespace

std::expected<std::vector<AudioInputProcess>, std::string> processes_using_microphone(
    platform::system_audio::SystemAudioHost& host, const std::filesystem::path& proc_root) {
  std::vector<AudioInputProcess> out;
  auto seen = [&](std::int32_t pid) {
    return std::any_of(out.begin(), out.end(), [pid](const AudioInputProcess& p) { return p.pid == pid; });
  };
  auto streams = host.input_processes();
  if (!streams) return std::unexpected(streams.error.text);
  for (auto& p : *streams.value) {
    if (p.pid > 0 && seen(p.pid)) continue;
    out.push_back({lossy_utf8(p.app_id), p.path ? std::optional<std::string>(lossy_utf8(*p.path)) : std::nullopt, p.pid});
  }
  std::error_code ec;
  std::vector<std::pair<std::int32_t, std::filesystem::path>> procs;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!all_digits(name) || name.size() > 9) continue;
    procs.emplace_back(std::stoi(name), it->path());
  }
  std::sort(procs.begin(), procs.end());
  for (const auto& [pid, dir] : procs) {
    if (seen(pid)) continue;
    bool holds = false;
    std::error_code e2;
    for (std::filesystem::directory_iterator fd(dir / "fd", e2), end; !e2 && fd != end; fd.increment(e2)) {
      auto target = read_link(fd->path());
      if (target && is_capture_device(*target)) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    AudioInputProcess a;
    a.pid = pid;
    std::ifstream comm(dir / "comm");
    std::getline(comm, a.bundle_id);
    a.bundle_id = lossy_utf8(a.bundle_id);
    a.path = read_link(dir / "exe");
    out.push_back(std::move(a));
  }
  return out;
}

bool capture_device_running(const std::filesystem::path& asound_root) {
  // card*/pcm*c/sub*/status: the capture substreams of every card.
  std::error_code ec;
  for (std::filesystem::directory_iterator card(asound_root, ec), end; !ec && card != end; card.increment(ec)) {
    if (!card->path().filename().string().starts_with("card")) continue;
    std::error_code e2;
    for (std::filesystem::directory_iterator pcm(card->path(), e2); !e2 && pcm != end; pcm.increment(e2)) {
      const std::string name = pcm->path().filename().string();
      if (!name.starts_with("pcm") || !name.ends_with("c")) continue;
      std::error_code e3;
      for (std::filesystem::directory_iterator sub(pcm->path(), e3); !e3 && sub != end; sub.increment(e3)) {
        if (!sub->path().filename().string().starts_with("sub")) continue;
        std::ifstream in(sub->path() / "status");
        std::string line;
        while (std::getline(in, line))
          if (line.starts_with("state:") && line.find("RUNNING") != std::string::npos) return true;
      }
    }
  }
  return false;
}

std::optional<std::string> app_bundle_of_path(const std::string& path) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp.size() >= 4 && comp.compare(comp.size() - 4, 4, ".app") == 0) {
      std::string name = comp.substr(0, comp.size() - 4);
      if (name.empty()) return std::nullopt;
      return name;
    }
    if (slash == std::string::npos) return std::nullopt;
    start = slash + 1;
  }
}

}  // namespace bf::scribe
