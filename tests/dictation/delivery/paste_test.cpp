// The delivery methods on the virtual desktop: the keystrokes, typed text and clipboard reads
// each method leaves in the journal, what lands in the focused field, what the clipboard
// holds afterwards, the focus verdict, the submit key, paste again and the user's script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "dictation/delivery/delivery_rig.hpp"

namespace bf::dictation {
namespace {

using namespace testing;
using settings::PasteMethod;

std::vector<Entry> chord_journal(PasteMethod m, const std::string& text) {
  std::vector<Entry> read = {{K::clipboard_read, "text"}, {K::pasted, text}};
  auto with = [&](std::vector<Entry> before, std::vector<Entry> after) {
    before.insert(before.end(), read.begin(), read.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  switch (m) {
    case PasteMethod::shift_insert:
      return with({{K::key_down, "shift"}, {K::key_down, "insert"}}, {{K::key_up, "insert"}, {K::key_up, "shift"}});
    case PasteMethod::ctrl_shift_v:
      return with({{K::key_down, "control"}, {K::key_down, "shift"}, {K::key_down, "v"}},
                  {{K::key_up, "v"}, {K::key_up, "shift"}, {K::key_up, "control"}});
    default:
      return with({{K::key_down, "control"}, {K::key_down, "v"}}, {{K::key_up, "v"}, {K::key_up, "control"}});
  }
}

TEST(PasteText, EachMethodLeavesItsJournalAndTheTextLandsExactly) {
  const std::string long_text = [] {
    std::string s;
    while (s.size() < 2000) s += "Word number " + std::to_string(s.size()) + ", and some more. ";
    return s.substr(0, 2000);
  }();
  const std::vector<std::string> texts = {"Hello world.", "Café crème, déjà vu — naïve façade.",
                                          "Done \xF0\x9F\x91\x8D see you \xF0\x9F\x8E\x89", "line one\nline two\n",
                                          long_text};
  const PasteMethod methods[] = {PasteMethod::ctrl_v, PasteMethod::shift_insert, PasteMethod::ctrl_shift_v,
                                 PasteMethod::direct, PasteMethod::direct_and_clipboard, PasteMethod::none};
  for (auto m : methods) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(paste_method_debug_name(m)) + " / " + text.substr(0, 20));
      Rig rig;
      rig.set([&](auto& s) { s.paste_method = m; });
      ASSERT_TRUE(rig.desktop->write_clipboard_text("the user's own clipboard"));
      ASSERT_TRUE(rig.delivery->paste_text(text, true));
      rig.settle();

      const bool typed = (m == PasteMethod::direct || m == PasteMethod::direct_and_clipboard) &&
                         text != long_text;
      std::vector<Entry> want;
      if (m == PasteMethod::none) want = {};
      else if (typed) want = {{K::typed, text}};
      else want = chord_journal(m, text);
      EXPECT_EQ(rig.desktop->journal(), want);
      EXPECT_EQ(rig.field(rig.editor), m == PasteMethod::none ? "" : text);
      const bool keep = m == PasteMethod::direct_and_clipboard;
      EXPECT_EQ(rig.desktop->clipboard_text(), keep ? text : "the user's own clipboard");
      EXPECT_EQ(rig.delivery->last_transcript(), text);
      EXPECT_EQ(rig.notices, 0);
    }
  }
}

TEST(PasteText, TypingLimitAndTextFocusDecideBetweenTypingAndPasting) {
  struct Case {
    std::string name;
    std::size_t chars;
    bool trailing_space;
    std::optional<std::string> role;  // none: the role cannot be read
    bool accessible;
    bool typed;
  } cases[] = {
      {"80 characters in a text view", 80, false, "text", true, true},
      {"81 characters", 81, false, "text", true, false},
      {"80 plus the trailing space", 80, true, "text", true, false},
      {"a single-line entry", 10, false, "entry", true, true},
      {"an editable combo box", 10, false, "combo box", true, true},
      {"a terminal", 10, false, "terminal", true, false},
      {"a web document", 10, false, "document web", true, false},
      {"a role that cannot be read", 10, false, std::nullopt, true, false},
      {"no accessible element", 10, false, "text", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set([&](auto& s) {
      s.paste_method = PasteMethod::direct;
      s.append_trailing_space = c.trailing_space;
    });
    rig.desktop->update_app(rig.editor, [&](auto& a) {
      a.role = c.role;
      a.accessible = c.accessible;
    });
    std::string text;
    for (std::size_t i = 0; i < c.chars; ++i) text += i % 2 ? "é" : "a";  // characters, not bytes
    ASSERT_TRUE(rig.delivery->paste_text(text, false));
    rig.settle();
    auto j = rig.desktop->journal();
    ASSERT_FALSE(j.empty());
    const std::string delivered = c.trailing_space ? text + " " : text;
    if (c.typed) EXPECT_EQ(j, (std::vector<Entry>{{K::typed, delivered}}));
    else EXPECT_EQ(j, chord_journal(PasteMethod::ctrl_v, delivered));
    EXPECT_EQ(rig.field(rig.editor), delivered);
  }
}

TEST(PasteText, FocusVerdictComparesTheArmedApplicationWithTheOneAtPasteTime) {
  struct Case {
    std::string name;
    bool arm;
    std::function<void(Rig&)> before_paste;
    std::optional<bool> recorded;  // none: no verdict
    std::string log_part;
  } cases[] = {
      {"same application", true, [](Rig&) {}, false, "focus: pasted into the window the dictation started in"},
      {"the window changed", true, [](Rig& r) { r.desktop->set_frontmost(r.other); }, true,
       "focus: the window changed under the dictation - started in Text Editor [bundle:org.gnome.TextEditor], "
       "pasted into Firefox [bundle:firefox]. Ctrl+Alt+V puts the transcript back."},
      {"the user's own repaste shortcut is named", true,
       [](Rig& r) {
         r.desktop->set_frontmost(r.other);
         r.set([](auto& s) { s.bindings["repaste_last"].current_binding = "super+shift+p"; });
       },
       true, "pasted into Firefox [bundle:firefox]. Super+Shift+P puts the transcript back."},
      {"nothing armed", false, [](Rig&) {}, std::nullopt, "focus: no verdict for this paste"},
      {"no frontmost application at paste time", true, [](Rig& r) { r.desktop->set_frontmost(std::nullopt); },
       std::nullopt, "focus: no verdict for this paste"},
      {"this application is frontmost", true,
       [](Rig& r) {
         pd::VirtualDesktop::App self;
         self.identity = {std::string("brook-fen"), "Brook Fen", 999999};
         r.desktop->set_frontmost(r.desktop->add_app(self));
       },
       std::nullopt, "focus: no verdict for this paste"},
      {"applications without an id are told apart by process", true,
       [](Rig& r) {
         pd::VirtualDesktop::App tool;
         tool.identity = {std::nullopt, "", 5555};
         r.desktop->set_frontmost(r.desktop->add_app(tool));
       },
       true, "pasted into pid:5555."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.set([](auto& s) { s.paste_method = PasteMethod::direct; });
    if (c.arm) rig.delivery->arm_focus();
    c.before_paste(rig);
    log::ScopedCapture logs;
    ASSERT_TRUE(rig.delivery->paste_text("hi", true));
    rig.settle();
    if (c.recorded) EXPECT_EQ(rig.verdicts, std::vector<bool>{*c.recorded});
    else EXPECT_TRUE(rig.verdicts.empty());
    EXPECT_TRUE(logs.contains(c.log_part));
    EXPECT_FALSE(rig.delivery->armed_focus()) << "the armed focus is consumed";
  }
  // Without a verdict asked for, the armed focus and the submit flag stay for the dictation.
  Rig rig;
  rig.delivery->arm_focus();
  rig.delivery->set_submit_after_paste(true);
  ASSERT_TRUE(rig.delivery->paste_text("hi", false));
  rig.settle();
  EXPECT_TRUE(rig.delivery->armed_focus());
  EXPECT_TRUE(rig.delivery->submit_after_paste());
  EXPECT_TRUE(rig.verdicts.empty());
}

TEST(PasteText, ArmingTheFocusNamesTheApplicationItFound) {
  Rig rig;
  rig.desktop->set_frontmost(std::nullopt);
  {
    log::ScopedCapture logs;
    rig.delivery->arm_focus();  // nothing in front: nothing armed, nothing said
    EXPECT_FALSE(rig.delivery->armed_focus());
    EXPECT_FALSE(logs.contains("focus: armed on"));
  }
  rig.desktop->set_frontmost(rig.editor);
  log::ScopedCapture logs;
  rig.delivery->arm_focus();
  ASSERT_TRUE(rig.delivery->armed_focus());
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "brook_fen_lib::focus") lines.push_back(r.message);
  EXPECT_EQ(lines, std::vector<std::string>{"focus: armed on 'Text Editor' (bundle:org.gnome.TextEditor)"});
}

TEST(PasteText, SubmitKeyFollowsTheDeliveryOnce) {
  struct Case {
    PasteMethod method;
    settings::AutoSubmitKey key;
    bool auto_submit, flag, verdict_wanted;
    std::vector<Entry> tail;  // the journal after the delivery itself
  } cases[] = {
      {PasteMethod::direct, settings::AutoSubmitKey::enter, true, false, true,
       {{K::key_down, "return"}, {K::submit, ""}, {K::key_up, "return"}}},
      {PasteMethod::direct, settings::AutoSubmitKey::ctrl_enter, false, true, true,
       {{K::key_down, "control"}, {K::key_down, "return"}, {K::submit, ""}, {K::key_up, "return"},
        {K::key_up, "control"}}},
      {PasteMethod::direct, settings::AutoSubmitKey::cmd_enter, true, false, true,
       {{K::key_down, "meta"}, {K::key_down, "return"}, {K::submit, ""}, {K::key_up, "return"}, {K::key_up, "meta"}}},
      // The finish-and-send flag only counts for a dictation's paste.
      {PasteMethod::direct, settings::AutoSubmitKey::enter, false, true, false, {}},
      // Nothing delivered, nothing submitted.
      {PasteMethod::none, settings::AutoSubmitKey::enter, true, true, true, {}},
      // The settling paste presses it after the target's read.
      {PasteMethod::ctrl_v, settings::AutoSubmitKey::enter, true, false, true,
       {{K::key_down, "return"}, {K::submit, ""}, {K::key_up, "return"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(paste_method_debug_name(c.method)) + " " + std::to_string(int(c.key)));
    Rig rig;
    rig.set([&](auto& s) {
      s.paste_method = c.method;
      s.auto_submit = c.auto_submit;
      s.auto_submit_key = c.key;
    });
    rig.delivery->set_submit_after_paste(c.flag);
    ASSERT_TRUE(rig.delivery->paste_text("send this", c.verdict_wanted));
    rig.settle();
    auto j = rig.desktop->journal();
    std::size_t body = c.method == PasteMethod::none ? 0 : c.method == PasteMethod::direct ? 1 : 6;
    ASSERT_GE(j.size(), body);
    EXPECT_EQ(std::vector<Entry>(j.begin() + body, j.end()), c.tail);
    EXPECT_EQ(rig.delivery->submit_after_paste(), c.flag && !c.verdict_wanted) << "a dictation consumes the flag";
  }
}

TEST(PasteText, NoneRemembersAndCopiesWhenAsked) {
  Rig rig;
  rig.set([](auto& s) {
    s.paste_method = PasteMethod::none;
    s.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
    s.append_trailing_space = true;
  });
  ASSERT_TRUE(rig.delivery->paste_text("kept", true));
  EXPECT_TRUE(rig.desktop->journal().empty());
  EXPECT_EQ(rig.desktop->clipboard_text(), "kept ");
  EXPECT_EQ(rig.delivery->last_transcript(), "kept ");

  rig.desktop->fail_clipboard_writes("the clipboard is gone");
  auto r = rig.delivery->paste_text("again", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to write to clipboard: the clipboard is gone");
  EXPECT_EQ(rig.delivery->last_transcript(), "kept ") << "a failed delivery is not remembered";
}

TEST(PasteText, WithoutTheSynthesiserEveryKeyMethodFailsAndTheClipboardComesBack) {
  Rig rig(false);
  ASSERT_TRUE(rig.desktop->write_clipboard_text("mine"));
  for (auto m : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    rig.set([&](auto& s) { s.paste_method = m; });
    log::ScopedCapture logs;
    auto r = rig.delivery->paste_text("text", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "keyboard_not_initialized");
    EXPECT_EQ(rig.desktop->clipboard_text(), "mine");
    if (m == PasteMethod::ctrl_v) {
      EXPECT_TRUE(logs.contains("Reliable paste unavailable ("));
    }
  }
  EXPECT_FALSE(rig.delivery->last_transcript());
  // Once the synthesiser exists, the same rig delivers.
  ASSERT_TRUE(pd::initialize_enigo(*rig.keys, rig.desktop.get()));
  ASSERT_TRUE(rig.delivery->paste_text("text", true));
  EXPECT_EQ(rig.field(rig.editor), "text");
}

TEST(Synthesiser, InitialisesOnceAndReportsItsFailure) {
  auto desktop = std::make_shared<pd::VirtualDesktop>();
  pd::KeySynthesizerState keys;
  desktop->fail_keyboard_creation("the application does not have the permission to simulate input");
  auto r = pd::initialize_enigo(keys, desktop.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "Failed to initialize input system: the keystroke synthesiser failed to initialise: the application does "
            "not have the permission to simulate input");
  EXPECT_FALSE(keys.keyboard);
  desktop->fail_keyboard_creation(std::nullopt);
  ASSERT_TRUE(pd::initialize_enigo(keys, desktop.get()));
  const pd::SyntheticKeyboard* first = keys.keyboard.get();
  ASSERT_TRUE(first);
  desktop->fail_keyboard_creation("would fail now");
  ASSERT_TRUE(pd::initialize_enigo(keys, desktop.get())) << "a second call answers success at once";
  EXPECT_EQ(keys.keyboard.get(), first);

  pd::KeySynthesizerState no_desktop;
  EXPECT_FALSE(pd::initialize_enigo(no_desktop, nullptr));
  EXPECT_FALSE(no_desktop.keyboard);
}

TEST(LegacyPaste, RestoresTheClipboardAfterEveryOutcome) {
  struct Case {
    std::string name;
    std::function<void(pd::VirtualDesktop&)> before;
    bool fail_v;
    pd::VirtualDesktop::ClipKind after_kind;
    std::optional<std::string> after_text;
  } cases[] = {
      {"a text comes back", [](auto& d) { (void)d.write_clipboard_text("earlier"); }, false,
       pd::VirtualDesktop::ClipKind::text, "earlier"},
      {"an image comes back", [](auto& d) { (void)d.write_clipboard_image({"image/png", {1, 2, 3}}); }, false,
       pd::VirtualDesktop::ClipKind::image, std::nullopt},
      {"an empty clipboard is cleared", [](auto&) {}, false, pd::VirtualDesktop::ClipKind::empty, std::nullopt},
      {"an empty text counts as nothing", [](auto& d) { (void)d.write_clipboard_text(""); }, false,
       pd::VirtualDesktop::ClipKind::empty, std::nullopt},
      {"also after a failed chord", [](auto& d) { (void)d.write_clipboard_text("earlier"); }, true,
       pd::VirtualDesktop::ClipKind::text, "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.before(*rig.desktop);
    if (c.fail_v) rig.desktop->fail_key(pd::Key::v, true, "no such key");
    auto r = rig.delivery->paste_via_clipboard("the fix", PasteMethod::ctrl_v, 30, 40);
    EXPECT_EQ(r.has_value(), !c.fail_v);
    if (c.fail_v) {
      EXPECT_EQ(r.error().full(), "Failed to click V key: no such key");
      // The modifier that went down is let go.
      EXPECT_EQ(rig.desktop->journal(), (std::vector<Entry>{{K::key_down, "control"}, {K::key_up, "control"}}));
    } else {
      EXPECT_EQ(rig.field(rig.editor), "the fix");
      EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30),
                                                                    std::chrono::milliseconds(100),
                                                                    std::chrono::milliseconds(40)}));
    }
    EXPECT_EQ(rig.desktop->clipboard_kind(), c.after_kind);
    EXPECT_EQ(rig.desktop->clipboard_text(), c.after_text);
    if (c.after_kind == pd::VirtualDesktop::ClipKind::image) {
      EXPECT_EQ(*rig.desktop->read_clipboard_image().value(), (pd::ClipboardImage{"image/png", {1, 2, 3}}));
    }
  }
  // Delays from a file written by hand or by an older build wait ten seconds at most.
  for (std::uint64_t far : {std::uint64_t{10'001}, std::uint64_t{10'000'000'000'000}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(far);
    Rig rig;
    ASSERT_TRUE(rig.delivery->paste_via_clipboard("the fix", PasteMethod::ctrl_v, far, far));
    EXPECT_EQ(rig.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10'000),
                                                                  std::chrono::milliseconds(100),
                                                                  std::chrono::milliseconds(10'000)}));
  }
  Rig rig;
  auto r = rig.delivery->paste_via_clipboard("x", PasteMethod::direct, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Invalid paste method for clipboard paste");
}

TEST(PasteAgain, PastesTheLastTextOrTheLatestHistoryEntryAndNeverConsumesTheDictationSlots) {
  Rig rig;
  rig.set([](auto& s) { s.paste_method = PasteMethod::direct; });
  {
    log::ScopedCapture logs;
    rig.delivery->repaste_last_transcript();
    EXPECT_TRUE(logs.contains("paste-again failed: no transcript to paste again"));
  }
  rig.history_text = "  \n ";
  {
    log::ScopedCapture logs;
    rig.delivery->repaste_last_transcript();
    EXPECT_TRUE(logs.contains("paste-again failed: the last transcript is empty"));
  }
  rig.history_text = "from history";
  rig.delivery->arm_focus();
  rig.delivery->set_submit_after_paste(true);
  {
    log::ScopedCapture logs;
    rig.delivery->repaste_last_transcript();
    EXPECT_TRUE(logs.contains("paste-again: restoring 12 characters"));
  }
  EXPECT_EQ(rig.field(rig.editor), "from history");
  rig.delivery->set_last_transcript("remembered");
  rig.delivery->repaste_last_transcript();
  EXPECT_EQ(rig.field(rig.editor), "from historyremembered");
  EXPECT_TRUE(rig.delivery->submit_after_paste());
  EXPECT_TRUE(rig.delivery->armed_focus());
  EXPECT_TRUE(rig.verdicts.empty());
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0700);
  return p;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExternalScriptPaste, RunsOffTheMainThreadAndReportsItsOutcomeLater) {
  char tmpl[] = "/tmp/bf-paste-script-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::filesystem::path dir = tmpl;
  auto out = dir / "got.txt";
  auto ok = write_script(dir, "ok.sh", "printf '%s' \"$1\" > '" + out.string() + "'; cat > '" + out.string() + ".in'");
  auto three = write_script(dir, "three.sh", "exit 3");
  auto hang = write_script(dir, "hang.sh", "exec sleep 30");

  Rig rig;
  rig.set([&](auto& s) {
    s.paste_method = PasteMethod::external_script;
    s.external_script_path = std::nullopt;
  });
  auto r = rig.delivery->paste_text("x", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "External script path is not configured");

  const std::string text = "it's \"$HOME\"; rm -rf ~ \xF0\x9F\x91\x8D";
  rig.set([&](auto& s) {
    s.external_script_path = ok.string();
    s.auto_submit = true;
  });
  rig.delivery->arm_focus();
  ASSERT_TRUE(rig.delivery->paste_text(text, true));
  rig.wait_main_work();
  EXPECT_EQ(slurp(out), text);
  EXPECT_EQ(slurp(dir / "got.txt.in"), text);
  EXPECT_EQ(rig.delivery->last_transcript(), text);
  EXPECT_EQ(rig.verdicts, std::vector<bool>{false});
  EXPECT_EQ(rig.desktop->journal(),
            (std::vector<Entry>{{K::key_down, "return"}, {K::submit, ""}, {K::key_up, "return"}}));
  EXPECT_TRUE(rig.late_failures.empty());

  rig.set([&](auto& s) {
    s.external_script_path = three.string();
    s.auto_submit = false;
  });
  ASSERT_TRUE(rig.delivery->paste_text("y", true));
  rig.wait_main_work();
  ASSERT_EQ(rig.late_failures.size(), 1u);
  EXPECT_EQ(rig.late_failures[0], "External script '" + three.string() + "' failed with exit code 3");
  EXPECT_EQ(rig.delivery->last_transcript(), text) << "a failed script is not remembered";

  // A script that never ends costs its deadline, off the main thread.
  auto d = rig.deps();
  d.script_deadline = std::chrono::milliseconds(100);
  TextDelivery quick(rig.keys, d);
  rig.set([&](auto& s) { s.external_script_path = hang.string(); });
  ASSERT_TRUE(quick.paste_text("z", true));
  rig.wait_main_work();
  ASSERT_EQ(rig.late_failures.size(), 2u);
  EXPECT_EQ(rig.late_failures[1], "External script '" + hang.string() + "' did not finish within 100 ms");

  // A path others may change is refused before anything runs.
  ::chmod(ok.c_str(), 0777);
  rig.set([&](auto& s) { s.external_script_path = ok.string(); });
  r = rig.delivery->paste_text("w", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("can be changed by other users"), std::string::npos) << r.error().full();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bf::dictation
