#include "app/core/delivery_wiring.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "commands/external_script.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "platform/desktop/desktop_select.hpp"
#include "platform/desktop/virtual_desktop.hpp"
#include "platform/media/media.hpp"
#include "scribe/capture/tap.hpp"

namespace bf::app {

namespace {

// The typing-tool setting names the tool a user expects to type with; here it forces the
// desktop backend that does that job (BF_DESKTOP overrides it for tests).
std::optional<platform::desktop::Backend> forced_backend(const settings::AppSettings& s) {
  using platform::desktop::Backend;
  if (const char* env = std::getenv("BF_DESKTOP"); env && *env) {
    if (auto b = platform::desktop::parse_backend(env)) return b;
    log::warn(platform::desktop::kLogTarget, "BF_DESKTOP={} is not a desktop (virtual, x11, wayland); ignored",
              log::value(env));
  }
  switch (s.typing_tool) {
    case settings::TypingTool::xdotool: return Backend::x11;
    case settings::TypingTool::wtype:
    case settings::TypingTool::kwtype:
    case settings::TypingTool::dotool:
    case settings::TypingTool::ydotool: return Backend::wayland;
    case settings::TypingTool::auto_: break;
  }
  return std::nullopt;
}

}  // namespace

ui::TextTargetSource text_target_source(std::shared_ptr<platform::desktop::Desktop> desktop) {
  if (!desktop) return {};
  return [desktop]() -> std::optional<ui::TextTarget> {
    auto t = dictation::caret_bounds_worker(*desktop);
    ui::TextTarget out;
    if (t.caret) out.caret = ui::ScreenRect{t.caret->x, t.caret->y, t.caret->width, t.caret->height};
    if (t.field) out.field = ui::ScreenRect{t.field->x, t.field->y, t.field->width, t.field->height};
    return out;
  };
}

void make_desktop(CoreState& st, bool linux_desktop) {
  if (!st.media) {
    dictation::MediaDeps media;
    if (linux_desktop) media.players = platform::media::open_mpris();
    else media.players = std::make_shared<platform::media::VirtualMediaPlayers>();
    auto media_store = st.store;
    media.settings = [media_store] { return media_store->settings_from_store(); };
    // The output is listened to on the monitor the meetings record the far end from.
    if (auto host = st.deps.system_audio_host) {
      auto clock = st.deps.clock ? st.deps.clock : Clock::system();
      media.listen_output = [host, clock](std::chrono::milliseconds window) {
        return scribe::listen_output_once(*host, *clock, window);
      };
    }
    st.media = std::make_shared<dictation::MediaControl>(std::move(media));
  }
  if (st.desktop) return;
  if (linux_desktop)
    st.desktop = platform::desktop::make_desktop(platform::desktop::SessionFacts::from_env(),
                                                 forced_backend(st.store->settings_from_store()));
  else
    st.desktop = std::make_shared<platform::desktop::VirtualDesktop>();
}

void make_delivery(CoreState& st) {
  if (st.delivery) return;
  dictation::DeliveryDeps d;
  d.desktop = st.desktop;
  auto store = st.store;
  d.settings = [store] { return store->settings_from_store(); };
  d.clock = st.clock ? st.clock : Clock::system();
  auto sh = st.shell;
  d.post_to_main = [sh](std::function<void()> f) { return sh->run_on_main(std::move(f)); };
  // The usage store is optional (its database may not open); the history is not.
  d.note_focus_verdict = [usage = st.usage](bool changed) {
    history::note_focus_verdict(usage ? &*usage : nullptr, changed);
  };
  if (st.history)
    d.latest_history_text = [hm = *st.history]() -> std::optional<std::string> {
      auto e = hm.get_latest_entry();
      if (!e || !*e) return std::nullopt;
      const auto& entry = **e;
      return entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
    };
  if (auto overlay = st.overlay) d.show_paste_missed_notice = [overlay] { overlay->show_paste_missed_notice(); };
  d.check_script_path = [](const std::filesystem::path& p) { return commands::check_external_script_path(p); };
  d.run_script = [](const std::filesystem::path& p, const std::string& text, std::chrono::milliseconds deadline) {
    return commands::run_external_script(p, text, deadline);
  };
  d.late_failure = [events = st.events](const Error&) { events->emit("paste-error", nullptr); };
  st.delivery = std::make_shared<dictation::TextDelivery>(st.keys, std::move(d));
}

}  // namespace bf::app
