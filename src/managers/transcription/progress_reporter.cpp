#include "managers/transcription/progress_reporter.hpp"

#include <algorithm>
#include <cmath>

namespace bf::transcription {

void progress_reporter_thread(std::shared_ptr<Reporter> r, std::uint64_t generation, std::shared_ptr<Clock> clock,
                              std::function<void(std::uint8_t)> emit) {
  for (;;) {
    std::uint8_t percent = 0;
    {
      std::unique_lock l(r->mu);
      if (clock->wait_for(l, r->cv, std::chrono::milliseconds(250), [&] { return r->stop; })) return;
      if (current_progress_generation() != generation) return;
      double f = progress_fraction(r->state, clock->now());
      percent = static_cast<std::uint8_t>(std::min(99.0, std::floor(f * 100.0)));
      if (r->state.reported && percent <= r->state.last_percent) continue;
      r->state.reported = true;
      r->state.last_percent = percent;
    }
    emit(percent);
  }
}

}  // namespace bf::transcription
