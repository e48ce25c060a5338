#include "platform/secure_input/probe.hpp"

#include <cstdlib>
#include <fstream>

namespace bf::platform::secure_input {

void ScriptedProbe::set_enabled(std::optional<bool> on) {
  std::lock_guard g(mu_);
  on_ = on;
}
void ScriptedProbe::set_holder(std::optional<Holder> h) {
  std::lock_guard g(mu_);
  holder_ = std::move(h);
}
void ScriptedProbe::set_blocks_key_listener(bool on) {
  std::lock_guard g(mu_);
  blocks_ = on;
}
bool ScriptedProbe::blocks_key_listener() const {
  std::lock_guard g(mu_);
  return blocks_;
}
std::optional<bool> ScriptedProbe::enabled() {
  std::lock_guard g(mu_);
  return on_;
}
std::optional<Holder> ScriptedProbe::holder() {
  std::lock_guard g(mu_);
  ++lookups_;
  return holder_;
}
int ScriptedProbe::holder_lookups() const {
  std::lock_guard g(mu_);
  return lookups_;
}

std::string process_name(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return std::string(kGoneProcessName);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name.empty() ? std::string(kGoneProcessName) : name;
}

std::shared_ptr<SecureInputProbe> make_system_probe(OwnGrab own_grab) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display)
    if (auto p = make_x11_probe("", std::move(own_grab))) return p;
  return std::make_shared<UnknownProbe>();
}

}  // namespace bf::platform::secure_input
