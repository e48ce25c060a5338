// The monitor thread and the report. The flags are atomics swapped by the monitor, so each
// transition (a period begins, becomes stuck, ends) is acted on exactly once.
#include "shortcut/secure_input/secure_input.hpp"

#include <cctype>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "types/descriptors.hpp"

namespace bf::shortcut {

namespace si = platform::secure_input;

bool is_mouse_key(std::string_view key) {
  if (key.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != "mouse"[i]) return false;
  return true;
}

SecureInputState::SecureInputState(std::shared_ptr<si::SecureInputProbe> probe,
                                   std::shared_ptr<const settings::SettingsStore> store,
                                   std::shared_ptr<EventSink> events, std::shared_ptr<Clock> clock)
    : probe_(probe ? std::move(probe) : std::make_shared<si::UnknownProbe>()),
      store_(std::move(store)),
      events_(std::move(events)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

SecureInputState::~SecureInputState() { stop_monitor(); }

void SecureInputState::set_ports(std::shared_ptr<SecureInputPorts> ports) {
  std::lock_guard g(ports_mu_);
  ports_ = std::move(ports);
}

std::shared_ptr<SecureInputPorts> SecureInputState::ports() const {
  std::lock_guard g(ports_mu_);
  return ports_;
}

bool SecureInputState::live_enabled() const { return probe_->enabled().value_or(false); }

std::optional<Culprit> SecureInputState::culprit() const {
  std::lock_guard g(culprit_mu_);
  return culprit_;
}

std::optional<Culprit> SecureInputState::find_holder() const {
  auto h = probe_->holder();
  if (!h) return std::nullopt;
  return Culprit{h->pid, h->name};
}

bool SecureInputState::tray_warning() const {
  if (recorder_blocked_.load()) return true;
  if (!sustained_.load()) return false;
  std::lock_guard g(lists_mu_);
  return !lists_.degraded.empty() || !lists_.uncovered.empty();
}

std::vector<settings::ShortcutBinding> SecureInputState::shadows() const {
  std::lock_guard g(lists_mu_);
  std::vector<settings::ShortcutBinding> out;
  for (const auto& [id, b] : lists_.shadows) out.push_back(b);
  return out;
}

commands::types::SecureInputStatus SecureInputState::status() const {
  commands::types::SecureInputStatus s;
  s.enabled = live_enabled();
  s.sustained = sustained_.load();
  if (auto c = culprit()) {
    s.culprit_pid = c->pid;
    if (c->name != si::kGoneProcessName && c->name != "loginwindow") s.culprit_name = c->name;
  }
  std::lock_guard g(lists_mu_);
  s.fallback_active = !lists_.shadows.empty();
  s.covered_bindings = lists_.covered;
  s.degraded_bindings = lists_.degraded;
  s.uncovered_bindings = lists_.uncovered;
  s.recorder_blocked = recorder_blocked_.load();
  return s;
}

void SecureInputState::emit_changed() const {
  if (!events_) return;
  try {
    events_->emit(kSecureInputChanged, commands::types::encode(status()));
  } catch (const std::exception& e) {
    log::error(kSecureInputTarget, "Failed to emit secure-input-changed: {}", e.what());
  }
}

void SecureInputState::refresh_and_emit() const {
  if (auto p = ports()) p->request_tray_sync();
  emit_changed();
}

void SecureInputState::poll() {
  const bool on = probe_->enabled().value_or(false);
  const bool was_on = enabled_.exchange(on);

  if (on && !was_on) {
    auto holder = probe_->holder();
    if (!holder) log::info(kSecureInputTarget, "SecureInput ENABLED (no visible holder)");
    else log::info(kSecureInputTarget, "SecureInput ENABLED (held by pid {} '{}')", holder->pid, holder->name);
    {
      std::lock_guard g(first_seen_mu_);
      first_seen_ = clock_->now();
    }
    std::lock_guard g(culprit_mu_);
    if (holder) culprit_ = Culprit{holder->pid, holder->name};
    else culprit_.reset();
  }

  if (on) {
    if (sustained_.load()) return;
    std::optional<Clock::time_point> since;
    {
      std::lock_guard g(first_seen_mu_);
      since = first_seen_;
    }
    if (!since) return;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *since);
    if (whole < kSustainedAfter) return;
    if (probe_->blocks_key_listener())
      log::warn(kSecureInputTarget, "SecureInput held for {}s — keyed shortcuts are blocked; activating fallback",
                kSustainedAfter.count());
    else
      log::info(kSecureInputTarget, "SecureInput held for {}s — the key listener still sees every key; no fallback",
                kSustainedAfter.count());
    sustained_.store(true);
    reconcile_fallback();
    return;
  }

  const bool was_blocked = recorder_blocked_.exchange(false);
  if (was_on) {
    log::info(kSecureInputTarget, "SecureInput DISABLED");
    {
      std::lock_guard g(first_seen_mu_);
      first_seen_.reset();
    }
    {
      std::lock_guard g(culprit_mu_);
      culprit_.reset();
    }
    if (sustained_.exchange(false)) reconcile_fallback();
    else refresh_and_emit();
    return;
  }
  if (sustained_.exchange(false)) reconcile_fallback();
  else if (was_blocked) refresh_and_emit();
}

bool SecureInputState::start_monitor() {
  if (monitor_started_.exchange(true)) return false;
  monitor_ = spawn_named("bf-secure-input", [this] {
    log::info(kSecureInputTarget, "secure-input monitor started");
    for (;;) {
      {
        std::unique_lock l(monitor_mu_);
        if (clock_->wait_for(l, monitor_cv_, std::chrono::seconds(1), [&] { return stopping_; })) return;
      }
      poll();
    }
  });
  return true;
}

void SecureInputState::stop_monitor() {
  {
    std::lock_guard g(monitor_mu_);
    stopping_ = true;
  }
  monitor_cv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
}

}  // namespace bf::shortcut
