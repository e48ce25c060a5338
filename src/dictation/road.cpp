// The road's entrance: the one coordinator thread of the app.
#include "dictation/road.hpp"

#include <memory>
#include <utility>

#include "base/thread.hpp"

namespace bf::dictation {

void DictationRoad::open_coordinator(const App& app, ActionLookup find_action, std::shared_ptr<StartGate> gate) {
  auto rx = open_transcription_coordinator(app);
  // The thread holds the app weakly, so it ends when the app and its sender are gone (never,
  // in a running application).
  auto c = std::make_shared<Coordinator>(app, std::move(find_action), std::make_shared<RecorderActivity>());
  auto r = std::make_shared<Receiver<CoordinatorInput>>(std::move(rx));
  spawn_detached("bf-coordinator", [c, r, gate = std::move(gate)] {
    if (gate && !gate->wait()) return;
    c->run(std::move(*r));
  });
}

}  // namespace bf::dictation
