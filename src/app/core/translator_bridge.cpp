#include "app/core/translator_bridge.hpp"

#include <atomic>
#include <mutex>
#include <stop_token>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "commands/translator_port.hpp"
#include "commands/vocab_ports.hpp"
#include "llm/on_device/on_device.hpp"

namespace bf::app {

namespace {

// One install at a time on a thread the command layer owns; dropping it (at exit) cancels a
// running install and waits for it to end.
struct InstallRunner {
  std::mutex mu;
  std::atomic<bool> busy{false};
  Worker worker;  // last: joined before the flag goes
};

// The engine as the setting commands see it.
class EngineCommands final : public commands::TranslatorPort {
 public:
  EngineCommands(std::shared_ptr<translator::Translator> tr, std::weak_ptr<InstallRunner> runner)
      : tr_(std::move(tr)), runner_(std::move(runner)) {}
  void prewarm(std::string_view reason) override { tr_->prewarm(reason); }
  std::expected<nlohmann::ordered_json, std::string> status() override { return translator::to_json(tr_->status()); }
  // Answers at once; progress and the outcome come as the engine's events.
  std::expected<void, std::string> install() override {
    auto r = runner_.lock();
    if (!r) return std::unexpected("the application is closing");
    std::lock_guard g(r->mu);
    if (r->busy) return {};  // one runs: its progress events go on
    r->busy = true;
    r->worker = Worker("translator-inst", [tr = tr_, busy = &r->busy](std::stop_token stop) {
      std::stop_callback on_stop(stop, [tr] { tr->cancel_install(); });
      if (auto res = tr->install_pack(); !res)
        log::error(translator::kLogTarget, "translator install: {}", res.error().message());
      *busy = false;
    });
    return {};
  }
  void cancel_install() override { tr_->cancel_install(); }
  std::expected<void, std::string> remove_pack() override {
    if (auto r = tr_->remove_pack(); !r) return std::unexpected(r.error().full());
    return {};
  }

 private:
  std::shared_ptr<translator::Translator> tr_;
  std::weak_ptr<InstallRunner> runner_;
};

// The local engine when this build has one, and the on-device bridge.
class LanguageModels final : public commands::LanguageModelPorts {
 public:
  explicit LanguageModels(std::shared_ptr<translator::Translator> tr) : tr_(std::move(tr)) {}
  bool has_local_engine() override { return tr_ != nullptr; }
  // The model list of the local engine needs it running; a first start loads the pack.
  std::expected<std::string, std::string> local_key() override {
    if (!tr_) return std::unexpected("the translation engine is not built");
    auto e = tr_->ensure_running(std::chrono::seconds(60), "models");
    if (!e) return std::unexpected(e.error().full());
    return e->api_key;
  }
  bool on_device_available() override { return on_device::bridge_available(); }

 private:
  std::shared_ptr<translator::Translator> tr_;
};

}  // namespace

std::shared_ptr<commands::LanguageModelPorts> language_model_ports(std::shared_ptr<translator::Translator> engine) {
  return std::make_shared<LanguageModels>(std::move(engine));
}

std::shared_ptr<void> add_translator_ports(commands::CommandParts& parts, std::shared_ptr<translator::Translator> tr) {
  auto runner = std::make_shared<InstallRunner>();
  parts.translator = std::make_shared<EngineCommands>(tr, runner);

  return runner;
}

}  // namespace bf::app
