// The shared cells behind every TranscriptionManager handle.
#pragma once

#include "base/thread.hpp"
#include "base/thread_annotations.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::transcription {

struct KeptPack {
  std::string model_id;
  LoadedEngine engine;
};

struct LoadingInfo {
  std::string model_id;
  Clock::time_point start;
};

struct State {
  explicit State(ManagerOptions o)
      : opts(std::move(o)),
        speeds(opts.data_dir ? std::optional<fs::path>(*opts.data_dir / kSpeedsFileName) : std::nullopt,
               opts.clock) {}

  ManagerOptions opts;

  Mutex engine_mu;
  std::optional<LoadedEngine> engine BF_GUARDED_BY(engine_mu);

  mutable Mutex model_mu;
  std::optional<std::string> loaded_model_id BF_GUARDED_BY(model_mu);

  std::atomic<std::uint64_t> last_activity{0};

  std::atomic<bool> shutdown_signal{false};
  std::mutex shutdown_mu;
  std::condition_variable shutdown_cv;
  Mutex watcher_mu;
  Worker watcher BF_GUARDED_BY(watcher_mu);

  // Not annotated: the live preview and the meeting runs wait on it with std::unique_lock.
  std::mutex loading_mu;
  bool is_loading = false;
  std::condition_variable loading_cv;

  std::atomic<bool> reload_requested{false};

  StreamFeed stream_feed;
  std::atomic<bool> streaming{false};
  std::atomic<std::uint64_t> stream_token_counter{1};
  std::atomic<std::uint64_t> stream_worker_token{0};
  std::atomic<std::uint64_t> stream_engine_holder{0};

  TranscribeSpeeds speeds;

  Mutex loading_info_mu;
  std::optional<LoadingInfo> loading_info BF_GUARDED_BY(loading_info_mu);

  mutable Mutex kept_mu;
  std::optional<KeptPack> kept_pack BF_GUARDED_BY(kept_mu);

  Mutex preload_mu;
  std::condition_variable preload_cv;
  std::optional<std::string> preload_in_progress BF_GUARDED_BY(preload_mu);

  std::atomic<std::uint64_t> kept_pack_releases{0};
  // The model loads, the live preview and the progress reporters: stopped and joined by
  // shutdown. Last, so that it goes first: none of them can still run when the rest goes.
  TaskGroup threads;
};

}  // namespace bf::transcription
