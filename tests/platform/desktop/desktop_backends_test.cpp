// The pieces of the real desktop backends that need no desktop: the session's choice of a
// backend, the keymaps and key sequences the Wayland virtual keyboard is given for a text,
// the uinput keyboard's layout table and its error when /dev/uinput cannot be written.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/desktop/desktop_select.hpp"
#include "platform/desktop/wayland_desktop.hpp"

namespace bf::platform::desktop {
namespace {

TEST(BackendChoice, FromTheSessionUnlessForced) {
  struct Case {
    SessionFacts s;
    std::optional<Backend> forced;
    Backend want;
    std::string reason;
  } cases[] = {
      {{"wayland", "wayland-0", ":0"}, std::nullopt, Backend::wayland, "XDG_SESSION_TYPE is wayland"},
      {{"x11", "wayland-0", ":0"}, std::nullopt, Backend::x11, "XDG_SESSION_TYPE is x11"},
      {{std::nullopt, "wayland-0", ":0"}, std::nullopt, Backend::wayland, "WAYLAND_DISPLAY is set"},
      {{"tty", std::nullopt, ":1"}, std::nullopt, Backend::x11, "DISPLAY is set"},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt, Backend::virtual_, "no display in this session"},
      {{"wayland", "wayland-0", ":0"}, Backend::x11, Backend::x11, "forced by the setting"},
  };
  for (const auto& c : cases) {
    auto got = choose_backend(c.s, c.forced);
    EXPECT_EQ(got.backend, c.want) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
  EXPECT_EQ(parse_backend("wayland"), Backend::wayland);
  EXPECT_EQ(parse_backend("X11"), std::nullopt);
}

// Compiles a keymap the way a compositor does and reads back what each stroke types.
std::string typed_by(const KeymapChunk& chunk) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* km = xkb_keymap_new_from_string(ctx, chunk.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  EXPECT_TRUE(km) << chunk.keymap;
  std::string out;
  if (km) {
    xkb_state* st = xkb_state_new(km);
    for (auto code : chunk.strokes) {
      char buf[16];
      xkb_keysym_t ks = xkb_state_key_get_one_sym(st, code + 8);
      if (ks == XKB_KEY_Return) {
        out += '\n';
        continue;
      }
      int n = xkb_keysym_to_utf8(ks, buf, sizeof buf);
      if (n > 1) out.append(buf, std::size_t(n - 1));
    }
    xkb_state_unref(st);
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return out;
}

TEST(WaylandTyping, EveryTextComesBackThroughItsKeymap) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += static_cast<char>(0x21 + i % 90);
  for (const std::string& text : std::vector<std::string>{"Hello, world!", "Café crème déjà naïve", "ok \xF0\x9F\x91\x8D\xF0\x9F\x8E\x89",
                                 "line one\nline two\tend", "שלום עולם", long_text}) {
    auto chunks = plan_typing(text, 40);
    ASSERT_FALSE(chunks.empty());
    std::string got;
    for (const auto& c : chunks) got += typed_by(c);
    EXPECT_EQ(got, text);
  }
  auto one = plan_typing("aaa", 40);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].strokes, (std::vector<std::uint32_t>{200, 200, 200})) << "a repeated character reuses its key";
  EXPECT_GT(plan_typing(long_text, 40).size(), 1u) << "more distinct characters than one keymap holds";
}

TEST(WaylandTyping, TheChordKeysAreModifiersInEveryKeymap) {
  for (const auto& km_text : {chord_keymap(), plan_typing("x").at(0).keymap}) {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* km = xkb_keymap_new_from_string(ctx, km_text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_TRUE(km);
    xkb_state* st = xkb_state_new(km);
    xkb_state_update_key(st, fixed_evdev_code(Key::control) + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_mod_name_is_active(st, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE), 1);
    EXPECT_EQ(xkb_state_key_get_one_sym(st, fixed_evdev_code(Key::v) + 8), XKB_KEY_v);
    xkb_state_update_key(st, fixed_evdev_code(Key::shift) + 8, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_mod_name_is_active(st, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE), 1);
    EXPECT_EQ(xkb_state_key_get_one_sym(st, fixed_evdev_code(Key::insert) + 8), XKB_KEY_Insert);
    xkb_state_unref(st);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
  }
}

TEST(Uinput, LayoutTableAndTheErrorThatNamesTheFix) {
  EXPECT_EQ(us_layout_key('a'), (UsKey{KEY_A, false}));
  EXPECT_EQ(us_layout_key('A'), (UsKey{KEY_A, true}));
  EXPECT_EQ(us_layout_key('?'), (UsKey{KEY_SLASH, true}));
  EXPECT_EQ(us_layout_key('0'), (UsKey{KEY_0, false}));
  EXPECT_EQ(us_layout_key('\n'), (UsKey{KEY_ENTER, false}));
  EXPECT_EQ(us_layout_key(U'\u00e9'), std::nullopt);

  auto r = open_uinput_keyboard("/nonexistent/uinput");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("/nonexistent/uinput cannot be opened for writing"), std::string::npos);
  EXPECT_NE(r.error().full().find("KERNEL==\"uinput\""), std::string::npos) << r.error().full();
  // A file that is not a uinput device is refused as such.
  auto f = open_uinput_keyboard("/dev/null");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().full().find("/dev/null is not a uinput device"), std::string::npos) << f.error().full();
}

}  // namespace
}  // namespace bf::platform::desktop
