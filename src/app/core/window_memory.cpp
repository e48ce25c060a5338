#include "app/core/window_memory.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"

namespace bf::app {

namespace shell = platform::shell;

namespace {
constexpr std::string_view kTarget = "brook_fen_lib::window_state";

std::optional<double> dimension(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 1 || v > 100000) return std::nullopt;
  return v;
}

bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

MainWindowState read_main_window_state(const std::filesystem::path& file) {
  MainWindowState s;
  auto j = read_json_file(file);
  if (!j) {
    if (j.error().code != "not_found") log::warn(kTarget, "{} is unreadable, using the defaults: {}", file.string(), j.error().full());
    return s;
  }
  if (!j->is_object()) return s;
  auto w = dimension(*j, "width"), h = dimension(*j, "height");
  if (w && h) s.size = shell::LogicalSize{*w, *h};
  s.maximized = flag(*j, "maximized");
  s.tray_notice_shown = flag(*j, "tray_notice_shown");
  return s;
}

Result<void> write_main_window_state(const std::filesystem::path& file, const MainWindowState& s) {
  nlohmann::ordered_json j;
  if (s.size) {
    j["width"] = std::lround(s.size->width);
    j["height"] = std::lround(s.size->height);
  }
  j["maximized"] = s.maximized;
  j["tray_notice_shown"] = s.tray_notice_shown;
  return write_file_atomic(file, j.dump(2) + "\n");
}

shell::LogicalSize fit_main_window_size(shell::LogicalSize wanted, shell::LogicalSize min,
                                        const std::vector<shell::Monitor>& monitors) {
  // One monitor's work area: the window sits on one, so the widest and the tallest of two
  // different monitors make no size that fits.
  double max_w = 0, max_h = 0;
  for (const auto& m : monitors) {
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    std::uint32_t pw = m.work_width ? m.work_width : m.width, ph = m.work_height ? m.work_height : m.height;
    double w = pw / scale, h = ph / scale;
    if (w * h > max_w * max_h) {
      max_w = w;
      max_h = h;
    }
  }
  shell::LogicalSize out = wanted;
  if (max_w > 0) out.width = std::min(out.width, max_w);
  if (max_h > 0) out.height = std::min(out.height, max_h);
  out.width = std::max(out.width, min.width);
  out.height = std::max(out.height, min.height);
  return out;
}

MainWindowMemory::MainWindowMemory(std::filesystem::path file, std::shared_ptr<Clock> clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock::system()), state_(read_main_window_state(file_)) {}

MainWindowMemory::~MainWindowMemory() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.stop_and_join();
}

MainWindowState MainWindowMemory::state() const {
  std::lock_guard g(mu_);
  return state_;
}

void MainWindowMemory::on_resized(shell::LogicalSize size, bool maximized) {
  std::unique_lock l(mu_);
  // A maximised window's size is the monitor's, not one the user chose.
  if (maximized || size.width < 1 || size.height < 1) return;
  if (state_.size == size && !state_.maximized) return;
  state_.size = size;
  state_.maximized = false;
  changed(l);
}

void MainWindowMemory::on_maximized(bool maximized) {
  std::unique_lock l(mu_);
  if (state_.maximized == maximized) return;
  state_.maximized = maximized;
  changed(l);
}

bool MainWindowMemory::take_tray_notice() {
  std::unique_lock l(mu_);
  if (state_.tray_notice_shown) return false;
  state_.tray_notice_shown = true;
  write_now(l);
  return true;
}

void MainWindowMemory::flush() {
  std::unique_lock l(mu_);
  if (pending_) write_now(l);
}

void MainWindowMemory::changed(std::unique_lock<std::mutex>& lock) {
  pending_ = true;
  ++generation_;
  deadline_ = clock_->now() + kWriteDelay;
  if (!writer_.running() && !stopping_) {
    try {
      writer_ = Worker("bf-window-state", [this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error& e) {
      // Without the writer the state is still written at quit.
      log::warn(kTarget, "{}", e.what());
    }
  }
  lock.unlock();
  cv_.notify_all();
  lock.lock();
}

void MainWindowMemory::write_now(std::unique_lock<std::mutex>& lock) {
  pending_ = false;
  MainWindowState copy = state_;
  lock.unlock();
  {
    std::lock_guard w(write_mu_);
    if (auto r = write_main_window_state(file_, copy); !r)
      log::warn(kTarget, "Failed to save the main window's state: {}", r.error().full());
  }
  lock.lock();
}

void MainWindowMemory::run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    std::lock_guard g(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  while (!stopping_) {
    cv_.wait(l, [&] { return stopping_ || pending_; });
    if (stopping_) break;
    const auto generation = generation_;
    const auto deadline = deadline_;
    clock_->wait_until(l, cv_, deadline, [&] { return stopping_ || generation_ != generation; });
    if (stopping_) break;
    // A later change moved the time out; a flush may have written it already.
    if (generation_ != generation || !pending_) continue;
    write_now(l);
  }
}

}  // namespace bf::app
