// The focus probes: identities and their display, and the caret rectangle's candidates.
#include <gtest/gtest.h>

#include "dictation/delivery/text_focus.hpp"
#include "platform/desktop/virtual_desktop.hpp"

namespace bf::dictation {
namespace {

namespace pd = platform::desktop;

TEST(TextFocus, IdentityKeysAndDisplay) {
  pd::VirtualDesktop d;
  EXPECT_FALSE(frontmost_app_identity(d));
  pd::VirtualDesktop::App a;
  a.identity = {std::string("org.gnome.gedit"), "gedit", 12};
  d.set_frontmost(d.add_app(a));
  auto id = frontmost_app_identity(d);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (AppIdentity{"bundle:org.gnome.gedit", "gedit", 12}));
  EXPECT_EQ(app_identity_display(*id), "gedit [bundle:org.gnome.gedit]");
  a.identity = {std::nullopt, "", 77};
  d.set_frontmost(d.add_app(a));
  EXPECT_EQ(app_identity_display(*frontmost_app_identity(d)), "pid:77");
}

TEST(TextFocus, CaretCandidatesAndField) {
  using R = pd::ScreenRect;
  struct Case {
    std::string name;
    std::optional<std::string> role;
    std::optional<pd::TextRange> selection;
    std::map<std::pair<std::int64_t, std::int64_t>, R> bounds;
    std::optional<R> caret;
  } cases[] = {
      {"a selection uses its own range", "text", pd::TextRange{4, 3}, {{{4, 3}, R{1, 2, 30, 12}}, {{4, 0}, R{9, 9, 1, 1}}},
       R{1, 2, 30, 12}},
      {"the caret's empty range first", "entry", pd::TextRange{5, 0}, {{{5, 0}, R{50, 2, 1, 14}}}, R{50, 2, 1, 14}},
      {"zero height falls through to the character before", "text", pd::TextRange{5, 0},
       {{{5, 0}, R{50, 2, 0, 0}}, {{5, 1}, R{0, 0, 0, 0}}, {{4, 1}, R{42, 2, 8, 14}}}, R{42, 2, 8, 14}},
      {"at the very start only (0,0) and (0,1)", "text", pd::TextRange{0, 0}, {{{-1, 1}, R{1, 1, 1, 1}}}, std::nullopt},
      {"no selection: no caret, field still read", "text", std::nullopt, {}, std::nullopt},
      {"a negative range is no caret", "text", pd::TextRange{-2, 0}, {{{-2, 0}, R{1, 1, 1, 1}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    pd::VirtualDesktop d;
    pd::VirtualDesktop::App a;
    a.role = c.role;
    a.selection = c.selection;
    a.range_bounds = c.bounds;
    a.frame = R{0, 0, 300, 40};
    d.set_frontmost(d.add_app(a));
    auto t = caret_bounds_worker(d);
    EXPECT_EQ(t.caret, c.caret) << c.name;
    EXPECT_EQ(t.field, (R{0, 0, 300, 40})) << c.name;
  }
  // Not a text field: neither.
  pd::VirtualDesktop d;
  pd::VirtualDesktop::App a;
  a.role = "push button";
  a.selection = pd::TextRange{0, 0};
  a.range_bounds = {{{0, 0}, R{1, 1, 1, 10}}};
  a.frame = R{0, 0, 10, 10};
  d.set_frontmost(d.add_app(a));
  EXPECT_EQ(caret_bounds_worker(d), TextTarget{});
}

}  // namespace
}  // namespace bf::dictation
