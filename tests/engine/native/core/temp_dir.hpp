#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/remove_at_exit.hpp"

namespace bf::test {

// A fresh folder per test, removed when the test binary exits.
inline std::filesystem::path fresh_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(testing::TempDir()) /
             (std::string("bf_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  remove_at_exit(dir);
  return dir;
}

}  // namespace bf::test
