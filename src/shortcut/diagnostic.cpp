// The keyboard diagnostic: for a few seconds a listener of its own counts the key, modifier
// and mouse-button events that arrive. Counts only: which keys were pressed is never kept,
// never logged.
#include <fmt/format.h>

#include "shortcut/inner.hpp"

namespace bf::shortcut {

std::expected<commands::types::KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(
    Shortcuts& s, std::optional<std::uint32_t> duration_secs) {
  auto& in = s.inner();
  auto& clock = *in.deps.clock;
  std::uint32_t secs = duration_secs ? std::clamp<std::uint32_t>(*duration_secs, 3, 30) : 10;
  // The period starts before the listener does, so that it holds whatever the clock does while
  // the listener starts.
  auto start = clock.now();
  auto deadline = start + std::chrono::seconds(secs);
  auto listener = keys::HotkeyManager::create(in.deps.input);
  if (!listener) return std::unexpected(fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
  auto* hooks = in.secure();
  auto secure_now = [&] { return hooks && hooks->secure_input_enabled(); };
  commands::types::KeyboardDiagnosticReport report;
  bool secure_at_start = secure_now();
  auto& raw = (*listener)->raw_events();
  auto count = [&](const keys::RawKeyEvent& e) {
    if (!e.key) ++report.flags_changed;
    else if (keys::is_mouse_key(*e.key)) ++report.mouse;
    else if (e.pressed) ++report.key_down;
    else ++report.key_up;
  };
  while (auto e = raw.recv_until(clock, deadline)) count(*e);
  // What arrived within the period but was not read yet still counts.
  while (auto e = raw.try_recv()) count(*e);
  report.secure_input_enabled = secure_at_start || secure_now();
  if (report.secure_input_enabled && hooks)
    if (auto holder = hooks->find_holder()) {
      report.culprit_pid = holder->first;
      report.culprit_name = holder->second;
    }
  log::info(kSecureTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
            report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
  report.duration_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  listener->reset();
  return report;
}

}  // namespace bf::shortcut
