// Delivery on a real Wayland compositor (headless sway) into a GTK text view of another
// program: typing through the virtual keyboard, the served paste through data control, the
// wl-copy/wl-paste clipboard where a compositor has no data control, and the focused
// application named through the foreign-toplevel protocol.
#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fixtures/delivery_ports.hpp"
#include "base/log.hpp"
#include "dictation/delivery/paste.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/sway.hpp"
#include "fixtures/wayland_filter.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/desktop/atspi_focus.hpp"
#include "platform/desktop/wayland_desktop.hpp"
#include "settings/app_settings.hpp"

namespace bf::dictation {
namespace {

namespace pd = platform::desktop;
namespace fs = std::filesystem;

std::string messages(const log::ScopedCapture& logs) {
  std::string out;
  for (const auto& r : logs.records()) out += r.message + "\n";
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WaylandDelivery : public ::testing::Test {
 protected:
  // The socket the desktop and the window connect to.
  virtual std::string display() { return sway_.socket(); }
  virtual std::shared_ptr<pd::FocusSource> focus_source() { return nullptr; }
  // Entries that replace or join the window's environment.
  virtual std::vector<std::string> window_env() { return {}; }
  void SetUp() override {
    if (!::getpwnam(test::kCompositorUser)) GTEST_SKIP() << sway_.why_not();
    ASSERT_FALSE(sway_.socket().empty()) << sway_.why_not();
    char tmpl[] = "/tmp/bf-wayland-delivery-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    out_ = dir_ / "view.txt";
    ASSERT_FALSE(display().empty());
    log::ScopedCapture logs;
    auto d = pd::open_wayland_desktop(display(), focus_source());
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
    opened_ = messages(logs);
    // The virtual keyboard gives the seat its keyboard: the window gets the focus from it.
    ASSERT_TRUE(pd::initialize_enigo(*keys_, desktop_.get()));
    std::vector<std::string> env;
    auto extra = window_env();
    extra.push_back("WAYLAND_DISPLAY=" + display());
    for (const auto& e : sway_.client_env(dir_)) {
      bool replaced = false;
      for (const auto& x : extra)
        if (e.substr(0, e.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env.push_back(e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    window_ = std::make_unique<test::TextWindow>(env, out_, "none:");
    ASSERT_TRUE(test::wait_until([&] { return window_->ready(); }, 600)) << "the text window never took the focus";
    settings_.append_trailing_space = false;
    DeliveryDeps deps;
    deps.desktop = desktop_;
    deps.settings = std::make_shared<bf::dictation::testing::FakeSettings>([this] { return settings_; });
    deps.main_loop = std::make_shared<bf::dictation::testing::FakeMainLoop>([this](std::function<void()> f) -> Result<void> {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(f));
      return {};
    });
    delivery_ = std::make_unique<TextDelivery>(keys_, deps);
  }
  void TearDown() override {
    delivery_.reset();
    keys_.reset();
    desktop_.reset();
    window_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void settle() {
    ASSERT_TRUE(test::wait_until([&] {
      std::deque<std::function<void()>> q;
      {
        std::lock_guard g(mu_);
        q.swap(queue_);
      }
      for (auto& f : q) f();
      return !delivery_->paste_settling();
    }, 1200, std::chrono::milliseconds(25)));
  }
  pd::SyntheticKeyboard& keyboard() { return *keys_->keyboard; }

  test::Sway sway_;
  std::string opened_;  // the log of the desktop's opening
  fs::path dir_, out_;
  std::unique_ptr<test::TextWindow> window_;
  std::shared_ptr<pd::Desktop> desktop_;
  std::shared_ptr<pd::KeySynthesizerState> keys_ = std::make_shared<pd::KeySynthesizerState>();
  settings::AppSettings settings_ = settings::get_default_settings();
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<TextDelivery> delivery_;
};

// 2,000 characters, more distinct ones than one keymap holds.
std::string long_text() {
  std::string s;
  for (int i = 0; s.size() < 1750; ++i) s += "word" + std::to_string(i) + (i % 9 == 8 ? ".\n" : " ");
  s.resize(1750);
  for (char32_t c = 0x4E00; c < 0x4E00 + 250; ++c) {  // three bytes each
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST_F(WaylandDelivery, TypedTextLandsInTheOtherProgramExactly) {
  const std::string big = long_text();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "Plain ASCII: The quick brown fox, 1234567890 ~!@#$%^&*()_+{}|:\"<>?"},
      {"accents", " café crème brûlée, naïve Ünïcödé, ñ ß Ø Å"},
      {"emoji", " \xF0\x9F\x91\x8D\xF0\x9F\x98\x80 done \xE2\x9C\x93"},
      {"newlines", "\nsecond line\n\nfourth line\tafter a tab\n"},
      {"two thousand characters", big},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keyboard().enter_text(c.text));
    expected += c.text;
    ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == expected; }, 600))
        << "the view holds: " << slurp(out_) << (window_->running() ? "" : "\nthe window has gone: " + window_->complaints())
        << "\nsway's log ends: " << sway_.log_tail();
  }
}

// The served paste: the text goes out through data control, the window's paste key reads it,
// and the user's earlier clipboard (another program's) is back afterwards.
TEST_F(WaylandDelivery, ThePasteLandsAndTheEarlierClipboardComesBack) {
  auto other = pd::open_wayland_desktop(sway_.socket(), nullptr);
  ASSERT_TRUE(other) << other.error().full();
  ASSERT_TRUE((*other)->write_clipboard_text("the user's earlier clipboard"));
  auto seen_from_outside = [&]() -> std::optional<std::string> {
    auto t = (*other)->read_clipboard_text();
    return t ? *t : std::nullopt;
  };
  // The copy reaches this process's connection before the first paste saves it.
  ASSERT_TRUE(test::wait_until([&] {
    auto t = desktop_->read_clipboard_text();
    return t && *t == "the user's earlier clipboard";
  }));
  struct Case {
    settings::PasteMethod method;
    std::string text;
  };
  const Case cases[] = {
      {settings::PasteMethod::ctrl_v, "Pasted: café crème, \xF0\x9F\x91\x8D done.\nSecond line"},
      {settings::PasteMethod::shift_insert, " and with Shift+Insert: ünïcödé"},
      {settings::PasteMethod::ctrl_v, " " + long_text()},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    settings_.paste_method = c.method;
    log::ScopedCapture logs;
    ASSERT_TRUE(delivery_->paste_text(c.text, true));
    settle();
    expected += c.text;
    ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == expected; }, 600)) << "the view holds: " << slurp(out_);
    EXPECT_TRUE(logs.contains("[reliable-paste] settling: reads went quiet"));
    EXPECT_TRUE(logs.contains("[reliable-paste] restored previous clipboard"));
    EXPECT_TRUE(test::wait_until([&] { return seen_from_outside() == "the user's earlier clipboard"; }, 300))
        << "the clipboard holds: " << seen_from_outside().value_or("(nothing)");
  }
}

// The compositor's toplevel list names the activated window by its app id; no process is
// named, except this program's own windows, told by their app id.
TEST_F(WaylandDelivery, TheFocusedApplicationIsNamedByTheCompositor) {
  std::optional<AppIdentity> id;
  ASSERT_TRUE(test::wait_until([&] { return (id = frontmost_app_identity(*desktop_)).has_value(); }))
      << "no activated window is known";
  EXPECT_EQ(id->key, "bundle:bf-text-window");
  EXPECT_EQ(id->name, "bf-text-window");
  EXPECT_EQ(id->pid, 0);

  // A program whose name is the window's app id takes the window for its own.
  const std::string before = g_get_prgname() ? g_get_prgname() : "";
  g_set_prgname("bf-text-window");
  auto own = frontmost_app_identity(*desktop_);
  g_set_prgname(before.c_str());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, ::getpid());

  // With the window closed nothing is activated.
  window_.reset();
  EXPECT_TRUE(test::wait_until([&] { return !frontmost_app_identity(*desktop_); }));
}

// A compositor without data control (sway with that protocol left out of what it announces):
// the clipboard goes through wl-copy and wl-paste, whose reads cannot be seen, so the paste is
// the timed one, and the earlier clipboard still comes back.
class WaylandDeliveryWithoutDataControl : public WaylandDelivery {
 protected:
  std::string display() override { return filter_.socket(); }
  test::WaylandFilter filter_{sway_.socket(), "zwlr_data_control_manager_v1"};
};

TEST_F(WaylandDeliveryWithoutDataControl, TheClipboardGoesThroughWlClipboardAndThePasteIsTimed) {
  EXPECT_NE(opened_.find("data control not offered (wl-clipboard is used)"), std::string::npos) << opened_;
  auto text = [&]() -> std::string {
    auto t = desktop_->read_clipboard_text();
    return t && *t ? **t : "(nothing)";
  };
  ASSERT_TRUE(desktop_->write_clipboard_text("the user's earlier clipboard"));
  EXPECT_EQ(text(), "the user's earlier clipboard");

  struct Case {
    settings::PasteMethod method;
    std::string text;
  };
  const Case cases[] = {
      {settings::PasteMethod::ctrl_v, "Timed: café crème, \xF0\x9F\x91\x8D done.\nSecond line"},
      {settings::PasteMethod::shift_insert, " and with Shift+Insert: ünïcödé"},
  };
  // wl-copy takes the keyboard focus for a moment to set the clipboard, and the timed paste
  // cannot see when the window has it back or has read the text: on a loaded machine it
  // needs the longer waits a user of such a desktop would set.
  settings_.paste_delay_ms = 1000;
  settings_.paste_delay_after_ms = 1000;
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings_.paste_method = c.method;
    log::ScopedCapture logs;
    ASSERT_TRUE(delivery_->paste_text(c.text, true));
    settle();
    expected += c.text;
    ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == expected; }, 600)) << "the view holds: " << slurp(out_);
    EXPECT_TRUE(logs.contains("Reliable paste unavailable")) << messages(logs);
    EXPECT_TRUE(test::wait_until([&] { return text() == "the user's earlier clipboard"; }, 300)) << text();
  }
}

// The delivery's own typing: it types only into a text field that AT-SPI shows focused, and
// then through the virtual keyboard, keeping the clipboard out of it.
class WaylandDeliveryWithAccessibility : public WaylandDelivery {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    WaylandDelivery::SetUp();
  }
  std::shared_ptr<pd::FocusSource> focus_source() override { return pd::make_atspi_focus_source(); }
  std::vector<std::string> window_env() override {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "NO_AT_BRIDGE=0", "GTK_A11Y=atspi"};
  }
  test::DbusSession bus_;
};

TEST_F(WaylandDeliveryWithAccessibility, DirectTypingReachesTheFocusedTextView) {
  if (!test::wait_until([&] { return text_focus::focused_element_is_text(*desktop_); }, 300))
    GTEST_SKIP() << "the text view is not seen through AT-SPI on this machine";
  auto other = pd::open_wayland_desktop(sway_.socket(), nullptr);
  ASSERT_TRUE(other) << other.error().full();
  ASSERT_TRUE((*other)->write_clipboard_text("the user's earlier clipboard"));
  settings_.paste_method = settings::PasteMethod::direct;
  log::ScopedCapture logs;
  delivery_->arm_focus();
  const std::string typed = "Typed: naïve Ünïcödé ✓ €5 ok";
  ASSERT_TRUE(delivery_->paste_text(typed, true));
  settle();
  EXPECT_TRUE(logs.contains("Using paste method: Direct")) << messages(logs);
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == typed; }, 600)) << "the view holds: " << slurp(out_);
  EXPECT_TRUE(logs.contains("focus: armed on 'bf-text-window' (bundle:bf-text-window)")) << messages(logs);
  EXPECT_TRUE(logs.contains("focus: pasted into the window the dictation started in")) << messages(logs);
  auto t = (*other)->read_clipboard_text();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "the user's earlier clipboard");
}

}  // namespace
}  // namespace bf::dictation
