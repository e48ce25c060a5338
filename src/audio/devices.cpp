#include "audio/devices.hpp"

#include "audio/duration_text.hpp"
#include "base/log.hpp"

namespace bf::audio {

namespace {
constexpr const char* T = "brook_fen_lib::managers::audio";
}

Result<std::vector<InputDeviceEntry>> list_input_devices(pa::AudioHost& host) {
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device())
    if (auto n = host.device_name(*d)) default_name = *n;
  auto ids = host.devices();
  if (!ids) return fail(ids.error());
  std::vector<InputDeviceEntry> out;
  for (pa::DeviceId id : *ids) {
    if (!host.supports_input(id)) continue;
    auto n = host.device_name(id);
    std::string name = n ? *n : "Unknown";
    bool is_def = default_name && *default_name == name;
    out.push_back({std::to_string(out.size()), name, InputDevice{id, false}, is_def});
  }
  return out;
}

Resolution resolve_input_device(pa::AudioHost& host, pa::LidSensor* lid, std::mutex& cache_mu,
                                DeviceCache& cache, const AudioSettings& settings, Clock& clock) {
  std::string target;
  bool may_be_stale = true;
  bool lid_closed = false;
  if (settings.clamshell_microphone) {
    const auto t = clock.now();
    auto closed = lid ? lid->lid_closed() : Result<bool>(fail("no lid sensor"));
    lid_closed = closed && *closed;
    bf::log::debug(T, "device resolve: clamshell_check={} (clamshell={})",
                   duration_text(clock.now() - t), lid_closed);
  }
  if (lid_closed) {
    target = *settings.clamshell_microphone;
    may_be_stale = false;
  } else {
    if (!settings.selected_microphone) {
      bf::log::debug(T, "device resolve: no mic configured -> system default");
      return {};
    }
    target = *settings.selected_microphone;
  }
  {
    std::lock_guard g(cache_mu);
    if (cache && cache->first == target) {
      bf::log::debug(T, "device resolve: cache hit for '{}'", target);
      return {std::nullopt, cache->second};
    }
  }
  const auto t = clock.now();
  auto list = list_input_devices(host);
  if (!list) {
    bf::log::debug(T, "Failed to list devices, using default: {}", list.error().full());
    return {};
  }
  const InputDeviceEntry* found = nullptr;
  for (const auto& e : *list)
    if (e.name == target) {
      found = &e;
      break;
    }
  bf::log::debug(T, "device resolve: enumerate={} (found={})", duration_text(clock.now() - t),
                 found != nullptr);
  if (found) {
    std::lock_guard g(cache_mu);
    cache = std::make_pair(target, found->device);
    return {std::nullopt, found->device};
  }
  return {may_be_stale ? std::optional<std::string>(target) : std::nullopt, std::nullopt};
}

std::string_view sound_theme_name(SoundTheme t) {
  static constexpr std::string_view names[] = {"marimba", "pop",    "click",  "tick",  "chime",
                                               "bell",    "glass",  "blip",   "studio", "knock",
                                               "whoosh",  "pluck",  "custom"};
  return names[static_cast<std::size_t>(t)];
}

}  // namespace bf::audio
