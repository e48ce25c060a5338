#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fixtures/remove_at_exit.hpp"

namespace bf::test {

// A fresh folder per test, removed when the test binary exits.
inline std::filesystem::path fresh_dir() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised test's names hold slashes: one folder, not a folder in a folder that stays.
  std::string name = std::string("bf_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid());
  std::replace(name.begin(), name.end(), '/', '_');
  auto dir = std::filesystem::path(testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  remove_at_exit(dir);
  return dir;
}

}  // namespace bf::test
