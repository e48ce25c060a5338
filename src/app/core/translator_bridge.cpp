#include "app/core/translator_bridge.hpp"

#include <atomic>
#include <mutex>
#include <stop_token>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "commands/translator_port.hpp"
#include "commands/vocab_ports.hpp"

namespace bf::app {

namespace {

// One install at a time on a thread the command layer owns; dropping it (at exit) cancels a
// running install and waits for it to end.
struct InstallRunner {
  std::mutex mu;
  std::atomic<bool> busy{false};
  Worker worker;  // last: joined before the flag goes
};

}  // namespace

std::shared_ptr<void> add_translator_ports(commands::CommandParts& parts, std::shared_ptr<translator::Translator> tr) {
  auto runner = std::make_shared<InstallRunner>();
  auto port = std::make_shared<commands::TranslatorPort>();
  port->prewarm = [tr](std::string_view reason) { tr->prewarm(reason); };
  port->status = [tr]() -> std::expected<nlohmann::ordered_json, std::string> {
    return translator::to_json(tr->status());
  };
  // Answers at once; progress and the outcome come as the engine's events.
  std::weak_ptr<InstallRunner> weak = runner;
  port->install = [tr, weak]() -> std::expected<void, std::string> {
    auto r = weak.lock();
    if (!r) return std::unexpected("the application is closing");
    std::lock_guard g(r->mu);
    if (r->busy) return {};  // one runs: its progress events go on
    r->busy = true;
    r->worker = Worker("translator-inst", [tr, busy = &r->busy](std::stop_token stop) {
      std::stop_callback on_stop(stop, [tr] { tr->cancel_install(); });
      if (auto res = tr->install_pack(); !res)
        log::error(translator::kLogTarget, "translator install: {}", res.error().message());
      *busy = false;
    });
    return {};
  };
  port->cancel_install = [tr] { tr->cancel_install(); };
  port->remove_pack = [tr]() -> std::expected<void, std::string> {
    if (auto r = tr->remove_pack(); !r) return std::unexpected(r.error().full());
    return {};
  };
  parts.translator = port;

  if (!parts.language_models) parts.language_models = std::make_shared<commands::LanguageModelPorts>();
  auto& ports = parts.language_models;
  // The model list of the local engine needs it running; a first start loads the pack.
  ports->local_key = [tr]() -> std::expected<std::string, std::string> {
    auto e = tr->ensure_running(std::chrono::seconds(60), "models");
    if (!e) return std::unexpected(e.error().full());
    return e->api_key;
  };
  return runner;
}

}  // namespace bf::app
