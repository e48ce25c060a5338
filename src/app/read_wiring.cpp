#include "app/read_wiring.hpp"

#include "app/read_player_wiring.hpp"
#include "read/capture/selection_capture.hpp"
#include "read/engine/speechd_service.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_flow.hpp"

namespace bf::app {

namespace {

// Selection capture: fills ports.capture_selection.
void wire_selection_capture(CoreState& st, const std::shared_ptr<ManagedState>& managed, read::ReadPorts& ports) {
  if (!st.desktop) return;
  auto p = selection_capture_ports(st, managed);
  ports.capture_selection = [p] { return read::capture_selection(p); };
}

// The player window: fills the player hooks of the ports.
void wire_player(CoreState& st, const std::shared_ptr<ManagedState>& managed, const read::ReadStatePtr& state,
                 read::ReadPorts& ports) {
  std::weak_ptr<read::ReadAloudState> weak = state;
  auto player = attach_read_player(st, managed, [weak] {
    auto s = weak.lock();
    if (!s || !s->engine) return false;
    auto snap = s->engine->status();
    return snap.playing || snap.paused || snap.synthesizing;
  });
  std::weak_ptr<read::ReadPlayer> p = player;
  auto with = [p](auto f) {
    return [p, f](auto... a) {
      if (auto pl = p.lock()) f(*pl, a...);
    };
  };
  ports.show_player = with([](read::ReadPlayer& pl) { pl.show(); });
  ports.hide_player = with([](read::ReadPlayer& pl) { pl.hide(); });
  ports.flash_player = with([](read::ReadPlayer& pl, double s) { pl.flash(s); });
  ports.hide_player_later = with([](read::ReadPlayer& pl, double s) { pl.hide_later(s); });
  ports.apply_player_visibility = with([](read::ReadPlayer& pl) { pl.apply_visibility(); });
  ports.dismiss_player = with([](read::ReadPlayer& pl) { pl.dismiss(); });
  ports.fit_player_to = with([](read::ReadPlayer& pl, double w, double h) { pl.fit(w, h); });
  ports.apply_player_position = with([](read::ReadPlayer& pl) { pl.apply_position(); });
  auto shell = st.shell;
  ports.exclude_player_from_capture = [shell](bool excluded) {
    if (shell) ui::exclude_from_capture(*shell, ui::kReadBarLabel, excluded);
  };
}

}  // namespace

read::SelectionCapturePorts selection_capture_ports(CoreState& st, const std::shared_ptr<ManagedState>& managed) {
  read::SelectionCapturePorts p;
  p.desktop = st.desktop;
  p.clock = st.clock;
  if (auto sh = st.shell) {
    p.run_on_main = [sh](std::function<void()> task) { return sh->run_on_main(std::move(task)); };
    p.on_main_thread = [sh] { return sh->on_main_thread(); };
  } else {
    // No shell (a bare test core): the desktop may be used from any thread.
    p.run_on_main = [](std::function<void()> task) -> Result<void> {
      task();
      return {};
    };
  }
  std::weak_ptr<ManagedState> weak = managed;
  p.synthesiser = [weak]() -> std::shared_ptr<platform::desktop::KeySynthesizerState> {
    auto s = weak.lock();
    return s ? s->try_get<platform::desktop::KeySynthesizerState>() : nullptr;
  };
  return p;
}

read::ReadStatePtr attach_read_aloud(CoreState& st, const std::shared_ptr<ManagedState>& managed) {
  read::ReadStateDeps deps;
  deps.settings = st.store;
  deps.events = st.events;
  deps.app_data_dir = [dir = st.deps.data_dir]() -> Result<fs::path> { return dir; };
  deps.audio_host = st.deps.audio_host;
  if (st.clock) deps.engine_options.clock = st.clock;
  auto state = read::create_read_aloud_state(std::move(deps));
  wire_selection_capture(st, managed, state->ports);
  wire_player(st, managed, state, state->ports);
  managed->manage(state);
  if (st.dictation) {
    std::weak_ptr<read::ReadAloudState> weak = state;
    st.dictation->hooks.run_read_action = [weak](std::uint8_t kind) {
      if (kind > 5) return;
      read::run_read_action(weak.lock(), static_cast<read::ReadAction>(kind));
    };
  }
  // The desktop's speech service is reached from the start-up thread (a slow or absent
  // speech-dispatcher must not hold up start-up); test cores start no threads and bring their own.
  std::function<void()> first;
  if (st.deps.start_threads)
    first = [] {
      if (!read::speech_service()) read::set_speech_service(read::make_speech_dispatcher_service());
    };
  read::start_read_aloud(state, st.deps.start_threads, std::move(first));
  return state;
}

}  // namespace bf::app
