// A loopback test server for the main window's pages: it starts the core with the shell's own
// start-up (setup hook, core initialisation, command layer) on the virtual shell and a
// virtual microphone, serves the built pages over HTTP on 127.0.0.1 and carries the pages'
// invoke(name, args) and the core's events between a real browser and that core.
//
// Every request must carry the run's token (query "token=", the cookie it sets, or the
// header "X-BF-Token"), and name the server's own loopback address as its Host.
//
// Paths:
//   /...                     the embedded pages; HTML gets the bridge script injected
//   /__bf__/bridge.js        window.__BF__ for the page: invoke and listen over HTTP
//   POST /__bf__/invoke      {"name", "args"} -> {"ok": true, "value"} | {"ok": false, "error"}
//   GET  /__bf__/events?after=N   long poll: {"next", "events": [{"name", "payload"}]};
//                            after=-1 answers at once with the current position
//   POST /__bf__/test/dictate {"wav": path}: a dictation of the file on the virtual
//                            microphone, started and ended by the dictation shortcut's
//                            presses; answers {"id", "text", "file"} of its history entry
//   POST /__bf__/test/history {"text"}: saves a history entry with that transcript
//   POST /__bf__/test/emit   {"name", "payload"}: emits an event to the pages
//   POST /__bf__/test/dialog {"answers": [path | null, ...]}: what the next dialogs answer
//   GET  /__bf__/test/shell  {"opened": [what the shell opened], "windows": [{"label", "visible"}]}
//   POST /__bf__/test/hook   {"action", ...}: hands the request to the embedding test
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace bf::page_bridge {

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path resource_dir;  // empty: found beside the executable
  std::optional<std::string> hub_url;
  std::optional<std::filesystem::path> catalog;
  // Where the core looks for the translation engine; unset: beside the running executable.
  std::optional<std::filesystem::path> translator_engine_dir;
  // Where the core reads the battery report; unset: the system's.
  std::optional<std::filesystem::path> power_supply_dir;
  // The update feed the core's update commands ask instead of the build's own (tests).
  std::optional<std::string> update_feed_url;
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // empty: a fresh random one
  // What /__bf__/test/hook answers (a test that embeds the server drives its fixtures).
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request)> test_hook;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> start(const Options& options);
  ~Server();
  std::string url() const;  // "http://127.0.0.1:PORT/"
  const std::string& token() const;
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::page_bridge
