#include "commands/external_script.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
  // The text also arrives on standard input, through a socket so that a script which never
  // reads it costs neither a blocked writer nor a SIGPIPE.
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(fmt::format("Failed to execute external script '{}': {}", prog, std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return fail(fmt::format("Failed to execute external script '{}': {}", prog, std::strerror(rc)));
  }
  ::shutdown(sv[0], SHUT_RD);
  std::size_t sent = 0;
  bool input_open = true;
  auto feed = [&] {
    while (input_open && sent < text.size()) {
      ssize_t n = ::send(sv[0], text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        break;  // the script closed its input
      }
    }
    if (input_open) {
      ::close(sv[0]);
      input_open = false;
    }
  };
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    feed();
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      if (input_open) ::close(sv[0]);
      return fail(fmt::format("Failed to execute external script '{}': {}", prog, std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (input_open) ::close(sv[0]);
      return fail(fmt::format("External script '{}' did not finish within {} ms", prog, deadline.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (input_open) ::close(sv[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "none (ended by a signal)";
  return fail(fmt::format("External script '{}' failed with exit code {}", prog, code));
}

}  // namespace bf::commands
