// Delivery on a real X server (Xvfb) into a GTK text view: the served paste and the typing
// land in the widget exactly, the user's earlier clipboard is there afterwards, typing needs
// the text view to be seen through AT-SPI, and the frontmost application is named by its
// window's class.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "dictation/delivery/paste.hpp"
#include "dictation/delivery/text_focus.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/desktop/atspi_focus.hpp"
#include "platform/desktop/x11_desktop.hpp"
#include "settings/app_settings.hpp"

extern char** environ;

namespace bf::dictation {
namespace {

namespace pd = platform::desktop;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The GTK window, started with the test's display and bus; "ready" on its output means its
// text view has the focus.
class TextWindow {
 public:
  TextWindow(const std::string& display, const std::string& bus, const fs::path& out, const std::string& clip) {
    int o[2];
    if (pipe2(o, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus, "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=0", "GTK_A11Y=atspi", "HOME=" + out.parent_path().string()};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    std::string exe = std::string(BF_BINARY_DIR) + "/bin/gtk_text_window";
    std::vector<std::string> argv = {exe, out.string(), clip};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    out_ = o[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~TextWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int ws = 0;
      waitpid(pid_, &ws, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool ready() {
    char buf[256];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) said_.append(buf, std::size_t(n));
    return said_.find("ready") != std::string::npos;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

class X11Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    char tmpl[] = "/tmp/bf-x11-delivery-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    out_ = dir_ / "view.txt";
    window_ = std::make_unique<TextWindow>(display_.display(), bus_.address(), out_, "the user's earlier clipboard");
    ASSERT_TRUE(test::wait_until([&] { return window_->ready(); })) << "the text window never took the focus";
    auto d = pd::open_x11_desktop(display_.display(), pd::make_atspi_focus_source());
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
    state_->manage<pd::Desktop>(desktop_);
    ASSERT_TRUE(pd::initialize_enigo(*state_));
    settings_.append_trailing_space = false;
    DeliveryDeps deps;
    deps.desktop = desktop_;
    deps.state = state_;
    deps.settings = [this] { return settings_; };
    deps.post_to_main = [this](std::function<void()> f) -> Result<void> {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(f));
      return {};
    };
    delivery_ = std::make_unique<TextDelivery>(deps);
  }
  void TearDown() override {
    delivery_.reset();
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
    }, 400, std::chrono::milliseconds(25)));
  }
  // The clipboard as another client sees it.
  std::optional<std::string> clipboard_seen_from_outside() {
    auto other = pd::open_x11_desktop(display_.display(), nullptr);
    if (!other) return std::nullopt;
    auto t = (*other)->read_clipboard_text();
    return t ? *t : std::nullopt;
  }

  test::Xvfb display_;
  test::DbusSession bus_;
  fs::path dir_, out_;
  std::unique_ptr<TextWindow> window_;
  std::shared_ptr<pd::Desktop> desktop_;
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  settings::AppSettings settings_ = settings::get_default_settings();
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<TextDelivery> delivery_;
};

TEST_F(X11Delivery, PasteAndTypingLandExactlyAndTheClipboardComesBack) {
  auto id = frontmost_app_identity(*desktop_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key, "bundle:Bf-text-window");
  EXPECT_EQ(id->pid, window_->pid());
  ASSERT_TRUE(test::wait_until([&] { return text_focus::focused_element_is_text(*desktop_); }, 100))
      << "the text view is not seen through AT-SPI";

  const std::string pasted = "Pasted: café crème, \xF0\x9F\x91\x8D done.\nSecond line";
  settings_.paste_method = settings::PasteMethod::ctrl_v;
  log::ScopedCapture logs;
  delivery_->arm_focus();
  ASSERT_TRUE(delivery_->paste_text(pasted, true));
  settle();
  EXPECT_TRUE(logs.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_TRUE(logs.contains("[reliable-paste] restored previous clipboard"));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == pasted; }, 100)) << slurp(out_);
  EXPECT_EQ(clipboard_seen_from_outside(), "the user's earlier clipboard");
  EXPECT_TRUE(logs.contains("focus: pasted into the window the dictation started in"));

  const std::string typed = " Typed: naïve Ünïcödé ✓ €5 ok";
  settings_.paste_method = settings::PasteMethod::direct;
  ASSERT_TRUE(delivery_->paste_text(typed, true));
  EXPECT_TRUE(logs.contains("Using paste method: Direct"));
  ASSERT_TRUE(test::wait_until([&] { return slurp(out_) == pasted + typed; }, 100)) << slurp(out_);
  EXPECT_EQ(clipboard_seen_from_outside(), "the user's earlier clipboard");
}

}  // namespace
}  // namespace bf::dictation
