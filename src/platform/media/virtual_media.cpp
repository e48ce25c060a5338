#include <fmt/format.h>

#include <utility>

#include "platform/media/media.hpp"

namespace bf::platform::media {

namespace {
Error no_answer(const std::string& name, std::chrono::milliseconds d) {
  return Error(fmt::format("{} did not answer within {} ms", name, d.count()), "timeout");
}
void settle(VirtualMediaPlayers::Player& p, std::string status) {
  if (p.stale_reads <= 0) {
    p.status = std::move(status);
    p.settling.reset();
    return;
  }
  p.settling = std::move(status);
  p.stale_left = p.stale_reads;
}
}  // namespace

Result<std::vector<std::string>> VirtualMediaPlayers::players(std::chrono::milliseconds) {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [n, p] : players_) out.push_back(n);
  return out;
}

std::string VirtualMediaPlayers::bus_name_of(const std::string& name) const {
  if (!name.starts_with(':')) return name;
  for (const auto& [n, o] : owners_)
    if (o == name) return n;
  return "";
}

Result<std::string> VirtualMediaPlayers::owner(const std::string& name, std::chrono::milliseconds) {
  std::lock_guard g(mu_);
  auto it = owners_.find(name);
  if (it == owners_.end()) return fail(fmt::format("{} is not on the bus", name));
  return it->second;
}

Result<std::string> VirtualMediaPlayers::playback_status(const std::string& name, std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  auto it = players_.find(bus_name_of(name));
  if (it == players_.end()) return fail(fmt::format("{} is not on the bus", name));
  if (!it->second.answers) return std::unexpected(no_answer(name, d));
  auto& pl = it->second;
  if (pl.settling && pl.stale_left-- <= 0) {
    pl.status = *pl.settling;
    pl.settling.reset();
  }
  return pl.status;
}

Result<bool> VirtualMediaPlayers::can_pause(const std::string& name, std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  auto it = players_.find(bus_name_of(name));
  if (it == players_.end()) return fail(fmt::format("{} is not on the bus", name));
  if (!it->second.answers) return std::unexpected(no_answer(name, d));
  return it->second.can_pause;
}

Result<void> VirtualMediaPlayers::pause(const std::string& name, std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  auto it = players_.find(bus_name_of(name));
  if (it == players_.end()) return fail(fmt::format("{} is not on the bus", name));
  if (!it->second.answers) return std::unexpected(no_answer(name, d));
  auto& pl = it->second;
  pl.calls.push_back("Pause");
  if (pl.settling.value_or(pl.status) == "Playing" && pl.can_pause) settle(pl, "Paused");
  return {};
}

Result<void> VirtualMediaPlayers::play(const std::string& name, std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  auto it = players_.find(bus_name_of(name));
  if (it == players_.end()) return fail(fmt::format("{} is not on the bus", name));
  if (!it->second.answers) return std::unexpected(no_answer(name, d));
  it->second.calls.push_back("Play");
  settle(it->second, "Playing");
  return {};
}

void VirtualMediaPlayers::set(const std::string& name, Player p) {
  std::lock_guard g(mu_);
  if (!owners_.contains(name)) owners_[name] = fmt::format(":virtual.{}", ++owners_made_);
  players_[name] = std::move(p);
}
VirtualMediaPlayers::Player VirtualMediaPlayers::get(const std::string& name) const {
  std::lock_guard g(mu_);
  Player p = players_.at(bus_name_of(name));
  if (p.settling) p.status = *std::exchange(p.settling, std::nullopt);
  return p;
}
void VirtualMediaPlayers::remove(const std::string& name) {
  std::lock_guard g(mu_);
  players_.erase(name);
  owners_.erase(name);
}
void VirtualMediaPlayers::set_hook(std::function<void()> hook) {
  std::lock_guard g(mu_);
  hook_ = std::move(hook);
}

}  // namespace bf::platform::media
