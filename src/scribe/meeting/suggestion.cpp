#include "scribe/meeting/suggestion.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "scribe/meeting/state_event.hpp"

namespace bf::scribe {

namespace {

struct Known {
  std::string_view prefix, name;
};
constexpr Known kMeetingApps[] = {
    {"us.zoom.", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.apple.WebKit.GPU", "Safari"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"org.mozilla.firefox", "Firefox"},
    {"company.thebrowser.", "Arc"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"Cisco-Systems.Spark", "Webex"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
    {"com.skype.skype", "Skype"},
};
// The same applications as Linux shows them: the process name or the executable's file name
// (the sound server's binary name, "comm", "/opt/zoom/zoom"), or the desktop file id (with
// or without ".desktop"); compared without regard to ASCII case. Flatpak ids are prefixes.
constexpr Known kLinuxMeetingApps[] = {
    {"zoom", "Zoom"},
    {"zoom.real", "Zoom"},
    {"ZoomWebviewHost", "Zoom"},
    {"Zoom", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"teams-insiders", "Microsoft Teams"},
    {"chrome", "Google Chrome"},
    {"google-chrome", "Google Chrome"},
    {"google-chrome-stable", "Google Chrome"},
    {"google-chrome-beta", "Google Chrome"},
    {"google-chrome-unstable", "Google Chrome"},
    {"msedge", "Microsoft Edge"},
    {"microsoft-edge", "Microsoft Edge"},
    {"microsoft-edge-stable", "Microsoft Edge"},
    {"microsoft-edge-beta", "Microsoft Edge"},
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox"},
    {"firefox-bin", "Firefox"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"webex", "Webex"},
    {"CiscoCollabHost", "Webex"},
    {"skypeforlinux", "Skype"},
};
constexpr Known kFlatpakMeetingApps[] = {
    {"com.github.IsmaelMartinez.teams_for_linux", "Microsoft Teams"},
    {"com.microsoft.Edge", "Microsoft Edge"},
    {"com.slack.Slack", "Slack"},
    {"com.discordapp.Discord", "Discord"},
    {"com.skype.Client", "Skype"},
};
// The desktop's own sound services hold the capture device for everyone else: never a
// meeting.
constexpr std::string_view kSoundServices[] = {"pulseaudio", "pipewire", "pipewire-pulse", "wireplumber",
                                               "pipewire-media-session", "jackd", "jackdbus"};
constexpr std::string_view kIgnoredPrefixes[] = {
    "com.apple.CoreSimulator", "com.apple.iphonesimulator", "com.apple.Siri",         "com.apple.assistant",
    "com.apple.CoreSpeech",    "com.apple.SpeechRecognitionCore", "com.apple.inputmethod."};

bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view without_desktop(std::string_view id) {
  if (id.size() > 8 && iequal(id.substr(id.size() - 8), ".desktop")) id.remove_suffix(8);
  return id;
}

std::optional<std::string_view> known_name(const MicHolder& h) {
  for (const auto& k : kMeetingApps)
    if (h.bundle_id.starts_with(k.prefix)) return k.name;
  for (const auto& k : kFlatpakMeetingApps)
    if (h.bundle_id.starts_with(k.prefix)) return k.name;
  const std::string_view id = without_desktop(h.bundle_id);
  const std::string_view exe = h.exe_path ? file_name(*h.exe_path) : std::string_view();
  for (const auto& k : kLinuxMeetingApps)
    if (iequal(id, k.prefix) || (!exe.empty() && iequal(exe, k.prefix))) return k.name;
  return std::nullopt;
}

bool sound_service(const MicHolder& h) {
  const std::string_view exe = h.exe_path ? file_name(*h.exe_path) : std::string_view();
  return std::any_of(std::begin(kSoundServices), std::end(kSoundServices),
                     [&](std::string_view s) { return h.bundle_id == s || exe == s; });
}

}  // namespace

std::optional<std::string> app_name_of_path(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view comp = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (comp.ends_with(".app")) {
      comp.remove_suffix(4);
      return comp.empty() ? std::nullopt : std::optional<std::string>(std::string(comp));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return std::nullopt;
}

std::vector<std::string> holder_names(const std::vector<MicHolder>& holders, std::int32_t own_pid,
                                      std::string_view own_bundle_prefix) {
  std::vector<std::string> names;
  auto add = [&](std::string n) {
    for (const auto& x : names)
      if (iequal(x, n)) return;
    names.push_back(std::move(n));
  };
  for (const auto& h : holders) {
    if (h.pid == own_pid) continue;
    if (!own_bundle_prefix.empty() && h.bundle_id.starts_with(own_bundle_prefix)) continue;
    if (h.exe_path && (h.exe_path->find("/CoreSimulator/") != std::string::npos ||
                       h.exe_path->find("/Simulator.app/") != std::string::npos))
      continue;
    if (std::any_of(std::begin(kIgnoredPrefixes), std::end(kIgnoredPrefixes),
                    [&](std::string_view p) { return h.bundle_id.starts_with(p); }))
      continue;
    if (sound_service(h)) continue;
    if (auto known = known_name(h)) {
      add(std::string(*known));
      continue;
    }
    if (h.exe_path) {
      if (auto app = app_name_of_path(*h.exe_path)) {
        add(*app);
        continue;
      }
      // Linux has no bundles: the application id or process name, else the executable's name.
      if (h.bundle_id.starts_with("com.apple.")) continue;
      std::string_view id = without_desktop(h.bundle_id);
      std::string_view name = id.empty() ? file_name(*h.exe_path) : id;
      if (!name.empty()) add(std::string(name));
      continue;
    }
    if (!h.bundle_id.empty() && !h.bundle_id.starts_with("com.apple.")) add("another app");
  }
  return names;
}

bool dismiss_suggestion(ScribeController& c, Clock::time_point now) {
  bool was;
  {
    std::lock_guard g(c.suggestion_mu);
    was = c.suggestion.has_value();
    c.suggestion.reset();
  }
  std::lock_guard g(c.snooze_mu);
  c.suggestion_snoozed_until = now + std::chrono::seconds(900);
  return was;
}

void suggestion_tick(const ControllerPtr& c, SuggestionEpisode& ep, Clock::time_point now,
                     const std::vector<std::string>& names) {
  bool showing = ScribeController::copy(c->suggestion_mu, c->suggestion).has_value();
  if (!showing) {
    ep.shown_at.reset();
  } else if (ep.shown_at && now - *ep.shown_at >= std::chrono::seconds(60)) {
    if (dismiss_suggestion(*c, now)) {
      log::info(kScribeTarget, "scribe: meeting suggestion unanswered for {}s, hidden", 60);
      emit_state(c);
    }
    ep.shown_at.reset();
  }
  if (names.empty()) {
    if (ep.handled && dismiss_suggestion(*c, now)) emit_state(c);
    ep = SuggestionEpisode{};
    return;
  }
  if (!ep.first_seen) ep.first_seen = now;
  if (ep.handled || now - *ep.first_seen < std::chrono::seconds(45)) return;
  {
    auto until = ScribeController::copy(c->snooze_mu, c->suggestion_snoozed_until);
    if (until && *until > now) {
      ep.handled = true;
      return;
    }
  }
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  bool reset_finished = false;
  {
    std::lock_guard g(c->status_mu);
    if (is_busy(c->status) || c->starting || (is_finished(c->status) && c->consent_stopped.load())) return;
    if (is_finished(c->status)) {
      c->status = Idle{};
      reset_finished = true;
    }
  }
  if (reset_finished) c->set_warning(std::nullopt);
  {
    std::lock_guard g(c->suggestion_mu);
    c->suggestion = text;
  }
  log::info(kScribeTarget, "scribe: microphone in use by {} for {}s+ — suggesting a recording", text, 45);
  emit_state(c);
  ep.handled = true;
  ep.shown_at = now;
}

void spawn_meeting_suggestion_watcher(const ControllerPtr& c) {
  if (!c || c->suggestion_watcher_running.exchange(true)) return;
  const auto& host = c->host();
  if (!host.microphone) {
    c->suggestion_watcher_running = false;
    return;
  }
  std::weak_ptr<ScribeController> weak = c;
  const bool started = c->spawn("scribe-suggest", [weak](std::stop_token stop) {
    SuggestionEpisode ep;
    const auto own = static_cast<std::int32_t>(::getpid());
    for (;;) {
      std::shared_ptr<Clock> clock;
      {
        auto ctl = weak.lock();
        if (!ctl) return;
        clock = ctl->host().clock;
        auto s = ctl->settings();
        if (!s.scribe_enabled || !s.scribe_suggest_on_meeting || stop.stop_requested()) {
          ctl->suggestion_watcher_running = false;
          {
            std::lock_guard g(ctl->suggestion_mu);
            ctl->suggestion.reset();
          }
          if (!stop.stop_requested()) emit_state(ctl);
          return;
        }
        std::vector<std::string> names;
        bool recording = std::holds_alternative<Recording>(ctl->clone_status());
        bool dictating = ctl->host().process && ctl->host().process->dictation_recording();
        if (!recording && !s.always_on_microphone && !dictating) {
          if (auto holders = ctl->host().microphone->holders())
            names = holder_names(*holders, own, "");
          else if (ctl->host().microphone->default_input_running())
            names = {"another app"};
        }
        suggestion_tick(ctl, ep, clock->now(), names);
      }
      (void)sleep_until(*clock, clock->now() + std::chrono::seconds(5), stop);
    }
  });
  if (!started) c->suggestion_watcher_running = false;
}

}  // namespace bf::scribe
