// The engine server process: finding it and the installed pack, the health exchange,
// starting it with its key, copying its error output into "server.log", priority, idle stop,
// leftover servers, engine verification and the status record.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "llm/translator/impl.hpp"
#include "managers/models/engine_names.hpp"

extern char** environ;

namespace bf::translator {

namespace {

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> read_small(const fs::path& p, std::size_t max = 1 << 20) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out(max, '\0');
  f.read(out.data(), static_cast<std::streamsize>(max));
  out.resize(static_cast<std::size_t>(f.gcount()));
  return out;
}

fs::path log_path_for(const fs::path& model) {
  if (model.has_parent_path()) return model.parent_path() / "translation" / "server.log";
  return fs::temp_directory_path() / "brook-fen-translator-server.log";
}

// Connects with a deadline; -1 on any failure.
int connect_loopback(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fd);
        return -1;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
      }
      break;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string format_duration(Duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  if (ns < 1'000'000'000) {
    auto ms = static_cast<double>(ns) / 1e6;
    return fmt::format("{}ms", ms == static_cast<double>(static_cast<long long>(ms)) ? fmt::format("{}", static_cast<long long>(ms)) : fmt::format("{}", ms));
  }
  double s = static_cast<double>(ns) / 1e9;
  return fmt::format("{}s", s);
}

bool http_probe(std::uint16_t port, std::string_view path, std::string_view api_key, int* status_out) {
  if (status_out) *status_out = 0;
  int fd = connect_loopback(port, 150);
  if (fd < 0) return false;
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n", path);
  if (!api_key.empty()) req += fmt::format("Authorization: Bearer {}\r\n", api_key);
  req += "Connection: close\r\n\r\n";
  bool ok = write_all(fd, req);
  std::string text;
  if (ok) {
    char buf[256];
    ssize_t n;
    do n = ::recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || text.size() < 7 || !text.starts_with("HTTP/1.")) return false;
  if (status_out) {
    auto sp = text.find(' ');
    int code = 0;
    if (sp != std::string::npos && sp + 4 <= text.size())
      std::from_chars(text.data() + sp + 1, text.data() + sp + 4, code);
    *status_out = code;
  }
  return text.find(" 200 ") != std::string::npos;
}

namespace {
// The socket inodes of every TCP listener on `port` (IPv4 and IPv6, any address).
std::vector<std::string> listener_inodes(std::uint16_t port) {
  std::vector<std::string> out;
  const std::string want = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state == "0A" && local.ends_with(want)) out.push_back(inode);
    }
  }
  return out;
}
}  // namespace

bool listener_owned_by(std::uint16_t port, int pid) {
  if (pid <= 0) return false;
  const auto inodes = listener_inodes(port);
  if (inodes.empty()) return false;
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code k;
    auto target = fs::read_symlink(e.path(), k).string();
    if (!k && target.starts_with("socket:[") && target.ends_with(']'))
      held.insert(target.substr(8, target.size() - 9));
  }
  // Every listener on the port must be the child's: one of anyone else's could take our
  // connections.
  for (const auto& i : inodes)
    if (!held.contains(i)) return false;
  return true;
}

bool keyed_health(std::uint16_t port, const std::string& api_key, int pid) {
  if (api_key.empty()) return false;
  // Nothing, not even the key, goes to a port that another process listens on.
  if (!listener_owned_by(port, pid)) return false;
  if (!http_probe(port, "/health", "")) return false;
  // Our server accepts its own key and refuses any other; a peer that accepts both, or
  // refuses ours, is someone else.
  int with_key = 0, with_decoy = 0;
  http_probe(port, "/props", api_key, &with_key);
  if (with_key != 200) return false;
  http_probe(port, "/props", "not-" + api_key, &with_decoy);
  return with_decoy == 401;
}

std::string random_key() {
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return "bf-" + out;
}

void kill_and_reap(ServerChild& c) {
  if (c.exit_status || c.pid <= 0) return;
  ::kill(c.pid, SIGKILL);
  int st = 0;
  while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
  }
  c.exit_status = st;
}

Result<fs::path> Translator::pack_dir() const {
  auto d = cfg_.settings->data_dir();
  if (!d) return fail(Error(fmt::format("app data dir: {}", d.error().full())));
  return *d / "packs" / "translation";
}

std::optional<fs::path> Translator::find_llama_server() const {
  fs::path dir;
  if (cfg_.engine_dir) {
    dir = *cfg_.engine_dir;
  } else {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    dir = exe.parent_path();
  }
  auto p = dir / kServerExecutable;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

namespace {
fs::path model_base(const fs::path& pack_dir) { return pack_dir.has_parent_path() ? pack_dir.parent_path() : pack_dir; }
}  // namespace

std::optional<fs::path> recorded_engine(const fs::path& pack_dir, const PackManifest& manifest) {
  auto pick = [&](const std::string& k) -> std::optional<std::string> {
    auto it = manifest.servers.find(k);
    if (it == manifest.servers.end()) return std::nullopt;
    return it->second;
  };
  auto entry = pick(manifest.mode.empty() ? "gpu" : manifest.mode);
  if (!entry) entry = pick("gpu");
  if (!entry) return std::nullopt;
  fs::path p = *entry;
  return p.is_relative() ? pack_dir / p : p;
}

std::optional<PackManifest> Translator::installed_pack(const fs::path& dir) const {
  auto text = read_small(dir / "pack.json");
  if (!text) return std::nullopt;
  auto m = parse_manifest(*text);
  if (!m) return std::nullopt;
  std::error_code ec;
  // A pack runs only with an engine that is there: beside the app, or the unpacked build the
  // manifest records; a recorded path whose file is gone does not count.
  if (!find_llama_server()) {
    auto engine = recorded_engine(dir, *m);
    if (!engine || !fs::is_regular_file(*engine, ec)) return std::nullopt;
  }
  if (m->model_file.empty() || !fs::is_regular_file(model_base(dir) / m->model_file, ec)) return std::nullopt;
  return *m;
}

bool Translator::is_installed() const {
  auto d = pack_dir();
  return d && installed_pack(*d).has_value();
}

bool Translator::port_answers() const { return http_probe(cfg_.port, "/health", ""); }

bool Translator::health_check() {
  std::string key;
  int pid = 0;
  {
    std::lock_guard g(impl_->mu);
    key = impl_->st.api_key;
    if (impl_->st.child) pid = impl_->st.child->pid;
  }
  return keyed_health(cfg_.port, key, pid);
}

bool child_alive_locked(TranslatorState& st) {
  if (!st.child) return false;
  if (st.child->exit_status) {
    st.child.reset();
    return false;
  }
  int status = 0;
  pid_t r = ::waitpid(st.child->pid, &status, WNOHANG);
  if (r == 0) return true;
  st.child.reset();
  return false;
}

namespace {
std::string exit_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal: {} ({})", WTERMSIG(st), strsignal(WTERMSIG(st)));
  return fmt::format("wait status {}", st);
}

// Ends at the end of the server's error stream, or when `stop` is asked for (the translator
// is going away; its server is killed by then, so at most a last few lines are lost).
void copy_error_output(int pipe_fd, int log_fd, const std::stop_token& stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto wake_on_stop = [wake] {
    if (wake >= 0) (void)::eventfd_write(wake, 1);
  };
  // Reset before `wake` is closed: a late stop must not write to a reused descriptor.
  std::optional<std::stop_callback<decltype(wake_on_stop)>> on_stop;
  on_stop.emplace(stop, wake_on_stop);
  std::string pending;
  char buf[8192];
  auto flush_line = [&](std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto masked = models::mask_engine_names(lossy_utf8(line)) + "\n";
    std::string_view rest = masked;
    while (!rest.empty()) {
      ssize_t w = ::write(log_fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  };
  for (;;) {
    if (wake >= 0) {
      pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
    } else if (stop.stop_requested()) {
      break;
    }
    ssize_t n = ::read(pipe_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      flush_line(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
    // A line without an end never grows without bound.
    if (pending.size() > (1 << 20)) {
      flush_line(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) flush_line(pending);
  ::close(pipe_fd);
  ::close(log_fd);
  on_stop.reset();
  if (wake >= 0) ::close(wake);
}
}  // namespace

bool Translator::child_alive() {
  std::lock_guard g(impl_->mu);
  return child_alive_locked(impl_->st);
}

int Translator::child_pid() {
  std::lock_guard g(impl_->mu);
  return impl_->st.child ? impl_->st.child->pid : 0;
}

void Translator::set_priority(int pid, bool background) {
  // Linux applies a nice value per thread: every thread of the server gets it.
  const int value = background ? 19 : 0;
  int failure = 0;
  std::error_code ec;
  bool any = false;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    int tid = 0;
    auto name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), tid);
    if (tid <= 0) continue;
    any = true;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) != 0) failure = errno;
  }
  if (!any && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) != 0) failure = errno;
  if (failure) log::warn(kLaunchLogTarget, "translator: could not change the server's priority: {}", errno_text(failure));
}

Result<void> Translator::start_server(const fs::path& engine, const fs::path& model, bool cpu_only, Duration budget,
                                      bool background) {
  log::info(kLogTarget, "Starting local translator ({}, {}) with a {} budget", kEngineLabel, cpu_only ? "CPU" : "GPU",
            format_duration(budget));
  auto log_file = log_path_for(model);
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  const std::string port = std::to_string(cfg_.port);
  std::vector<std::string> args = {engine.string(), "-m", model.string(), "--host", "127.0.0.1", "--port", port,
                                   "-c", "4096", "-np", "1", "--jinja", "--temp", "0", "--no-webui", "--no-slots",
                                   // No page of any origin may call the server.
                                   "--cors-origins", "none.invalid", "--no-cors-credentials"};
  if (cfg_.threads) {
    args.push_back("-t");
    args.push_back(std::to_string(*cfg_.threads));
  }
  if (cpu_only) {
    args.push_back("-ngl");
    args.push_back("0");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string key = random_key();
  auto pd = pack_dir();
  const std::string marker = pd ? pd->string() : model.string();
  std::vector<std::string> env_store;
  const std::string key_var = "LLAMA_API_KEY=";
  const std::string marker_var = std::string(kMarkerVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with(key_var) || v.starts_with(marker_var) || v.starts_with("LLAMA_ARG_API_KEY_FILE=")) continue;
    env_store.emplace_back(v);
  }
  env_store.push_back(key_var + key);
  env_store.push_back(marker_var + marker);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (log_fd >= 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(log_fd);
    log_fd = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (log_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string workdir = engine.has_parent_path() ? engine.parent_path().string() : std::string();
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, engine.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (log_fd >= 0) ::close(log_fd);
    return fail(errno_text(rc));
  }
  if (log_fd >= 0) {
    const int fd = pipe_fds[0];
    if (!impl_->copiers.spawn("translator-log", [fd, log_fd](std::stop_token stop) { copy_error_output(fd, log_fd, stop); })) {
      ::close(fd);  // no copier: the server's writes to a closed pipe fail, nothing blocks
      ::close(log_fd);
    }
  }
  if (background) set_priority(pid, true);
  if (pd) (void)write_file_atomic(*pd / "server.pid", std::to_string(pid));

  ServerChild child{pid, std::nullopt};
  const auto started = clock().now();
  auto closing = [&] {
    std::lock_guard g(impl_->mu);
    return impl_->closing;
  };
  auto drop_closing = [&] {
    kill_and_reap(child);
    std::error_code ec;
    if (pd) fs::remove(*pd / "server.pid", ec);
    return fail("the application is closing");
  };
  for (;;) {
    if (closing()) return drop_closing();
    if (keyed_health(cfg_.port, key, pid)) break;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      return fail(fmt::format("the translation engine exited at startup ({})", exit_text(status)));
    }
    if (clock().now() - started > budget) {
      kill_and_reap(child);
      return fail(fmt::format("the translation engine did not answer within {}", format_duration(budget)));
    }
    clock().sleep_for(std::chrono::milliseconds(250));
  }

  {
    std::lock_guard g(impl_->mu);
    if (impl_->closing) {
      // Shut down while this one started: it goes at once.
      kill_and_reap(child);
      std::error_code ec;
      if (pd) fs::remove(*pd / "server.pid", ec);
      return fail("the application is closing");
    }
    if (impl_->st.child) kill_and_reap(*impl_->st.child);
    impl_->st.child = child;
    impl_->st.api_key = key;
    impl_->st.background = background;
    impl_->st.last_used = clock().now();
    // Started under the lock, so that a shut-down taking the watcher away (under the same lock)
    // never misses one being made.
    if (!impl_->st.idle_watcher_started) {
      impl_->st.idle_watcher_started = true;
      std::weak_ptr<Translator> weak = weak_from_this();
      impl_->watcher = spawn_named("translator-idle", [weak, watch = impl_->watch, clock = cfg_.clock,
                                                       period = cfg_.idle_period] {
        for (;;) {
          {
            std::unique_lock lk(watch->mu);
            clock->wait_for(lk, watch->cv, period, [&] { return watch->stopping; });
            if (watch->stopping) return;
          }
          auto self = weak.lock();
          if (!self) return;
          if (!self->idle_pass()) return;
        }
      });
    }
  }
  log::debug(kLogTarget, "local translator ready in {}", format_duration(clock().now() - started));
  return {};
}

// One pass of the idle watcher, after its wait: stops an idle server. False when
// the watcher should end.
bool Translator::idle_pass() {
  // The settings are read before the state lock: no file work under it.
  const auto timeout = cfg_.settings->read_settings().model_unload_timeout;
  std::optional<std::int64_t> limit;
  using T = settings::ModelUnloadTimeout;
  switch (timeout) {
    case T::never: break;
    case T::immediately: limit = 0; break;
    case T::min2: limit = 120; break;
    case T::min5: limit = 300; break;
    case T::min10: limit = 600; break;
    case T::min15: limit = 900; break;
    case T::hour1: limit = 3600; break;
    case T::sec15: limit = 15; break;
  }
  bool stopped = false;
  {
    std::lock_guard g(impl_->mu);
    if (!limit || !child_alive_locked(impl_->st)) return true;
    auto now = clock().now();
    auto idle = now > impl_->st.last_used ? now - impl_->st.last_used : Duration::zero();
    if (idle <= seconds(*limit)) return true;
    log::info(kLogTarget, "local translator idle for {} s; stopping", *limit);
    kill_and_reap(*impl_->st.child);
    impl_->st.child.reset();
    stopped = true;
  }
  if (stopped) emit_status();
  return true;
}

void Translator::shut_down() {
  std::thread watcher;
  {
    std::lock_guard g(impl_->mu);
    impl_->closing = true;
    watcher = std::move(impl_->watcher);
  }
  impl_->closing_stop.request_stop();
  // A pass under way holds this translator and reads the owner's settings: it ends before the
  // owner goes on to release what those point at.
  stop_watcher(std::move(watcher));
  stop_server();
}

void Translator::stop_watcher(std::thread watcher) {
  {
    std::lock_guard g(impl_->watch->mu);
    impl_->watch->stopping = true;
  }
  impl_->watch->cv.notify_all();
  if (!watcher.joinable()) return;
  // The last holder may be the watcher's own pass.
  if (watcher.get_id() == std::this_thread::get_id()) watcher.detach();
  else watcher.join();
}

void Translator::stop_server() {
  {
    std::lock_guard g(impl_->mu);
    if (impl_->st.child) {
      kill_and_reap(*impl_->st.child);
      impl_->st.child.reset();
    }
  }
  if (auto d = pack_dir()) {
    std::error_code ec;
    fs::remove(*d / "server.pid", ec);
  }
}

namespace {
// Our start marker in a process's environment (readable only for our own processes).
bool carries_marker(int pid, const fs::path& pack_dir) {
  auto env = read_small(fmt::format("/proc/{}/environ", pid), 4 << 20);
  if (!env) return false;
  const std::string want = std::string(kMarkerVariable) + "=" + pack_dir.string();
  std::size_t at = 0;
  while (at < env->size()) {
    auto end = env->find('\0', at);
    if (end == std::string::npos) end = env->size();
    if (std::string_view(*env).substr(at, end - at) == want) return true;
    at = end + 1;
  }
  return false;
}
}  // namespace

void Translator::stop_leftover_server(const fs::path& dir) {
  const auto pid_file = dir / "server.pid";
  auto text = read_small(pid_file, 64);
  if (!text) return;
  auto t = trim(*text);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || pid == 0) return;
  std::error_code rm;
  if (!port_answers()) {
    fs::remove(pid_file, rm);
    return;
  }
  if (static_cast<int>(pid) == child_pid()) return;  // our own running server
  auto comm = read_small(fmt::format("/proc/{}/comm", pid), 64);
  if (!comm || trim(*comm) != kServerExecutable || !carries_marker(static_cast<int>(pid), dir)) {
    fs::remove(pid_file, rm);
    return;
  }
  log::info(kLogTarget, "Stopping a translation server left over from a previous run (pid {})", pid);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  fs::remove(pid_file, rm);
  for (int i = 0; i < 20; ++i) {
    if (!port_answers()) return;
    clock().sleep_for(std::chrono::milliseconds(250));
  }
}

Result<std::string> Translator::verify_engine(const fs::path& dir, const PackManifest& manifest) {
  const auto model = model_base(dir) / manifest.model_file;
  std::vector<std::string> variants;
  if (manifest.servers.contains("gpu")) variants.push_back("gpu");
  for (const auto& [k, v] : manifest.servers)
    if (k != "gpu") variants.push_back(k);
  std::optional<std::string> last;
  for (const auto& variant : variants) {
    std::vector<bool> flags;
    if (variants.size() == 1) flags = {false, true};
    else flags = {variant == "cpu"};
    for (bool cpu_only : flags) {
      fs::path engine = manifest.servers.at(variant);
      if (engine.is_relative()) engine = dir / engine;
      log::info(kLogTarget, "Verifying translation engine: {} (cpu_only={})", variant, cpu_only);
      const auto began = clock().now();
      auto r = start_server(engine, model, cpu_only, seconds(240), false);
      if (r) {
        log::info(kLogTarget, "{}", warm_message(clock().now() - began, "install"));
        // The mode that really started: a single variant that only ran on the CPU is "cpu".
        if (cpu_only && variants.size() == 1) return std::string("cpu");
        return variant;
      }
      log::warn(kLogTarget, "engine variant {} (cpu_only={}) failed: {}", variant, cpu_only, r.error().full());
      last = variant + ": " + r.error().full();
    }
  }
  if (last) return fail(*last);
  return fail(Error());
}

std::optional<std::string> Translator::server_priority_text() {
  int pid = child_pid();  // the lock is not held while the priority is read
  if (pid == 0) return std::nullopt;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) return fmt::format("unknown ({})", errno_text(errno));
  return fmt::format("nice {}", nice);
}

std::optional<std::uint64_t> system_memory_bytes() {
  auto text = read_small("/proc/meminfo", 1 << 16);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb * 1024;
  }
  return std::nullopt;
}

Power on_battery_power(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Power::unknown;
  bool mains_online = false, discharging = false, any = false;
  for (const auto& e : it) {
    auto type = read_small(e.path() / "type", 64);
    if (!type) continue;
    any = true;
    auto t = trim(*type);
    if (t == "Mains") {
      auto on = read_small(e.path() / "online", 16);
      if (on && trim(*on) == "1") mains_online = true;
    } else if (t == "Battery") {
      auto st = read_small(e.path() / "status", 64);
      if (st && trim(*st) == "Discharging") discharging = true;
    }
  }
  if (!any) return Power::unknown;
  return discharging && !mains_online ? Power::yes : Power::no;
}

namespace {

class SystemMachine final : public MachineProbe {
 public:
  std::optional<std::uint64_t> memory_bytes() override { return system_memory_bytes(); }
  Power on_battery() override { return on_battery_power(); }
};

}  // namespace

std::shared_ptr<MachineProbe> system_machine_probe() { return std::make_shared<SystemMachine>(); }

nlohmann::ordered_json to_json(const TranslatorStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["installed"] = s.installed;
  j["installing"] = s.installing;
  j["running"] = s.running;
  j["stage"] = s.stage ? nlohmann::ordered_json(*s.stage) : nlohmann::ordered_json(nullptr);
  j["percentage"] = std::isfinite(s.percentage) ? nlohmann::ordered_json(s.percentage) : nlohmann::ordered_json(nullptr);
  j["downloaded"] = s.downloaded;
  j["total"] = s.total;
  j["engine"] = s.engine;
  j["model"] = s.model;
  j["model_id"] = s.model_id;
  j["auto_model_id"] = s.auto_model_id;
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : s.models)
    j["models"].push_back({{"id", m.id}, {"label", m.label}, {"note", m.note}, {"size_bytes", m.size_bytes}});
  j["size_bytes"] = s.size_bytes;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["error_code"] = s.error_code ? nlohmann::ordered_json(*s.error_code) : nlohmann::ordered_json(nullptr);
  return j;
}

TranslatorStatus Translator::status() {
  TranslatorStatus s;
  s.supported = find_llama_server().has_value();
  s.installed = is_installed();
  {
    std::lock_guard g(impl_->mu);
    s.running = child_alive_locked(impl_->st);
    s.installing = impl_->st.installing;
    s.stage = impl_->st.stage;
    s.error = impl_->st.error;
    s.error_code = impl_->st.error_code;
    s.downloaded = impl_->st.downloaded;
    s.total = impl_->st.total;
    s.percentage = impl_->st.percentage;
  }
  const TranslatorModel* pack = nullptr;
  const auto& models = catalog();
  if (auto d = pack_dir()) {
    if (auto text = read_small(*d / "pack.json")) {
      if (auto m = parse_manifest(*text)) {
        const std::string want = m->model_id == "translation-he-en-1" ? m->model_id : "translation-multi-1";
        for (const auto& row : models)
          if (row.id == want) pack = &row;
        if (!pack)  // a catalog of other ids (tests): the recorded pack itself
          for (const auto& row : models)
            if (row.id == m->model_id) pack = &row;
      }
    }
  }
  if (!pack) pack = &selected_pack();
  s.engine = std::string(kEngineLabel);
  s.model = pack->label;
  s.model_id = pack->id;
  s.size_bytes = pack->size_bytes;
  s.auto_model_id = auto_pack().id;
  for (const auto& m : models) s.models.push_back({m.id, m.label, m.note, m.size_bytes});
  return s;
}

void Translator::emit_status() {
  if (cfg_.events) cfg_.events->emit("translator-status", to_json(status()));
}

}  // namespace bf::translator
