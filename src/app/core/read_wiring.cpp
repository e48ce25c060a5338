#include "app/core/read_wiring.hpp"

#include "read/player/player.hpp"
#include "read/capture/selection_capture.hpp"
#include "read/engine/speechd_service.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_flow.hpp"

namespace bf::app {

namespace {

// The player window's operations, through a weak handle: the player outlives no one.
void wire_player(const std::shared_ptr<read::ReadPlayer>& player, const std::shared_ptr<platform::shell::Shell>& shell,
                 read::ReadPorts& ports) {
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
  ports.exclude_player_from_capture = [shell](bool excluded) {
    if (shell) ui::exclude_from_capture(*shell, ui::kReadBarLabel, excluded);
  };
}

}  // namespace

read::SelectionCapturePorts selection_capture_ports(CoreState& st) {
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
  // The keystroke synthesiser's keyboard is made by the keyboard start-up command; a capture
  // finds it in the holder when it runs.
  p.synthesiser = [keys = st.keys] { return keys; };
  return p;
}

read::ReadStatePtr make_read_aloud(CoreState& st) {
  if (st.read_aloud) return st.read_aloud;
  read::ReadStateDeps deps;
  deps.settings = st.store;
  deps.events = st.events;
  deps.app_data_dir = [dir = st.deps.data_dir]() -> Result<fs::path> { return dir; };
  deps.audio_host = st.deps.audio_host;
  if (st.clock) deps.engine_options.clock = st.clock;
  auto state = read::create_read_aloud_state(std::move(deps));
  if (st.desktop) {
    auto capture = selection_capture_ports(st);
    state->ports.capture_selection = [capture] { return read::capture_selection(capture); };
  }
  // The player object is made with the state; its window comes with the other windows, and
  // its place and visibility are applied then.
  read::PlayerDeps pd;
  pd.shell = st.shell;
  pd.store = st.store;
  pd.clock = st.clock ? st.clock : Clock::system();
  pd.events = st.events;
  std::weak_ptr<read::ReadAloudState> weak = state;
  pd.reading = [weak] {
    auto s = weak.lock();
    if (!s || !s->engine) return false;
    auto snap = s->engine->status();
    return snap.playing || snap.paused || snap.synthesizing;
  };
  st.read_player = read::ReadPlayer::create(std::move(pd));
  wire_player(st.read_player, st.shell, state->ports);
  st.read_aloud = state;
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

void place_read_player(CoreState& st) {
  if (!st.read_player) return;
  // Nothing is read yet: a pinned player shows, an automatic one stays hidden.
  st.read_player->apply_position();
  st.read_player->apply_visibility();
}

}  // namespace bf::app
