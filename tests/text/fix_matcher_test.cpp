#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/recording_event_sink.hpp"
#include "text/learned_fixes.hpp"

using namespace bf::text::vocab;

namespace {

LearnedFix fix(std::string heard, std::string meant, bool is_auto = false) {
  return LearnedFix{std::move(heard), std::move(meant), FixSource::manual, 1, is_auto};
}

std::string apply_all(std::vector<LearnedFix> fixes, std::string_view text) {
  auto m = build_matcher(fixes);
  return m ? apply_matcher(*m, text) : std::string(text);
}

// A state that saves nowhere but counts its saves.
struct Fixture {
  std::shared_ptr<bf::ManualClock> clock = std::make_shared<bf::ManualClock>();
  int saves = 0;
  std::shared_ptr<VocabState> state;
  explicit Fixture(std::vector<LearnedFix> fixes = {}) {
    state = std::make_shared<VocabState>(
        std::filesystem::path("/nonexistent/learned_fixes.json"), std::nullopt,
        VocabState::Lists{std::move(fixes), {}}, clock,
        [this](auto&&...) {
          ++saves;
          return bf::Result<void>{};
        });
  }
};

}  // namespace

TEST(FixMatcher, Apply) {
  struct Case {
    std::vector<LearnedFix> fixes;
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {{fix("jay son", "JSON")}, "Jay  Son is here", "JSON is here"},
      {{fix("jay son", "JSON")}, "JAY SON", "JSON"},
      {{fix("jay son", "JSON")}, "jay\u00A0son", "JSON"},  // Unicode white space between words
      {{fix("jay son", "JSON")}, "jay sonic", "jay sonic"},
      {{fix("jay son", "JSON")}, "ajay son", "ajay son"},
      {{fix("jay son", "JSON")}, "jay son, jay son.jay son", "JSON, JSON.JSON"},
      {{fix("grade a+", "grade A+")}, "grade a+x", "grade a+x"},
      {{fix("grade a+", "grade A+")}, "a grade a+ paper", "a grade A+ paper"},
      {{fix("new york", "NY"), fix("new york city", "NYC")}, "new york city hall", "NYC hall"},
      {{fix("new york", "NY"), fix("new york city", "NYC")}, "new york cityscape", "NY cityscape"},
      {{fix("their", "there")}, "Their car", "there car"},
      // Unicode word boundaries: a Hebrew or accented neighbour is a word character.
      {{fix("סבא", "אבא")}, "סבא וסבא", "אבא וסבא"},
      {{fix("cafe", "café")}, "cafe cafeé", "café cafeé"},
      // Adjacent matches share their separating character.
      {{fix("a", "b")}, "a a a", "b b b"},
      // Two fixes with one key: the earlier one wins.
      {{fix("Jay Son", "Jason"), fix("jay  son", "JSON")}, "jay son", "Jason"},
      // Regex syntax in a phrase is literal.
      {{fix("c++ (x)", "cpp")}, "use c++ (x) now", "use cpp now"},
      {{fix("a.b", "ab")}, "axb a.b", "axb ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_all(c.fixes, c.in), c.out) << c.in;
  EXPECT_FALSE(build_matcher({}));
  EXPECT_EQ(apply_learned_fixes(nullptr, "jay son"), "jay son");
}

TEST(FixMatcher, PatternThatCannotCompileDisablesMatching) {
  bf::log::ScopedCapture logs;
  // RE2 refuses a pattern that is not UTF-8.
  EXPECT_FALSE(build_matcher(std::vector<LearnedFix>{fix("jay son", "JSON"), fix("\xFF", "x")}));
  EXPECT_TRUE(logs.contains("learned fixes: could not build the matcher: "));
  // Learning still records and saves; a later good set compiles again.
  Fixture f({fix("\xFF", "x")});
  ASSERT_TRUE(learn_fix(*f.state, "jay son", "JSON", FixSource::manual, false));
  EXPECT_EQ(f.saves, 1);
  EXPECT_EQ(f.state->apply("jay son"), "jay son");
  ASSERT_TRUE(f.state->update([](VocabState::Lists& l) {
    std::erase_if(l.fixes, [](const LearnedFix& x) { return x.heard == "\xFF"; });
    return true;
  }));
  EXPECT_EQ(f.state->apply("jay son"), "JSON");
}

TEST(FixMatcher, LearningReplacesSameKeyAndAppends) {
  Fixture f({fix("Jay Son", "Jason"), fix("clot code", "Claude Code")});
  f.clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1800000000}});
  bf::log::ScopedCapture logs;
  auto r = learn_fix(*f.state, " jay son ", "JSON", FixSource::fix_key, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (LearnedFix{"jay son", "JSON", FixSource::fix_key, 1800000000, false}));
  auto fixes = f.state->lists().fixes;
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0].heard, "clot code");
  EXPECT_EQ(fixes[1].meant, "JSON");
  EXPECT_EQ(f.saves, 1);
  EXPECT_TRUE(logs.contains("learned fixes: 'jay son' -> 'JSON' (FixKey)"));
  EXPECT_EQ(f.state->apply("Jay Son"), "JSON");

  ASSERT_TRUE(learn_fix(*f.state, "teh", "the", FixSource::edit, true));
  EXPECT_TRUE(logs.contains("learned fixes: 'teh' -> 'the' (Edit, auto)"));
}

TEST(FixMatcher, LearningRefusesNonFixes) {
  Fixture f;
  bf::log::ScopedCapture logs;
  for (auto [heard, meant] : std::initializer_list<std::pair<const char*, const char*>>{
           {" Paris, ", "Paris."}, {"jay son", "jay son"}, {"", "x"}, {"a\nb", "c"}}) {
    auto r = learn_fix(*f.state, heard, meant, FixSource::manual, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value()) << heard;
  }
  EXPECT_EQ(f.saves, 0);
  EXPECT_TRUE(f.state->lists().fixes.empty());
  EXPECT_TRUE(logs.contains("learned fixes: not a word fix, not learned"));
}

TEST(FixMatcher, EditingAnAutoFixBackRetiresIt) {
  Fixture f({fix("their", "there", true), fix("x", "y")});
  bf::log::ScopedCapture logs;
  auto r = learn_fix(*f.state, "There", "Their", FixSource::edit, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto lists = f.state->lists();
  ASSERT_EQ(lists.fixes.size(), 1u);
  EXPECT_EQ(lists.fixes[0].heard, "x");
  ASSERT_EQ(lists.retired.size(), 1u);
  EXPECT_EQ(lists.retired[0], (RetiredFix{"their", "there"}));
  EXPECT_EQ(f.saves, 1);
  EXPECT_TRUE(logs.contains("learned fixes: auto fix 'their' -> 'there' retired (edited back)"));
  EXPECT_EQ(f.state->apply("their"), "their");

  // A fix the user taught is never retired: the reverse pair is learned beside it.
  Fixture g({fix("their", "there", false)});
  auto r2 = learn_fix(*g.state, "there", "their", FixSource::edit, false);
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ(g.state->lists().fixes.size(), 2u);
  EXPECT_TRUE(g.state->lists().retired.empty());
  // And auto-fix learning never takes the edit-back path.
  Fixture h({fix("their", "there", true)});
  ASSERT_TRUE(learn_fix(*h.state, "there", "their", FixSource::edit, true)->has_value());
  EXPECT_TRUE(h.state->lists().retired.empty());
}

TEST(FixMatcher, PoisonedLock) {
  Fixture f({fix("jay son", "JSON")});
  f.state->poison_for_test();
  EXPECT_EQ(f.state->apply("jay son"), "jay son");
  EXPECT_TRUE(f.state->lists().fixes.empty());
  auto r = learn_fix(*f.state, "a", "b", FixSource::manual, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "learned fixes are unavailable (lock poisoned)");
  auto u = f.state->update([](auto&) { return true; });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "learned fixes are unavailable (lock poisoned)");
}

TEST(FixMatcher, ThrowingChangePoisonsTheLock) {
  Fixture f({fix("jay son", "JSON")});
  auto u = f.state->update([](auto&) -> bool { throw std::runtime_error("boom"); });
  ASSERT_FALSE(u);
  EXPECT_EQ(f.state->apply("jay son"), "jay son");
}

TEST(FixMatcher, EmitChanged) {
  bf::RecordingEventSink sink;
  emit_changed(sink);
  auto events = sink.named("learned-fixes-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST(ChangedPairs, Cases) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case { const char* old_text; const char* new_text; Pairs pairs; };
  const std::vector<Case> cases = {
      {"i went to new york.", "i went to New York.", {{"new york", "New York"}}},
      {"hello world", "Hello world", {}},
      {"It ended. hello there", "It ended. Hello there", {}},
      {"say hello there", "say Hello there", {{"hello", "Hello"}}},
      {"the cat sat", "the cat sat down", {}},
      {"the cat sat down", "the cat sat", {}},
      {"I met Paris, then left", "I met Paris then left", {}},
      {"use clot code and jay son", "use Claude Code and JSON", {{"clot code", "Claude Code"}, {"jay son", "JSON"}}},
      {"a b c d e f g h", "a x x x x x x x", {}},  // seven words heard
      {"", "something", {}},
      {"something", "  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_pairs(c.old_text, c.new_text), c.pairs) << c.old_text;
}

TEST(ChangedPairs, RefusesHugeTables) {
  std::string a, b;
  for (int i = 0; i < 1999; ++i) a += "a ";
  // 2000 x 2000 cells is the largest table compared; one more word is refused.
  EXPECT_EQ(changed_pairs("x " + a, "y " + a),
            (std::vector<std::pair<std::string, std::string>>{{"x", "y"}}));
  EXPECT_TRUE(changed_pairs("x " + a + "a", "y " + a + "a").empty());
}

// Readers that never pause must neither see half a change nor keep a learn waiting: a lock
// that favours readers would leave the learns below waiting for as long as the readers run.
TEST(FixMatcher, ApplyingWhileLearningSeesWholeStates) {
  Fixture f({fix("jay son", "JSON")});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  const unsigned n_readers = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned r = 0; r < n_readers; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string out = f.state->apply("jay son and clot code");
        static const std::set<std::string> whole = {
            "JSON and clot code",    "JSON and Claude Code",    "JSON and CLAUDE CODE",
            "Jason and Claude Code", "Jason and CLAUDE CODE"};
        if (!whole.contains(out)) ++bad;
      }
    });
  auto learning = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      if (!learn_fix(*f.state, "clot code", i % 2 ? "Claude Code" : "CLAUDE CODE", FixSource::manual, false))
        return false;
      if (!learn_fix(*f.state, "jay son", i % 2 ? "JSON" : "Jason", FixSource::manual, false)) return false;
    }
    return true;
  });
  // A bound far above the microseconds the learns take, so only a writer held off fails it.
  const bool finished = learning.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(finished) << "the learns were held off by " << n_readers << " readers for a minute";
  EXPECT_TRUE(learning.get());
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(f.state->lists().fixes.size(), 2u);
  EXPECT_EQ(f.saves, 20);
}
