// The on-device model bridge over a scripted system model: the probe, the two refusals, the
// guided-then-plain fallback, the word limit and the caller's reading of the record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/on_device/on_device.hpp"

namespace {

using namespace bf::on_device;

struct Script {
  bool supported = true, available = true;
  bf::Result<std::string> structured = std::unexpected(bf::Error("guided generation refused"));
  bf::Result<std::string> plain = std::unexpected(bf::Error("plain generation refused"));
  std::string seen_instructions, seen_structured, seen_plain;
  std::atomic<int> sessions{0};
  std::thread::id generation_thread;
  std::atomic<bool> hold{false};  // the guided generation hangs while set
  std::atomic<bool> returned{false};
};

class FakeModel final : public SystemLanguageModel {
 public:
  explicit FakeModel(Script& s) : s_(s) {}
  bool system_supported() const override { return s_.supported; }
  bool available() const override { return s_.available; }
  std::unique_ptr<ModelSession> open_session(const std::string& instructions) override {
    struct S final : ModelSession {
      Script& s;
      explicit S(Script& sc) : s(sc) {}
      bf::Result<std::string> respond_structured(const std::string& p) override {
        s.seen_structured = p;
        s.generation_thread = std::this_thread::get_id();
        while (s.hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto r = s.structured;
        s.returned = true;
        return r;
      }
      bf::Result<std::string> respond_plain(const std::string& p) override {
        s.seen_plain = p;
        return s.plain;
      }
    };
    s_.seen_instructions = instructions;
    ++s_.sessions;
    return std::make_unique<S>(s_);
  }

 private:
  Script& s_;
};

struct Bridge : ::testing::Test {
  Script script;
  void SetUp() override { set_system_model(std::make_shared<FakeModel>(script)); }
  void TearDown() override { set_system_model(nullptr); }
  // The record as the bridge returns it: (success, response or "-", error or "-").
  std::tuple<int, std::string, std::string> call(const char* prompt, const char* text, int max_tokens) {
    AppleLLMResponse* r = process_text_with_system_prompt_apple(prompt, text, max_tokens);
    EXPECT_NE(r, nullptr);
    if (!r) return {-1, "", ""};
    std::tuple<int, std::string, std::string> out{r->success, r->response ? r->response : "-", r->error ? r->error : "-"};
    free_apple_llm_response(r);
    return out;
  }
};

TEST_F(Bridge, WithoutASystemModelNothingIsAvailable) {
  set_system_model(nullptr);
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  EXPECT_EQ(call("p", "t", 0), std::make_tuple(0, std::string("-"),
                                               std::string("Apple Intelligence is not currently available on this device.")));
  auto r = bridge_process_text("p", "t", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Apple Intelligence is not currently available on this device.");
}

TEST_F(Bridge, TheProbeAndTheRefusalsOfAnOldSystemOrAnUnreadyModel) {
  EXPECT_EQ(is_apple_intelligence_available(), 1);
  script.available = false;
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  EXPECT_EQ(std::get<2>(call("p", "t", 0)), "Apple Intelligence is not currently available on this device.");
  script.supported = false;
  script.available = true;
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  EXPECT_EQ(call("p", "t", 0), std::make_tuple(0, std::string("-"), std::string("Apple Intelligence requires macOS 26 or newer.")));
  EXPECT_EQ(script.sessions, 0);
}

TEST_F(Bridge, GuidedAnswerElsePlainRetryOnTheSameSessionElseTheSecondFailure) {
  script.structured = std::string("Cleaned.");
  EXPECT_EQ(call("Fix it", "raw text", 0), std::make_tuple(1, std::string("Cleaned."), std::string("-")));
  EXPECT_EQ(script.seen_instructions, "Fix it");
  EXPECT_EQ(script.seen_structured, "raw text");
  EXPECT_TRUE(script.seen_plain.empty());
  EXPECT_NE(script.generation_thread, std::this_thread::get_id());  // its own task; the call waited

  script.structured = std::unexpected(bf::Error("schema rejected"));
  script.plain = std::string("plain answer");
  EXPECT_EQ(call("Fix it", "raw", 0), std::make_tuple(1, std::string("plain answer"), std::string("-")));
  EXPECT_EQ(script.seen_plain, "raw");
  EXPECT_EQ(script.sessions, 2);  // one session per call, both requests on it

  script.plain = std::unexpected(bf::Error("the second failure"));
  EXPECT_EQ(call("Fix it", "raw", 3), std::make_tuple(0, std::string("-"), std::string("the second failure")));
}

TEST_F(Bridge, AHungGenerationIsWaitedForOnlyUntilTheDeadline) {
  set_answer_deadline(std::chrono::milliseconds(100));
  script.structured = std::string("too late");
  script.hold = true;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call("p", "t", 0),
            std::make_tuple(0, std::string("-"), std::string("Apple Intelligence did not answer within 100ms.")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_FALSE(script.returned);
  // The abandoned generation still finishes on its own; the next call is answered.
  script.hold = false;
  while (!script.returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  script.returned = false;
  script.structured = std::string("in time");
  EXPECT_EQ(call("p", "t", 0), std::make_tuple(1, std::string("in time"), std::string("-")));
  set_answer_deadline(std::chrono::seconds(90));
}

TEST(WordLimit, Table) {
  struct Case {
    std::string answer;
    int max_tokens;
    std::string want;
  } cases[] = {
      {"Hello there,\nhow are you", 3, "Hello there, how"},
      {"Hello there", 3, "Hello there"},
      {"  spaced   out  \n\n words here ", 2, "spaced out"},
      {"one two three four", 0, "one two three four"},
      {"one two three four", -5, "one two three four"},
      {"exactly  three\twords", 3, "exactly  three\twords"},  // not over: untouched
  };
  for (const auto& c : cases) EXPECT_EQ(apply_word_limit(c.answer, c.max_tokens), c.want) << c.answer;
}

TEST_F(Bridge, TheCallersSide) {
  script.structured = std::string("Hello there,\nhow are you");
  auto r = bridge_process_text("p", "t", 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Hello there, how");
  script.structured = std::string("\xff ok");  // read with the replacement character
  r = bridge_process_text("p", "t", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\xEF\xBF\xBD ok");
  // A NUL byte fails before the bridge is reached.
  const int before = script.sessions;
  EXPECT_FALSE(bridge_process_text(std::string("a\0b", 3), "t", 0));
  EXPECT_EQ(script.sessions, before);
  free_apple_llm_response(nullptr);  // ignored
  EXPECT_TRUE(bridge_available());
}

}  // namespace
