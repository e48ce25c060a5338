// Selection capture on a real X server (Xvfb) from a GTK text view whose text is selected:
// the primary selection is read with the clipboard left alone, the copy chord road works
// against the real widget and puts the user's clipboard back, and the captured text is read
// aloud through the natural fixture voice.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "fixtures/capture_host.hpp"
#include "fixtures/dbus_session.hpp"
#include "fixtures/gtk_text_window.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/audio/virtual_host.hpp"
#include "platform/desktop/x11_desktop.hpp"
#include "read/capture/selection_capture.hpp"
#include "read/engine/device_player.hpp"
#include "read/engine/kokoro_voice.hpp"
#include "read/engine/read_engine.hpp"
#include "read/engine/text_prep.hpp"

namespace bf::read {
namespace {

namespace pd = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSelected = "The quick brown fox jumps over the lazy dog.";
const std::string kEarlier = "the user's earlier clipboard";

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    char tmpl[] = "/tmp/bf-read-capture-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    window_ = std::make_unique<test::TextWindow>(xvfb_.display(), bus_.address(), dir_ / "view.txt", kEarlier, kSelected);
    ASSERT_TRUE(test::wait_until([&] { return window_->ready(); })) << "the text window never took the focus";
    auto d = pd::open_x11_desktop(xvfb_.display(), nullptr);
    ASSERT_TRUE(d) << d.error().full();
    desktop_ = *d;
    ASSERT_TRUE(pd::initialize_enigo(*keys_, desktop_.get()));
    // The window sets its clipboard and selection as it starts; wait until both are there.
    ASSERT_TRUE(test::wait_until([&] {
      auto c = desktop_->read_clipboard_text();
      auto p = desktop_->read_primary_text();
      return c && *c == kEarlier && p && *p == kSelected;
    }));
  }
  void TearDown() override {
    desktop_.reset();
    window_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string clipboard() {
    auto c = desktop_->read_clipboard_text();
    if (!c) return "error: " + c.error().full();
    return c->value_or("(nothing)");
  }
  SelectionCapturePorts ports() { return read::testing::desktop_capture_ports(desktop_, main_, keys_); }

  test::Xvfb xvfb_;
  test::DbusSession bus_;
  fs::path dir_;
  std::unique_ptr<test::TextWindow> window_;
  std::shared_ptr<pd::KeySynthesizerState> keys_ = std::make_shared<pd::KeySynthesizerState>();
  std::shared_ptr<pd::Desktop> desktop_;
  read::testing::MainLoop main_;
};

TEST_F(X11Capture, TheSelectionIsReadAloudAndTheClipboardIsUntouched) {
  const auto count = desktop_->clipboard_change_count();
  auto got = capture_selection(ports());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(*got, kSelected);
  EXPECT_EQ(desktop_->clipboard_change_count(), count);
  EXPECT_EQ(clipboard(), kEarlier);

  // Read aloud: what the output device plays is what the voice renders for that text.
  const fs::path fx = fs::path(BF_BINARY_DIR) / "fixtures/read";
  auto voice = load_kokoro_voice("natural:af_heart", "af_heart", fx / "natural-1.onnx", fx / "natural-voices-1.bin");
  ASSERT_TRUE(voice) << voice.error().text();
  const auto sentences = split_sentences(prepare_text(**got));
  ASSERT_EQ(sentences.size(), 1u);
  auto rendered = (*voice)->synthesize(sentences[0], 1.0f);
  ASSERT_TRUE(rendered) << rendered.error().text();
  std::size_t expected = 0;
  for (float x : *rendered->samples) expected += x != 0.0f;
  ASSERT_GT(expected, 1000u);
  auto host = std::make_shared<platform::audio::VirtualAudioHost>();
  auto dev = host->add_output("Speakers", {1, 24000, std::nullopt, platform::audio::SampleFormat::F32});
  host->set_default_output(host->id_of(*dev));
  auto clock = std::make_shared<ManualClock>();
  auto engine = ReadEngine::create(std::make_unique<DevicePlayer>(host, std::make_shared<OutputDeviceHolder>()),
                                   ReadEngineOptions{clock, {}});
  engine->set_voice(std::move(*voice));
  engine->speak_sentences(sentences);
  for (int step = 0; step < 4000; ++step) {
    dev->pump(2400);
    auto s = engine->status();
    if (!s.playing && !s.synthesizing) break;
    clock->advance_when_waiting(100ms, 1, 200ms);
  }
  auto s = engine->status();
  EXPECT_FALSE(s.playing);
  EXPECT_FALSE(s.error) << s.error->second;
  std::size_t played = 0;
  for (float x : dev->recorded()) played += x != 0.0f;
  EXPECT_NEAR(static_cast<double>(played), static_cast<double>(expected), 2.0);
  clear_kokoro_cache();
}

TEST_F(X11Capture, TheCopyChordCopiesFromTheRealWidgetAndPutsTheClipboardBack) {
  auto p = ports();
  p.primary_first = false;
  auto got = capture_selection(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::optional<std::string>(kSelected));
  EXPECT_EQ(clipboard(), kEarlier);
}

}  // namespace
}  // namespace bf::read
