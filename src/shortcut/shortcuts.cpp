// The Shortcuts handle, its background worker, and the one path of every press and release.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "shortcut/inner.hpp"

namespace bf::shortcut {

TaskQueue::TaskQueue() {
  thread_ = std::thread([this] {
    set_thread_name("bf-shortcut-tasks");
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to do
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      l.unlock();
      task();
      l.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
  });
}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void TaskQueue::wait_idle() {
  std::unique_lock l(mu_);
  idle_cv_.wait(l, [&] { return tasks_.empty() && !busy_; });
}

Shortcuts::Inner::Inner(ShortcutsDeps d) : deps(std::move(d)), facility(deps.backend, deps.backend_missing) {
  if (!deps.clock) deps.clock = Clock::system();
  facility.set_lost_handler(
      [this](const std::vector<keys::Hotkey>& lost, const std::string& reason) { shortcuts_lost(lost, reason); });
}

void Shortcuts::Inner::shortcuts_lost(const std::vector<keys::Hotkey>& lost, const std::string& reason) {
  const auto settings = load();
  std::vector<std::string> names;
  for (const auto& h : lost) {
    auto text = GlobalFacility::text_of(h);
    auto id = holder_of("", text, settings, KeyboardImplementation::global_shortcuts);
    log::error(kGlobalTarget, "Shortcut '{}' is no longer registered: {} (binding {})", log::value(text), reason,
               id.value_or("unknown"));
    auto it = id ? settings.bindings.find(*id) : settings.bindings.end();
    names.push_back(it != settings.bindings.end() && !it->second.name.empty() ? it->second.name : text);
  }
  // As a change of the bindings' state: the Shortcuts page draws them afresh, the windows say why.
  nlohmann::ordered_json payload;
  payload["setting"] = "bindings";
  payload["error"] = fmt::format("These shortcuts no longer work: {} ({}). Change a shortcut to register them again.",
                                 fmt::join(names, ", "), reason);
  emit("settings-changed", payload);
}

void Shortcuts::Inner::deliver(ShortcutEvent e) {
  ShortcutEventHandler h;
  {
    std::lock_guard g(handler_mu);
    h = handler;
  }
  if (h) h(e);
}

Shortcuts::Shortcuts(ShortcutsDeps deps) : inner_(std::make_shared<Inner>(std::move(deps))) {}

Shortcuts::~Shortcuts() {
  inner_->tasks.wait_idle();
  release_native_keys(*this);
}

void Shortcuts::set_event_handler(ShortcutEventHandler handler) {
  std::lock_guard g(inner_->handler_mu);
  inner_->handler = std::move(handler);
}

const ShortcutsDeps& Shortcuts::deps() const { return inner_->deps; }

void Shortcuts::wait_idle() { inner_->tasks.wait_idle(); }

std::string_view implementation_log_name(KeyboardImplementation impl) {
  return impl == KeyboardImplementation::native_keys ? "NativeKeys" : "GlobalShortcut";
}

}  // namespace bf::shortcut
