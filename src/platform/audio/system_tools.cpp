#include "platform/audio/system_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bf::platform::audio {

Result<ToolOutput> run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return fail("no program given");
  // This process's environment, each "NAME=value" of `env` in place of its NAME.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) {
          const auto name = x.substr(0, x.find('=') + 1);
          return std::strncmp(*e, name.c_str(), name.size()) == 0;
        }))
      envp.push_back(*e);
  for (const auto& x : env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(std::string(std::strerror(rc)));
  }
  ToolOutput out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return out;
}

std::optional<bool> PactlMuteTool::read_muted() {
  // pactl words its answer in the user's language ("Mute: ja"); the C locale keeps it English.
  auto r = run_tool({"pactl", "get-sink-mute", "@DEFAULT_SINK@"}, {"LC_ALL=C"});
  if (!r || r->status != 0) return std::nullopt;
  // "Mute: yes" / "Mute: no"
  std::string s = r->out;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (s.ends_with("yes")) return true;
  if (s.ends_with("no")) return false;
  return std::nullopt;
}

void PactlMuteTool::set_muted(bool muted) {
  (void)run_tool({"pactl", "set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
}

Result<bool> AcpiLidSensor::lid_closed() {
  std::error_code ec;
  std::filesystem::path dir = "/proc/acpi/button/lid";
  if (!std::filesystem::is_directory(dir, ec)) return fail("no lid switch");
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "state");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("closed") != std::string::npos) return true;
  }
  return false;
}

std::optional<bool> ScriptedMuteTool::read_muted() {
  std::lock_guard g(mu_);
  return state_;
}
void ScriptedMuteTool::set_muted(bool muted) {
  std::lock_guard g(mu_);
  sets_.push_back(muted);
  state_ = muted;
}
void ScriptedMuteTool::set_state(std::optional<bool> s) {
  std::lock_guard g(mu_);
  state_ = s;
}
std::optional<bool> ScriptedMuteTool::state() const {
  std::lock_guard g(mu_);
  return state_;
}
std::vector<bool> ScriptedMuteTool::sets() const {
  std::lock_guard g(mu_);
  return sets_;
}

Result<bool> ScriptedLidSensor::lid_closed() {
  ++checks;
  if (!closed) return fail("lid state unknown");
  return *closed;
}

}  // namespace bf::platform::audio
