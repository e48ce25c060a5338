// The served clipboard paste: when the settling ends and how, what the clipboard holds after
// it (the user's earlier content, the transcript, or the user's newer copy), the submit key
// after a read, the missed-paste notice, and a second paste over a settling one.
#include <gtest/gtest.h>

#include "dictation/delivery/delivery_rig.hpp"
#include "dictation/delivery/paste_reliable.hpp"

namespace bf::dictation {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using settings::PasteMethod;

TEST(SettleDecision, Table) {
  const Clock::time_point t0{std::chrono::seconds(100)};
  auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  struct Case {
    std::string name;
    PasteTransactionView tx;
    std::chrono::milliseconds now;
    SettleOutcome want;
  } cases[] = {
      {"lost ownership wins", {{at(10ms)}, t0, at(5ms), false, true}, 20ms, SettleOutcome::ownership_lost},
      {"reads still coming", {{at(10ms), at(60ms)}, t0, at(5ms)}, 259ms, SettleOutcome::keep_polling},
      {"quiet 200 ms after the last read", {{at(10ms), at(60ms)}, t0, at(5ms)}, 260ms, SettleOutcome::reads_quiet},
      {"a read before the chord does not count", {{at(1ms)}, t0, at(5ms)}, 1504ms, SettleOutcome::keep_polling},
      {"no read 1.5 s after the chord", {{at(1ms)}, t0, at(5ms)}, 1505ms, SettleOutcome::no_read},
      {"failed chord, 499 ms", {{}, t0, at(5ms), true}, 499ms, SettleOutcome::keep_polling},
      {"failed chord, 500 ms", {{}, t0, at(5ms), true}, 500ms, SettleOutcome::chord_failed},
      {"no chord yet, 8 s is the limit", {{}, t0, std::nullopt}, 7999ms, SettleOutcome::keep_polling},
      {"no chord yet, at 8 s", {{}, t0, std::nullopt}, 8000ms, SettleOutcome::timeout},
      {"endless reads end at the limit", {{at(7990ms)}, t0, at(5ms)}, 8000ms, SettleOutcome::timeout},
  };
  for (const auto& c : cases) EXPECT_EQ(settle_decision(c.tx, at(c.now)), c.want) << c.name;
  EXPECT_TRUE(settle_missed(SettleOutcome::no_read));
  EXPECT_TRUE(settle_missed(SettleOutcome::chord_failed));
  EXPECT_FALSE(settle_missed(SettleOutcome::timeout));
}

struct Outcome {
  std::string log;
  std::optional<std::string> clipboard;
  pd::VirtualDesktop::ClipKind kind;
  int submits;
  int notices;
};

TEST(ReliablePaste, SettlesByWhatTheTargetDid) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> while_settling;
    bool keep;
    Outcome want;
  } cases[] = {
      {"three reads, then quiet: the earlier clipboard comes back, submit once before",
       [](Rig& r) { r.desktop->update_app(r.editor, [](auto& a) { a.reads_per_paste = 3; }); }, {}, false,
       {"[reliable-paste] settling: reads went quiet", "earlier", pd::VirtualDesktop::ClipKind::text, 1, 0}},
      {"kept on the clipboard as plain text", [](Rig&) {}, {}, true,
       {"[reliable-paste] left transcript on clipboard as plain text", "dictated", pd::VirtualDesktop::ClipKind::text,
        1, 0}},
      {"a target that never reads: missed, left there, no submit",
       [](Rig& r) { r.desktop->update_app(r.editor, [](auto& a) { a.reads_per_paste = 0; }); }, {}, false,
       {"[reliable-paste] settling: no read after the chord, the paste missed", "dictated",
        pd::VirtualDesktop::ClipKind::text, 0, 1}},
      {"a failed chord: missed", [](Rig& r) { r.desktop->fail_key(pd::Key::v, true, "x"); }, {}, false,
       {"[reliable-paste] settling: chord injection failed, the paste missed", "dictated",
        pd::VirtualDesktop::ClipKind::text, 0, 1}},
      {"the user copies meanwhile: their copy stays", [](Rig&) {},
       [](Rig& r) { r.desktop->user_copies("the user's newer copy"); }, false,
       {"[reliable-paste] clipboard changed externally; leaving it untouched", "the user's newer copy",
        pd::VirtualDesktop::ClipKind::text, 1, 0}},
      {"marker requests are answered, not counted",
       [](Rig& r) {
         r.desktop->update_app(r.editor, [](auto& a) {
           a.reads_markers = true;
           a.reads_per_paste = 1;
         });
       },
       {}, false, {"[reliable-paste] restored previous clipboard", "earlier", pd::VirtualDesktop::ClipKind::text, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set([&](auto& s) {
      s.paste_method = PasteMethod::ctrl_v;
      s.auto_submit = true;
      s.clipboard_handling =
          c.keep ? settings::ClipboardHandling::copy_to_clipboard : settings::ClipboardHandling::dont_modify;
    });
    ASSERT_TRUE(rig.desktop->write_clipboard_text("earlier"));
    c.setup(rig);
    log::ScopedCapture logs;
    ASSERT_TRUE(rig.delivery->paste_text("dictated", true));
    EXPECT_EQ(rig.desktop->clipboard_kind(), pd::VirtualDesktop::ClipKind::served);
    if (c.while_settling) c.while_settling(rig);
    rig.settle();
    EXPECT_TRUE(logs.contains(c.want.log));
    EXPECT_EQ(rig.desktop->clipboard_text(), c.want.clipboard);
    EXPECT_EQ(rig.desktop->clipboard_kind(), c.want.kind);
    EXPECT_EQ(rig.desktop->app(rig.editor).submits, c.want.submits);
    EXPECT_EQ(rig.notices, c.want.notices);
    // The submit key comes after the target's reads and before the clipboard is given back.
    if (c.want.submits) {
      auto j = rig.desktop->journal();
      auto last_read = std::find_if(j.rbegin(), j.rend(), [](const Entry& e) { return e.kind == K::clipboard_read; });
      auto submit = std::find_if(j.rbegin(), j.rend(), [](const Entry& e) { return e.kind == K::submit; });
      EXPECT_LT(submit - j.rbegin(), last_read - j.rbegin());
    }
    if (c.name.starts_with("marker")) {
      auto j = rig.desktop->journal();
      EXPECT_EQ(std::count(j.begin(), j.end(), Entry{K::clipboard_read, "marker"}), 1);
    }
  }
}

TEST(ReliablePaste, ASecondPasteFinishesTheFirstBeforeSavingTheClipboard) {
  Rig rig;
  rig.set([](auto& s) { s.paste_method = PasteMethod::ctrl_v; });
  ASSERT_TRUE(rig.desktop->write_clipboard_text("the user's"));
  ASSERT_TRUE(rig.delivery->paste_text("first", true));
  ASSERT_TRUE(rig.delivery->paste_text("second", true));
  EXPECT_EQ(rig.field(rig.editor), "firstsecond");
  rig.settle();
  EXPECT_EQ(rig.desktop->clipboard_text(), "the user's");
  EXPECT_EQ(rig.notices, 0) << "the first one is not counted as missed";
}

TEST(ReliablePaste, RestoresImagesAndClearsAnEmptyClipboard) {
  for (bool image : {true, false}) {
    Rig rig;
    rig.set([](auto& s) { s.paste_method = PasteMethod::shift_insert; });
    if (image) {
      ASSERT_TRUE(rig.desktop->write_clipboard_image({"image/png", {9, 8, 7}}));
    }
    ASSERT_TRUE(rig.delivery->paste_text("text", true));
    rig.settle();
    EXPECT_EQ(rig.field(rig.editor), "text");
    EXPECT_EQ(rig.desktop->clipboard_kind(),
              image ? pd::VirtualDesktop::ClipKind::image : pd::VirtualDesktop::ClipKind::empty);
  }
}

TEST(ReliablePaste, FallsBackToTheTimedPasteWhenTheChangeCountDoesNotMove) {
  Rig rig;
  rig.set([](auto& s) {
    s.paste_method = PasteMethod::ctrl_v;
    s.paste_delay_ms = 20;
    s.paste_delay_after_ms = 70;
  });
  ASSERT_TRUE(rig.desktop->write_clipboard_text("earlier"));
  rig.desktop->ignore_served_text(true);
  log::ScopedCapture logs;
  ASSERT_TRUE(rig.delivery->paste_text("fallback", true));
  EXPECT_FALSE(rig.delivery->paste_settling());
  EXPECT_TRUE(logs.contains("Reliable paste unavailable (the clipboard did not take the served text (its change "
                            "count did not move)); falling back to legacy paste"));
  EXPECT_EQ(rig.desktop->journal(), (std::vector<Entry>{{K::key_down, "control"},
                                                        {K::key_down, "v"},
                                                        {K::clipboard_read, "text"},
                                                        {K::pasted, "fallback"},
                                                        {K::key_up, "v"},
                                                        {K::key_up, "control"}}));
  EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{20ms, 100ms, 70ms}));
  EXPECT_EQ(rig.desktop->clipboard_text(), "earlier");
  EXPECT_EQ(rig.delivery->last_transcript(), "fallback");
}

}  // namespace
}  // namespace bf::dictation
