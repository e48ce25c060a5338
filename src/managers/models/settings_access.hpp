// What the model registry and selection read and write of the settings. The app passes an
// adapter over the settings store; tests use MemorySettings.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace bf::models {

struct ModelSettings {
  std::string selected_model;             // empty: none
  std::string selected_language = "en";   // language code or "auto"
  bool onboarding_completed = false;
  std::string model_unload_timeout = "never";  // wire value: "never", "immediately", ...
};

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  virtual ModelSettings read() = 0;
  // Reads the whole record, applies `change` and writes it back as one step.
  virtual void update(const std::function<void(ModelSettings&)>& change) = 0;
};

class MemorySettings final : public SettingsAccess {
 public:
  explicit MemorySettings(ModelSettings initial = {}) : value_(std::move(initial)) {}
  ModelSettings read() override {
    std::lock_guard g(mu_);
    return value_;
  }
  void update(const std::function<void(ModelSettings&)>& change) override {
    std::lock_guard g(mu_);
    change(value_);
    ++writes_;
  }
  int writes() {
    std::lock_guard g(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  ModelSettings value_;
  int writes_ = 0;
};

}  // namespace bf::models
