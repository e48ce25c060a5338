#include "app/core/read_wiring.hpp"

#include <mutex>

#include "read/player/player.hpp"
#include "read/capture/selection_capture.hpp"
#include "read/engine/speechd_service.hpp"
#include "read/engine/system_voices.hpp"
#include "read/flow/read_flow.hpp"

namespace bf::app {

namespace {

// The player window's operations, through a weak handle: the player outlives no one.
class PlayerOps final : public read::PlayerWindow {
 public:
  PlayerOps(std::weak_ptr<read::ReadPlayer> player, std::shared_ptr<platform::shell::Shell> shell)
      : p_(std::move(player)), shell_(std::move(shell)) {}
  void show() override { with([](read::ReadPlayer& pl) { pl.show(); }); }
  void hide() override { with([](read::ReadPlayer& pl) { pl.hide(); }); }
  void flash(double s) override { with([s](read::ReadPlayer& pl) { pl.flash(s); }); }
  void hide_later(double s) override { with([s](read::ReadPlayer& pl) { pl.hide_later(s); }); }
  void apply_visibility() override { with([](read::ReadPlayer& pl) { pl.apply_visibility(); }); }
  void dismiss() override { with([](read::ReadPlayer& pl) { pl.dismiss(); }); }
  void fit(double w, double h) override { with([w, h](read::ReadPlayer& pl) { pl.fit(w, h); }); }
  void apply_position() override { with([](read::ReadPlayer& pl) { pl.apply_position(); }); }
  void exclude_from_capture(bool excluded) override {
    if (shell_) ui::exclude_from_capture(*shell_, ui::kReadBarLabel, excluded);
  }

 private:
  template <class F>
  void with(F f) {
    if (auto pl = p_.lock()) f(*pl);
  }
  std::weak_ptr<read::ReadPlayer> p_;
  std::shared_ptr<platform::shell::Shell> shell_;
};

// The player asks the state it serves whether it reads; the state is made after the player
// (it holds the player's operations), so the back handle is bound once, before either runs.
class StateReading final : public read::ReadingStatus {
 public:
  void bind(std::weak_ptr<read::ReadAloudState> state) {
    std::lock_guard g(mu_);
    state_ = std::move(state);
  }
  bool reading() override {
    std::shared_ptr<read::ReadAloudState> s;
    {
      std::lock_guard g(mu_);
      s = state_.lock();
    }
    if (!s || !s->engine) return false;
    auto snap = s->engine->status();
    return snap.playing || snap.paused || snap.synthesizing;
  }

 private:
  std::mutex mu_;
  std::weak_ptr<read::ReadAloudState> state_;
};

class DesktopSelection final : public read::SelectionSource {
 public:
  explicit DesktopSelection(read::SelectionCapturePorts ports) : ports_(std::move(ports)) {}
  std::expected<std::optional<std::string>, std::string> capture_selection() override {
    return read::capture_selection(ports_);
  }

 private:
  read::SelectionCapturePorts ports_;
};

class ShellCaptureHost final : public read::CaptureHost {
 public:
  ShellCaptureHost(std::shared_ptr<platform::shell::Shell> shell,
                   std::shared_ptr<platform::desktop::KeySynthesizerState> keys)
      : shell_(std::move(shell)), keys_(std::move(keys)) {}
  Result<void> run_on_main(std::function<void()> task) override {
    if (shell_) return shell_->run_on_main(std::move(task));
    // No shell (a bare test core): the desktop may be used from any thread.
    task();
    return {};
  }
  bool on_main_thread() override { return shell_ && shell_->on_main_thread(); }
  // The keyboard is made by the keyboard start-up command; a capture finds it in the holder
  // when it runs.
  std::shared_ptr<platform::desktop::KeySynthesizerState> synthesiser() override { return keys_; }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
  std::shared_ptr<platform::desktop::KeySynthesizerState> keys_;
};

}  // namespace

read::SelectionCapturePorts selection_capture_ports(CoreState& st) {
  read::SelectionCapturePorts p;
  p.desktop = st.desktop;
  p.clock = st.clock;
  p.host = std::make_shared<ShellCaptureHost>(st.shell, st.keys);
  return p;
}

Result<read::ReadStatePtr> make_read_aloud(CoreState& st) {
  if (st.read_aloud) return st.read_aloud;
  // The player object is made with the state; its window comes with the other windows, and
  // its place and visibility are applied then.
  auto reading = std::make_shared<StateReading>();
  read::PlayerDeps pd;
  pd.shell = st.shell;
  pd.store = st.store;
  pd.clock = st.clock ? st.clock : Clock::system();
  pd.events = st.events;
  pd.reading = reading;
  st.read_player = read::ReadPlayer::create(std::move(pd));

  read::ReadStateDeps deps;
  deps.settings = st.store;
  deps.events = st.events;
  deps.app_data_dir = [dir = st.deps.data_dir]() -> Result<fs::path> { return dir; };
  deps.audio_host = st.deps.audio_host;
  if (st.clock) deps.engine_options.clock = st.clock;
  deps.ports.player = std::make_shared<PlayerOps>(st.read_player, st.shell);
  if (st.desktop) deps.ports.selection = std::make_shared<DesktopSelection>(selection_capture_ports(st));
  auto made = read::create_read_aloud_state(std::move(deps));
  if (!made) return fail(made.error());
  auto state = std::move(*made);
  reading->bind(state);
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
