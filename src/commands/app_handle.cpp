#include "commands/app_handle.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace bf::commands {

Result<void> open_with_desktop(const std::string& target) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return fail(fmt::format("xdg-open: {}", std::strerror(errno)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(fmt::format("xdg-open could not open {}", target));
  return {};
}

}  // namespace bf::commands
