// The local engine as the setting commands reach it, for command tests.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "commands/translator_port.hpp"

namespace bf::commands::testing {

// The engine as the setting commands reach it: scripted status and removal, and a record of
// every call.
class FakeEngineCommands final : public TranslatorPort {
 public:
  std::expected<nlohmann::ordered_json, std::string> status_answer = nlohmann::ordered_json::object();
  std::expected<void, std::string> install_answer;
  std::expected<void, std::string> remove_answer;

  void prewarm(std::string_view reason) override { note("prewarm " + std::string(reason)); }
  std::expected<nlohmann::ordered_json, std::string> status() override {
    note("status");
    return status_answer;
  }
  std::expected<void, std::string> install() override {
    note("install");
    return install_answer;
  }
  void cancel_install() override { note("cancel_install"); }
  std::expected<void, std::string> remove_pack() override {
    note("remove_pack");
    return remove_answer;
  }

  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace bf::commands::testing
