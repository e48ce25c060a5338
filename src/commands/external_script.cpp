#include "commands/external_script.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace bf::commands {

namespace fs = std::filesystem;

Result<fs::path> check_external_script_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(fmt::format("The script {} does not exist: {}", path.string(), ec.message()));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0)
    return fail(fmt::format("The script {} cannot be read: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("The script {} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("The script {} is not owned by you", path.string()));
  if (st.st_mode & (S_IWOTH | S_IWGRP))
    return fail(fmt::format("The script {} can be changed by other users", path.string()));
  if (!(st.st_mode & S_IXUSR)) return fail(fmt::format("The script {} is not executable", path.string()));
  // The folder holding it must not let others swap the file either.
  struct stat dir {};
  if (::stat(real.parent_path().c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) && !(dir.st_mode & S_ISVTX))
    return fail(fmt::format("The folder of the script {} can be changed by other users", path.string()));
  return real;
}

Result<void> run_external_script(const fs::path& path, const std::string& text, std::chrono::milliseconds deadline) {
  std::string prog = path.string();
  char* argv[] = {prog.data(), const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(fmt::format("Failed to execute external script '{}': {}", prog, std::strerror(rc)));
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fail(fmt::format("Failed to execute external script '{}': {}", prog, std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return fail(fmt::format("External script '{}' did not finish within {} ms", prog, deadline.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "none (ended by a signal)";
  return fail(fmt::format("External script '{}' failed with exit code {}", prog, code));
}

}  // namespace bf::commands
