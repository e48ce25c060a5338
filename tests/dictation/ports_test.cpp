// The dictation's collaborators are taken as one checked set: a required one left out is
// named, one that may be absent is not.
#include <gtest/gtest.h>

#include "dictation/ports.hpp"
#include "fixtures/dictation_ports.hpp"

namespace {

using bf::dictation::DictationPorts;
using bf::dictation::DictationWiring;

TEST(DictationPorts, ARequiredCollaboratorLeftOutIsNamedAndAnOptionalOneIsNot) {
  struct Case {
    const char* part;
    void (*take)(DictationWiring&);
    const char* error;  // empty: made without it
  };
  const Case cases[] = {
      {"main thread", [](DictationWiring& w) { w.main_thread = nullptr; }, "the dictation has no main-thread runner"},
      {"tray", [](DictationWiring& w) { w.tray = nullptr; }, "the dictation has no tray indicator"},
      {"delivery", [](DictationWiring& w) { w.delivery = nullptr; }, "the dictation has no text delivery"},
      {"keys", [](DictationWiring& w) { w.recording_keys = nullptr; }, "the dictation has no recording keys"},
      {"post-processor", [](DictationWiring& w) { w.post_processor = nullptr; }, "the dictation has no post-processor"},
      {"fix box", [](DictationWiring& w) { w.fix_box = nullptr; }, "the dictation has no fix box"},
      {"read aloud", [](DictationWiring& w) { w.read_aloud = nullptr; }, "the dictation has no read aloud"},
      {"meetings", [](DictationWiring& w) { w.meetings = nullptr; }, "the dictation has no meeting binding"},
      {"overlay", [](DictationWiring& w) { w.overlay = nullptr; }, ""},
      {"media", [](DictationWiring& w) { w.media = nullptr; }, ""},
      {"translator", [](DictationWiring& w) { w.translator = nullptr; }, ""},
  };
  auto fake = std::make_shared<bf::dictation::testing::FakePorts>();
  ASSERT_TRUE(DictationPorts::create(fake->wiring()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto w = fake->wiring();
    c.take(w);
    auto p = DictationPorts::create(w);
    if (*c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().full(), c.error);
    } else {
      ASSERT_TRUE(p) << p.error().full();
      // Absent stays absent (the call sites see no part, not a stand-in); the others are there.
      const auto& got = *p;
      const std::string part = c.part;
      EXPECT_EQ(got->overlay() == nullptr, part == "overlay");
      EXPECT_EQ(got->media() == nullptr, part == "media");
      EXPECT_EQ(got->translator() == nullptr, part == "translator");
    }
  }
}

}  // namespace
