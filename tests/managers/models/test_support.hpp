// Shared helpers of the model tests: a private data folder and a registry over it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "managers/models/model_manager.hpp"

namespace bf::models::testing {

namespace fs = std::filesystem;

class DataDir {
 public:
  DataDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("bf-models-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~DataDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path packs() const { return path_ / "packs"; }
  void put(const std::string& name, const std::string& bytes = "0123456789") const {
    fs::create_directories(packs());
    std::ofstream(packs() / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls in short real steps; for conditions that other threads make true quickly.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}


inline ModelSettings model_settings(std::string selected, bool onboarding, std::string language = "en",
                                    std::string unload = "never") {
  ModelSettings s;
  s.selected_model = std::move(selected);
  s.onboarding_completed = onboarding;
  s.selected_language = std::move(language);
  s.model_unload_timeout = std::move(unload);
  return s;
}

}  // namespace bf::models::testing
