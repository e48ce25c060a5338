// The shared state behind a Translator: the managed TranslatorState, the warm-up gate, the
// start lock and the idle watcher. Private to the translator library.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include "base/thread.hpp"

#include "llm/translator/translator.hpp"
#include "managers/models/model_manager.hpp"

namespace bf::translator {

struct ServerChild {
  int pid = 0;
  std::optional<int> exit_status;  // known once reaped
};

struct TranslatorState {
  std::optional<std::string> stage;
  std::uint64_t downloaded = 0, total = 0;
  double percentage = 0;
  bool installing = false;
  std::optional<std::string> error, error_code;
  std::optional<models::CancelToken> cancel;
  std::optional<ServerChild> child;
  std::string api_key;  // the recorded child's key
  Clock::time_point last_used{};
  std::optional<Clock::time_point> retry_after;
  bool background = false;
  bool idle_watcher_started = false;
};

struct Translator::Impl {
  std::mutex mu;  // guards `st` and `closing`
  TranslatorState st;
  bool closing = false;  // shut_down ran: no server starts any more
  // Serialises starts; a caller waits for it no longer than its own budget.
  std::timed_mutex start_lock;

  // The warm-up gate.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::optional<std::uint32_t> warm_pid;
  std::optional<Duration> first_request;
  std::uint32_t in_flight = 0;
  std::mutex request_lock;

  // The idle watcher.
  std::thread watcher;
  // Shared with the watcher, which waits on it without holding the translator: a waiting
  // watcher never keeps its owner (and what the owner's callbacks point at) alive.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
  };
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();

  // Asked for by shut_down: the launch warm-up stops waiting.
  std::stop_source closing_stop;
  // One error-output copier per started server. Declared last, so it is joined first, after
  // the destructor has killed the server (which ends the copier's stream).
  TaskGroup copiers;
};

// Kills (unless it has exited) and reaps a child; closes nothing else: its error pipe
// belongs to the copier thread.
void kill_and_reap(ServerChild& c);
// Whether the recorded child still runs; drops it when it has exited. Call with the lock held.
bool child_alive_locked(TranslatorState& st);

// Every TCP listener on `port` is a socket of process `pid` (and there is one).
bool listener_owned_by(std::uint16_t port, int pid);
// Health of our child `pid` that holds `api_key`: it alone listens on the port, /health
// answers 200, the key is accepted and a wrong key is refused.
bool keyed_health(std::uint16_t port, const std::string& api_key, int pid);

// The engine a start uses when none ships beside the app: the manifest's entry for its mode
// (or "gpu"), relative paths under the pack folder. Nothing when it records none.
std::optional<fs::path> recorded_engine(const fs::path& pack_dir, const PackManifest& manifest);

// "translator: warm in {seconds, one decimal} s (reason: {})" and "translator: first request in
// {seconds, one decimal} s (reason: warmup)".
std::string warm_message(Duration took, std::string_view reason);
std::string first_request_message(Duration took);

// One chat completion against the local server.
Result<std::optional<std::string>> local_chat(const LocalEngine& engine, std::string_view prompt,
                                              std::uint32_t max_tokens, Duration timeout);

std::string random_key();

}  // namespace bf::translator
