#include "engine/native/families/families.hpp"

#include <gtest/gtest.h>

#include "engine/native/core/arch.hpp"

namespace {

// The families this build links; each must come back with a loader after a reset.
constexpr const char* kBuiltFamilies[] = {"parakeet", "moonshine", "moonshine_streaming"};

TEST(RegisterAllFamilies, InstallsEveryBuiltFamilyAndIsIdempotent) {
  for (const char* name : kBuiltFamilies) {
    transcribe::unregister_arch(name);
    ASSERT_NE(transcribe::find_arch(name), nullptr) << name;
    EXPECT_EQ(transcribe::find_arch(name)->load, nullptr) << name << " still loads after the reset";
  }
  EXPECT_TRUE(transcribe::register_all_families());
  EXPECT_TRUE(transcribe::register_all_families());
  for (const char* name : kBuiltFamilies) {
    const auto* ops = transcribe::find_arch(name);
    ASSERT_NE(ops, nullptr) << name;
    EXPECT_NE(ops->load, nullptr) << name;
    EXPECT_NE(ops->session_init, nullptr) << name;
  }
}

}  // namespace
