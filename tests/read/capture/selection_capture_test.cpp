// Selection capture on the virtual desktop: the text the frontmost application copies comes
// back, and whatever happens the user's clipboard ends as it started.
#include "read/capture/selection_capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "fixtures/capture_host.hpp"
#include "platform/desktop/virtual_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using bf::read::capture_selection;
using bf::read::SelectionCapturePorts;
namespace desktop = bf::platform::desktop;
using VD = desktop::VirtualDesktop;

// A main thread the test steers: by default a posted task runs at once; `refuse` makes posts
// fail, `drop` destroys tasks unrun, and `stall` queues them (in order) until release().
class FakeMain {
 public:
  enum class Mode { run, refuse, drop, stall };
  bf::Result<void> post(std::function<void()> task) {
    Mode m;
    {
      std::lock_guard g(mu_);
      ++posts_;
      m = posts_ == switch_at_ ? next_ : mode_;
      if (posts_ == switch_at_) mode_ = next_;
      if (m == Mode::stall || (!queue_.empty() && m == Mode::run)) {
        queue_.push_back(std::move(task));
        return {};
      }
    }
    if (m == Mode::refuse) return bf::fail("the main loop has ended");
    if (m == Mode::run) task();
    return {};
  }
  // From the `n`th post on (1-based), posts behave as `m`.
  void from_post(int n, Mode m) {
    std::lock_guard g(mu_);
    switch_at_ = n;
    next_ = m;
  }
  void release() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard g(mu_);
      q.swap(queue_);
      mode_ = Mode::run;
    }
    for (auto& t : q) t();
  }
  int posts() const {
    std::lock_guard g(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  Mode mode_ = Mode::run, next_ = Mode::run;
  int switch_at_ = 0, posts_ = 0;
  std::deque<std::function<void()>> queue_;
};

struct Rig {
  std::shared_ptr<VD> desk = std::make_shared<VD>();
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  std::shared_ptr<FakeMain> main = std::make_shared<FakeMain>();
  std::shared_ptr<desktop::KeySynthesizerState> synth = std::make_shared<desktop::KeySynthesizerState>();
  bool with_synth = true;
  std::size_t app = 0;

  Rig() {
    synth->keyboard = std::move(*desk->create_keyboard());
    VD::App a;
    a.field = "The quick brown fox";
    app = desk->add_app(a);
    desk->set_frontmost(app);
  }
  void select(std::int64_t at, std::int64_t len) {
    desk->update_app(app, [&](VD::App& a) { a.selection = desktop::TextRange{at, len}; });
  }
  SelectionCapturePorts ports() {
    SelectionCapturePorts p;
    p.desktop = desk;
    p.clock = clock;
    auto m = main;
    auto host = std::make_shared<bf::read::testing::FakeCaptureHost>();
    host->post = [m](std::function<void()> t) { return m->post(std::move(t)); };
    host->keys = with_synth ? synth : nullptr;
    p.host = host;
    return p;
  }
  // Runs a capture on its own thread, moving the manual clock along whenever it waits.
  std::expected<std::optional<std::string>, std::string> run(SelectionCapturePorts p) {
    auto f = std::async(std::launch::async, [p] { return capture_selection(p); });
    while (f.wait_for(0ms) != std::future_status::ready) clock->advance_when_waiting(10ms, 1, 50ms);
    return f.get();
  }
  std::expected<std::optional<std::string>, std::string> run() { return run(ports()); }
};

const desktop::ClipboardImage kImage{"image/png", {0x89, 'P', 'N', 'G'}};

enum class Before { text, empty, image };

void put(Rig& r, Before b) {
  if (b == Before::text) {
    ASSERT_TRUE(r.desk->write_clipboard_text("user's clipboard"));
  } else if (b == Before::image) {
    ASSERT_TRUE(r.desk->write_clipboard_image(kImage));
  }
}

void expect_as_before(Rig& r, Before b) {
  switch (b) {
    case Before::text:
      EXPECT_EQ(r.desk->clipboard_kind(), VD::ClipKind::text);
      EXPECT_EQ(r.desk->clipboard_text(), "user's clipboard");
      break;
    case Before::empty: EXPECT_EQ(r.desk->clipboard_kind(), VD::ClipKind::empty); break;
    case Before::image: {
      EXPECT_EQ(r.desk->clipboard_kind(), VD::ClipKind::image);
      auto img = r.desk->read_clipboard_image();
      ASSERT_TRUE(img && *img);
      EXPECT_EQ(**img, kImage);
      break;
    }
  }
}

TEST(SelectionCapture, CopiesTheSelectionAndPutsTheClipboardBackWhateverItHeld) {
  struct Case {
    Before before;
    std::optional<std::pair<int, int>> selection;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Before::text, std::pair{4, 5}, "quick"},
      {Before::empty, std::pair{4, 5}, "quick"},
      {Before::image, std::pair{4, 5}, "quick"},
      {Before::text, std::nullopt, std::nullopt},
      {Before::empty, std::nullopt, std::nullopt},
      {Before::image, std::nullopt, std::nullopt},
      // White space is handed over as it is; the caller decides it is nothing.
      {Before::text, std::pair{3, 1}, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << int(c.before) << ", selection " << c.selection.has_value());
    Rig r;
    put(r, c.before);
    if (c.selection) r.select(c.selection->first, c.selection->second);
    auto got = r.run();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
    expect_as_before(r, c.before);
  }
}

TEST(SelectionCapture, TheSameTextAsTheClipboardStillCountsOnceTheApplicationCopiedIt) {
  Rig r;
  ASSERT_TRUE(r.desk->write_clipboard_text("quick"));
  r.select(4, 5);
  auto got = r.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "quick");
  EXPECT_EQ(r.desk->clipboard_text(), "quick");
}

// The first chord reaches no window (a clipboard tool still held the focus): it is sent once
// more, and the selection still comes back with the user's clipboard as it was.
TEST(SelectionCapture, AChordThatReachedNoWindowIsSentOnceMore) {
  Rig r;
  put(r, Before::text);
  r.select(4, 5);
  auto p = r.ports();
  auto host = std::make_shared<bf::read::testing::FakeCaptureHost>();
  int posts = 0;
  host->post = [&](std::function<void()> t) {
    ++posts;  // save, clear, chord, chord again, restore
    if (posts == 3) r.desk->set_frontmost(std::nullopt);
    if (posts == 4) r.desk->set_frontmost(r.app);
    return r.main->post(std::move(t));
  };
  host->keys = r.synth;
  p.host = host;
  auto got = r.run(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "quick");
  EXPECT_EQ(posts, 5);
  expect_as_before(r, Before::text);
}

TEST(SelectionCapture, AChordThatCannotBeSentFailsAndTheClipboardComesBack) {
  struct Case {
    bool synth;
    std::optional<desktop::Key> failing;
    std::string error;
  };
  const Case cases[] = {
      {false, std::nullopt, "the keystroke synthesiser's state is not initialised"},
      {true, desktop::Key::control, "no key of this keyboard types control"},
      {true, desktop::Key::insert, "no key of this keyboard types insert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Rig r;
    r.with_synth = c.synth;
    if (c.failing) r.desk->fail_key(*c.failing, true, "no key of this keyboard types " + std::string(desktop::key_name(*c.failing)));
    put(r, Before::text);
    r.select(4, 5);
    auto got = r.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    expect_as_before(r, Before::text);
    // A Control press that went out is always let go again.
    int held = 0;
    for (const auto& e : r.desk->journal())
      if (e.detail == "control") held += e.kind == VD::Entry::Kind::key_down ? 1 : -1;
    EXPECT_LE(held, 0);
  }
}

TEST(SelectionCapture, ThePrimarySelectionIsReadWithoutTouchingTheClipboard) {
  Rig r;
  put(r, Before::text);
  r.select(4, 5);
  r.desk->set_primary("brown fox");
  const auto count = r.desk->clipboard_change_count();
  r.desk->clear_journal();
  auto got = r.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "brown fox");
  EXPECT_EQ(r.desk->clipboard_change_count(), count);
  EXPECT_TRUE(r.desk->journal().empty());
  EXPECT_EQ(r.main->posts(), 0);
  // An empty primary selection falls back to copying.
  r.desk->set_primary(std::string());
  got = r.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "quick");
  expect_as_before(r, Before::text);
}

TEST(SelectionCapture, AMainThreadThatFailsOrStallsNeverCostsTheUserTheirClipboard) {
  using Mode = FakeMain::Mode;
  struct Case {
    int post;  // 1 save, 2 clear, 3 chord, 4 restore
    Mode mode;
    std::optional<std::string> error;  // none: the capture succeeds
  };
  const std::string lost = "the clipboard could not be restored: the pasteboard did not answer in time";
  const Case cases[] = {
      {1, Mode::refuse, "main thread: the main loop has ended"},
      {1, Mode::drop, "the pasteboard did not answer in time"},
      {1, Mode::stall, "the pasteboard did not answer in time"},
      // Once the clipboard was emptied, it goes back even when the main thread fails: a
      // stalled main thread runs the restore after the late steps; one that has ended takes
      // no more tasks, and the clipboard is put back from the capturing thread.
      {2, Mode::stall, lost},
      {2, Mode::drop, lost},
      {2, Mode::refuse, "main thread: the main loop has ended"},
      {3, Mode::stall, lost},
      {3, Mode::refuse, "main thread: the main loop has ended"},
      {4, Mode::stall, lost},
      {4, Mode::refuse, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "post " << c.post << " mode " << int(c.mode));
    Rig r;
    put(r, Before::text);
    r.select(4, 5);
    r.main->from_post(c.post, c.mode);
    auto got = r.run();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "quick");
    }
    r.main->release();
    // A dropped restore is the one loss nothing can mend; it is reported above.
    if (c.mode != Mode::drop || c.post == 1) expect_as_before(r, Before::text);
  }
}

TEST(SelectionCapture, ARestoreThatFailsIsReportedNotSuccess) {
  Rig r;
  put(r, Before::text);
  r.select(4, 5);
  r.desk->fail_clipboard_writes("the clipboard is locked");
  auto got = r.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the clipboard could not be restored: the clipboard is locked");
}

TEST(SelectionCapture, ACaptureHoldsTheProcessWideLockFromSaveToRestore) {
  // Checked from another thread at the save and at the chord: a second capture (another
  // shortcut press, the fix box) waits instead of saving this one's emptied clipboard.
  Rig r;
  put(r, Before::text);
  r.select(4, 5);
  auto free_elsewhere = [] {
    return std::async(std::launch::async, [] {
             auto& mu = bf::read::selection_capture_mutex();
             if (!mu.try_lock()) return false;
             mu.unlock();
             return true;
           }).get();
  };
  std::vector<bool> seen;
  auto m = r.main;
  auto p = r.ports();
  std::static_pointer_cast<bf::read::testing::FakeCaptureHost>(p.host)->post = [m, &seen, &free_elsewhere](std::function<void()> t) {
    seen.push_back(free_elsewhere());
    return m->post(std::move(t));
  };
  auto got = r.run(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(free_elsewhere());
}

TEST(SelectionCapture, OnTheMainThreadTheStepsRunInline) {
  Rig r;
  put(r, Before::empty);
  r.select(10, 5);
  auto p = r.ports();
  std::static_pointer_cast<bf::read::testing::FakeCaptureHost>(p.host)->main_thread = true;
  auto got = r.run(p);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "brown");
  EXPECT_EQ(r.main->posts(), 0);
  expect_as_before(r, Before::empty);
  // A capture running elsewhere waits for main-thread steps: the main thread does not queue
  // behind it.
  std::promise<void> held, done;
  std::thread other([&] {
    std::lock_guard g(bf::read::selection_capture_mutex());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  got = capture_selection(p);
  done.set_value();
  other.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "another selection capture is running");
}

}  // namespace
