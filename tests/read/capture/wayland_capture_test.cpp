// Selection capture on a real Wayland compositor (headless sway) from a GTK text view of
// another program: the copy chord goes through the virtual keyboard, the copied text is read
// from the clipboard, and the user's clipboard (another program's text, picture or nothing) is
// put back as it was. wl-paste, a program of its own, says what the clipboard holds after.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/subprocess.hpp"
#include "fixtures/capture_host.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/sway.hpp"
#include "fixtures/wayland_filter.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/desktop/wayland_desktop.hpp"
#include "read/capture/selection_capture.hpp"

namespace bf::read {
namespace {

namespace pd = platform::desktop;
namespace fs = std::filesystem;

const std::string kSelected = "The quick brown fox jumps over the lazy dog: café, ünïcödé ✓";
const std::string kEarlier = "the user's earlier clipboard";
// A picture's bytes as a clipboard carries them, a zero byte among them.
const std::vector<std::uint8_t> kPicture = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// What the user had on the clipboard before the capture.
struct Earlier {
  const char* what;
  std::optional<std::string> text;
  bool picture = false;
};
const Earlier kEarlierKinds[] = {{"another program's text", kEarlier}, {"a picture", std::nullopt, true}, {"nothing", std::nullopt}};

// With the compositor's data control, or without it (sway with that protocol left out of what
// it announces to this process), where the clipboard goes through wl-copy and wl-paste.
class WaylandCapture : public ::testing::TestWithParam<bool> {
 protected:
  // The socket this process's desktop connects to.
  std::string display() {
    if (GetParam()) return sway_.socket();
    if (!filter_) filter_ = std::make_unique<test::WaylandFilter>(sway_.socket(), "zwlr_data_control_manager_v1");
    return filter_->socket();
  }
  void SetUp() override {
    if (!::getpwnam(test::kCompositorUser) || ::access("/usr/bin/sway", X_OK) != 0) GTEST_SKIP() << sway_.why_not();
    if (::access("/usr/bin/wl-paste", X_OK) != 0) GTEST_SKIP() << "wl-clipboard is not installed";
    ASSERT_FALSE(sway_.socket().empty()) << sway_.why_not();
    char tmpl[] = "/tmp/bf-wayland-capture-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_FALSE(display().empty());
    auto d = pd::open_wayland_desktop(display(), nullptr);
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
    // The virtual keyboard gives the seat its keyboard: the window gets the focus from it.
    ASSERT_TRUE(pd::initialize_enigo(*keys_, desktop_.get()));
    // Another program of the user's, which owns the clipboard before the capture.
    auto o = pd::open_wayland_desktop(sway_.socket(), nullptr);
    ASSERT_TRUE(o) << o.error().full();
    other_ = *o;
  }
  void TearDown() override {
    keys_.reset();
    desktop_.reset();
    other_.reset();
    window_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The text window, its text selected when there is one.
  void open_window(std::optional<std::string> selected) {
    window_ = std::make_unique<test::TextWindow>(sway_.client_env(dir_), dir_ / "view.txt", "none:", std::move(selected));
    ASSERT_TRUE(test::wait_until([&] { return window_->ready(); }, 600))
        << "the text window never took the focus: " << window_->complaints();
  }
  void give_clipboard(const Earlier& e) {
    if (e.text) ASSERT_TRUE(other_->write_clipboard_text(*e.text));
    else if (e.picture) ASSERT_TRUE(other_->write_clipboard_image({"image/png", kPicture}));
    else ASSERT_TRUE(other_->clear_clipboard());
    ASSERT_TRUE(test::wait_until([&] { return outside() == expected(e); })) << "wl-paste sees " << outside();
  }
  // The clipboard as wl-paste reads it.
  std::string outside() {
    const auto env = sway_.client_env(dir_);
    auto types = test::run_process({"/usr/bin/wl-paste", "--list-types"}, env);
    if (types.status != 0) return "(nothing)";
    if (types.out.find("image/png") != std::string::npos)
      return "picture:" + test::run_process({"/usr/bin/wl-paste", "--type", "image/png"}, env).out;
    auto t = test::run_process({"/usr/bin/wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"}, env);
    return t.status == 0 ? "text:" + t.out : "unreadable: " + types.out;
  }
  static std::string expected(const Earlier& e) {
    if (e.text) return "text:" + *e.text;
    if (e.picture) return "picture:" + std::string(kPicture.begin(), kPicture.end());
    return "(nothing)";
  }
  // `poll`: how long the copied text is waited for (the app's own second unless a test asks more).
  SelectionCapturePorts ports(std::optional<Clock::duration> poll = std::nullopt) {
    auto p = read::testing::desktop_capture_ports(desktop_, main_, keys_);
    if (poll) p.limits.poll = *poll;
    return p;
  }

  test::Sway sway_;
  std::unique_ptr<test::WaylandFilter> filter_;
  fs::path dir_;
  std::unique_ptr<test::TextWindow> window_;
  std::shared_ptr<pd::KeySynthesizerState> keys_ = std::make_shared<pd::KeySynthesizerState>();
  std::shared_ptr<pd::Desktop> desktop_, other_;
  read::testing::MainLoop main_;
};

// The selection is what the capture gives, and whatever the clipboard held before is back.
TEST_P(WaylandCapture, TheSelectionIsCopiedAndTheUsersClipboardComesBack) {
  open_window(kSelected);
  for (const auto& e : kEarlierKinds) {
    SCOPED_TRACE(e.what);
    give_clipboard(e);
    // Under a full test run the compositor and the text window can take longer than the app's
    // second to answer the chord; what is checked here is what arrives, not how fast.
    auto got = capture_selection(ports(std::chrono::seconds(10)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>(kSelected));
    // The compositor hands the restored clipboard on after the capture returns.
    EXPECT_TRUE(test::wait_until([&] { return outside() == expected(e); }, 50)) << "wl-paste sees " << outside();
  }
}

// Nothing selected: the chord copies nothing, and the capture gives nothing, not the text the
// clipboard held before; that text is back on the clipboard.
TEST_P(WaylandCapture, NothingSelectedGivesNothingAndNotTheOldClipboard) {
  open_window(std::nullopt);
  for (const auto& e : kEarlierKinds) {
    SCOPED_TRACE(e.what);
    give_clipboard(e);
    auto got = capture_selection(ports());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::nullopt);
    // The compositor hands the restored clipboard on after the capture returns.
    EXPECT_TRUE(test::wait_until([&] { return outside() == expected(e); }, 50)) << "wl-paste sees " << outside();
  }
}

INSTANTIATE_TEST_SUITE_P(Clipboard, WaylandCapture, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DataControl" : "WlClipboard"; });

}  // namespace
}  // namespace bf::read
