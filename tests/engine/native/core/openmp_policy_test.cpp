// The OpenMP runtime reads its wait policy once, when it is loaded. The engine asks for
// waits that spin a bounded time and then sleep, so the runtime must not be loaded before the
// engine loads its CPU backend (its own process: no other test has loaded a backend yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "transcribe.h"

namespace {

bool openmp_runtime_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libgomp") != std::string::npos) return true;
  return false;
}

TEST(OpenMpPolicy, BoundedWaitsAreAskedForBeforeTheRuntimeIsLoaded) {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spins = std::getenv("GOMP_SPINCOUNT");
  ASSERT_NE(policy, nullptr);
  ASSERT_NE(spins, nullptr);
  EXPECT_STREQ(policy, "PASSIVE");
  EXPECT_STREQ(spins, "1000");
  EXPECT_FALSE(openmp_runtime_loaded());
  ASSERT_EQ(transcribe_init_backends_default(), 0);
}

}  // namespace
