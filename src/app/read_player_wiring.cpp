#include "app/read_player_wiring.hpp"

namespace bf::app {

std::shared_ptr<read::ReadPlayer> attach_read_player(CoreState& st, const std::shared_ptr<ManagedState>& managed,
                                                     std::function<bool()> reading) {
  if (auto there = managed->try_get<read::ReadPlayer>()) return there;
  read::PlayerDeps deps;
  deps.shell = st.shell;
  deps.store = st.store;
  deps.clock = st.clock ? st.clock : Clock::system();
  deps.events = st.events;
  deps.reading = std::move(reading);
  auto player = managed->manage(read::ReadPlayer::create(std::move(deps)));
  // Nothing is read yet: a pinned player shows, an automatic one stays hidden.
  player->apply_position();
  player->apply_visibility();
  return player;
}

}  // namespace bf::app
