// Before any callback is installed, engine lines go to standard error (its own process, so
// no other test has touched the sink yet).
#include <gtest/gtest.h>

#include "engine/native/core/log.hpp"

TEST(EngineLogDefault, LinesGoToStandardErrorBeforeAnyCallback) {
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_INFO, "first line %s", "here");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first line here\n");
}
