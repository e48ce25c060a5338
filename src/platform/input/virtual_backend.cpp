// The virtual system-wide shortcut facility.
#include "platform/input/shortcut_backend.hpp"

namespace bf::platform::input {

namespace {
std::pair<std::uint32_t, std::uint16_t> key_of(const Chord& c) { return {c.mods, c.code}; }
}  // namespace

void VirtualShortcutBackend::set_handler(Handler handler) {
  std::lock_guard g(mu_);
  handler_ = std::move(handler);
}

Result<void> VirtualShortcutBackend::grab(const Chord& chord, std::string_view label) {
  std::lock_guard g(mu_);
  if (auto r = refused_.find(key_of(chord)); r != refused_.end()) return fail(r->second);
  grabbed_[key_of(chord)] = std::string(label);
  ++grabs_[key_of(chord)];
  return {};
}

Result<void> VirtualShortcutBackend::ungrab(const Chord& chord) {
  std::lock_guard g(mu_);
  if (!grabbed_.erase(key_of(chord))) return fail("the combination is not grabbed");
  return {};
}

void VirtualShortcutBackend::refuse(const Chord& chord, std::string message) {
  std::lock_guard g(mu_);
  refused_[key_of(chord)] = std::move(message);
}

bool VirtualShortcutBackend::press(const Chord& chord, bool pressed, Clock::time_point time) {
  Handler h;
  {
    std::lock_guard g(mu_);
    if (!grabbed_.contains(key_of(chord))) return false;
    h = handler_;
  }
  if (h) h(chord, pressed, time);
  return true;
}

std::set<std::pair<std::uint32_t, std::uint16_t>> VirtualShortcutBackend::grabbed() const {
  std::lock_guard g(mu_);
  std::set<std::pair<std::uint32_t, std::uint16_t>> out;
  for (auto& [k, v] : grabbed_) out.insert(k);
  return out;
}

bool VirtualShortcutBackend::is_grabbed(const Chord& chord) const {
  std::lock_guard g(mu_);
  return grabbed_.contains(key_of(chord));
}

int VirtualShortcutBackend::grab_count(const Chord& chord) const {
  std::lock_guard g(mu_);
  auto it = grabs_.find(key_of(chord));
  return it == grabs_.end() ? 0 : it->second;
}

}  // namespace bf::platform::input
