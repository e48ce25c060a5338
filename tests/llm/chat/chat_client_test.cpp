// The chat-completions client against a loopback server: the bytes it sends, what it makes
// of each answer and failure, the admission rule, and that no key reaches a log line.
#include <memory>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "fixtures/chat_server.hpp"
#include "llm/chat/chat_client.hpp"

namespace bf::llm_client {
namespace {

using bf::testing::ChatServer;

std::string golden(const std::string& name) {
  std::ifstream f(std::string(BF_SOURCE_DIR) + "/tests/llm/chat/golden/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

settings::PostProcessProvider local(std::string base_url) {
  return {"brookfen_local", "Brook Fen on this computer", std::move(base_url), false, std::nullopt, false};
}

nlohmann::ordered_json schema() {
  nlohmann::ordered_json os;
  os["type"] = "object";
  os["properties"]["transcription"]["type"] = "string";
  os["properties"]["transcription"]["description"] = "The cleaned and processed transcription text";
  os["required"] = {"transcription"};
  os["additionalProperties"] = false;
  return os;
}

TEST(ChatClient, RequestBodiesAndHeadersAreByteExact) {
  ChatServer server;
  ASSERT_TRUE(send_chat_completion(local(server.base_url() + "///"), "", "gemma-3-4b-it", "Fix this: hello wrold"));
  ASSERT_TRUE(send_chat_completion(local(server.base_url()), "launch-key", "gemma-3-4b-it", "hello wrold",
                                   std::string("Clean the transcript."), schema()));
  ASSERT_TRUE(post_chat_completion(local(server.base_url()), "launch-key", "local", "Translate: bonjour",
                                   std::chrono::seconds(5), 128));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, golden("plain.json"));
  EXPECT_EQ(seen[1].body, golden("structured.json"));
  EXPECT_EQ(seen[2].body, golden("limited.json"));
  for (const auto& s : seen) {
    EXPECT_EQ(s.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(s.headers.at("User-Agent"), "BrookFen/1.0");
    EXPECT_EQ(s.headers.at("X-Title"), "Brook Fen");
  }
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  EXPECT_EQ(seen[1].headers.at("Authorization"), "Bearer launch-key");
}

TEST(ChatClient, AnswersAndFailuresGiveTheirResultAndText) {
  ChatServer server;
  auto send = [&] { return send_chat_completion(local(server.base_url()), "", "m", "hi"); };
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> content;  // expected content when it succeeds
    std::string error;                   // expected error text otherwise
  };
  const std::string url = server.base_url() + "/chat/completions";
  const std::vector<Case> cases = {
      {200, R"({"id":"x","choices":[{"message":{"content":"  spaced  "},"finish_reason":"stop"}],"usage":{}})",
       "  spaced  ", ""},
      {200, R"({"choices":[]})", std::nullopt, ""},
      {200, R"({"choices":[{"message":{"content":null}}]})", std::nullopt, ""},
      {200, R"({"choices":[{"message":{}}]})", std::nullopt, ""},
      {200, R"({"data":[]})", std::nullopt, "Failed to parse API response (kind: decode, url: " + url + ")"},
      {200, R"({"choices":[{"text":"x"}]})", std::nullopt, "Failed to parse API response (kind: decode, url: " + url + ")"},
      {200, "not json", std::nullopt, "Failed to parse API response (kind: decode, url: " + url + ")"},
      {500, "oops", std::nullopt, "API request failed with status 500 Internal Server Error: oops"},
  };
  for (const auto& c : cases) {
    server.reply("/chat/completions", {c.status, c.body});
    auto r = send();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, c.content) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ChatClient, TransportFailuresNameTheirKinds) {
  int port;
  {
    ChatServer gone;
    port = gone.port();
  }
  auto refused = send_chat_completion(local("http://127.0.0.1:" + std::to_string(port) + "/v1"), "", "m", "hi");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed (kind: connect, request, url: http://127.0.0.1:" +
                                          std::to_string(port) + "/v1/chat/completions): caused by: "))
      << refused.error();

  ChatServer slow;
  slow.reply("/chat/completions", {200, "{}", true});
  auto late = post_chat_completion(local(slow.base_url()), "", "m", "hi", std::chrono::milliseconds(200), 8);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("HTTP request failed (kind: request, timeout, url: ")) << late.error();
}

// A request on an owned thread to a server that never answers ends when the thread's owner
// stops it, long before the request's own limit; one on a thread of no owner is not cut.
TEST(ChatClient, ARequestOnAStoppedThreadEndsEarly) {
  ChatServer silent;
  silent.reply("/chat/completions", {200, "{}", true});
  // Shared: a request that is not cut short outlives the wait below.
  auto got = std::make_shared<std::optional<ChatResult>>();
  auto url = silent.base_url();
  {
    bf::TaskGroup owner;
    ASSERT_TRUE(owner.spawn("bf-test-chat", [got, url](std::stop_token) {
      *got = send_chat_completion(local(url), "", "m", "hi");
    }));
    for (int i = 0; i < 30000 && silent.seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(silent.seen().size(), 1u);
    ASSERT_TRUE(owner.stop_and_join_for(std::chrono::seconds(30))) << "the request was not cut short";
  }
  ASSERT_TRUE(got->has_value());
  ASSERT_FALSE(**got);
  EXPECT_TRUE((*got)->error().starts_with("HTTP request failed (kind: ")) << (*got)->error();
}

TEST(ChatClient, DescribeErrorFormat) {
  HttpError e;
  e.text = "boom";
  EXPECT_EQ(describe_error("Failed", e), "Failed (kind: unknown): boom");
  e.kinds = HttpError::builder;
  e.url = "http://user:pw@127.0.0.1:1/v1/models?key=sk#frag";
  EXPECT_EQ(describe_error("Failed", e), "Failed (kind: builder, url: http://127.0.0.1:1/v1/models)");
  for (int k = 0; k < 18; ++k) e.causes.push_back("c" + std::to_string(k));
  std::string text = describe_error("Failed", e);
  EXPECT_TRUE(text.ends_with("c14 -> c15")) << text;
  EXPECT_EQ(text.find("c16"), std::string::npos);
  EXPECT_EQ(display_url("not a url"), "<invalid URL>");
}

TEST(ChatClient, OnlyTheLocalEngineOnALoopbackHostIsAdmitted) {
  struct Case {
    std::string id, url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"brookfen_local", "http://127.0.0.1:8794/v1", true},
      {"brookfen_local", "http://localhost:8794/v1", true},
      {"brookfen_local", "http://[::1]:8794/v1", true},
      {"brookfen_local", "http://127.0.0.2:8794/v1", false},
      {"brookfen_local", "http://0.0.0.0:8794/v1", false},
      {"brookfen_local", "http://127.0.0.1.example.com/v1", false},
      {"brookfen_local", "::not a url::", false},
      {"openrouter", "http://127.0.0.1:8794/v1", false},
      {"custom", "https://api.example.com/v1", false},
  };
  for (const auto& c : cases) {
    settings::PostProcessProvider p{c.id, c.id, c.url, true, std::nullopt, false};
    auto r = validate_base_url(p);
    EXPECT_EQ(r.has_value(), c.admitted) << c.id << " " << c.url;
    if (!c.admitted) {
      EXPECT_EQ(r.error(), "Post-processing with '" + c.id + "' is not part of this build: it runs only on this computer.");
    }
  }
  EXPECT_EQ(endpoint_url("http://127.0.0.1:8794/v1///", "/chat/completions"), "http://127.0.0.1:8794/v1/chat/completions");
}

TEST(ChatClient, ModelListNamesAndCommandPaths) {
  using nlohmann::json;
  EXPECT_EQ(model_names(json::parse(R"({"data":[{"id":"a"},{"name":"b"},{"id":5,"name":"c"},{"x":1},"d"]})")),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(model_names(json::parse(R"(["x","y",3])")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(model_names(json::parse(R"({"models":[]})")).empty());

  ChatServer server;
  server.reply("/models", {200, R"({"data":[{"id":"gemma-3-4b-it"}]})"});
  settings::AppSettings s;
  s.post_process_providers = settings::default_post_process_providers();
  s.post_process_providers[1].base_url = server.base_url();
  s.post_process_providers.push_back({"custom", "Custom", server.base_url(), true, std::nullopt, false});
  s.post_process_api_keys = {{"custom", ""}};

  EXPECT_EQ(*fetch_post_process_models(s, "apple_intelligence"), (std::vector<std::string>{"Apple Intelligence"}));
  EXPECT_EQ(fetch_post_process_models(s, "nope").error(), "Provider 'nope' not found");
  EXPECT_EQ(fetch_post_process_models(s, "brookfen_local").error(),
            "API key is required for Brook Fen on this computer. Please add an API key to list available models.");
  EXPECT_EQ(fetch_post_process_models(s, "custom").error(),
            "Post-processing with 'custom' is not part of this build: it runs only on this computer.");
  EXPECT_TRUE(server.seen().empty());

  auto key = [] { return std::expected<std::string, std::string>("launch-key"); };
  auto names = fetch_post_process_models(s, "brookfen_local", key);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"gemma-3-4b-it"}));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].method, "GET");
  EXPECT_EQ(server.seen()[0].path, "/v1/models");
  EXPECT_EQ(server.seen()[0].headers.at("Authorization"), "Bearer launch-key");

  auto down = [] { return std::expected<std::string, std::string>(std::unexpected("the local engine is not running")); };
  EXPECT_EQ(fetch_post_process_models(s, "brookfen_local", down).error(), "the local engine is not running");
  server.reply("/models", {503, "busy"});
  EXPECT_EQ(fetch_post_process_models(s, "brookfen_local", key).error(), "Model list request failed (503 Service Unavailable): busy");
  server.reply("/models", {200, "{"});
  EXPECT_TRUE(fetch_post_process_models(s, "brookfen_local", key).error().starts_with(
      "Failed to parse model list response (kind: decode"));
}

TEST(ChatClient, NoKeyInAnyLogLine) {
  log::ScopedCapture logs;
  const std::string secret = "sk-SECRET-4242";
  ChatServer server;
  server.reply("/chat/completions", {401, "denied"});
  (void)send_chat_completion(local(server.base_url()), secret, "m", "hi");
  (void)send_chat_completion(local("http://u:" + secret + "@127.0.0.1:" + std::to_string(server.port()) + "/v1?k=" + secret),
                             secret, "m", "hi");
  int port;
  {
    ChatServer gone;
    port = gone.port();
  }
  (void)send_chat_completion(local("http://127.0.0.1:" + std::to_string(port) + "/v1"), secret, "m", "hi");
  settings::AppSettings s;
  s.post_process_providers = {{"custom", "Custom", "https://example.com/v1?key=" + secret, true, std::nullopt, false}};
  s.post_process_api_keys = {{"custom", secret}};
  (void)fetch_post_process_models(s, "custom");
  ASSERT_FALSE(logs.records().empty());
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
}

}  // namespace
}  // namespace bf::llm_client
