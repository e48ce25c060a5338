// The dictation's progress reporter: a thread that turns the shared progress state into
// "transcription-progress" percentages while one transcription runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "managers/transcription/speeds.hpp"

namespace bf::transcription {

// Shared by the transcription and its reporter thread; `stop` ends the thread.
struct Reporter {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  ProgressState state;
};

// Emits a rising percentage every 250 ms (on `clock`) until stopped or until a newer
// transcription takes over the progress generation.
void progress_reporter_thread(std::shared_ptr<Reporter> r, std::uint64_t generation, std::shared_ptr<Clock> clock,
                              std::function<void(std::uint8_t)> emit);

}  // namespace bf::transcription
