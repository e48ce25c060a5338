#include "llm/on_device/on_device.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"

namespace bf::on_device {

namespace {

constexpr const char* kTooOld = "Apple Intelligence requires macOS 26 or newer.";
constexpr const char* kUnavailable = "Apple Intelligence is not currently available on this device.";

std::mutex g_mu;
std::shared_ptr<SystemLanguageModel> g_model;

std::shared_ptr<SystemLanguageModel> model() {
  std::lock_guard g(g_mu);
  return g_model;
}

struct ResultBox {
  std::optional<std::string> response, error;
};

// What the generation hands to the waiting call; it outlives a call that gave up waiting.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ResultBox box;
};

std::atomic<std::int64_t> g_deadline_ms{90'000};

std::string deadline_text(std::int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

AppleLLMResponse* fresh() {
  auto* r = static_cast<AppleLLMResponse*>(std::malloc(sizeof(AppleLLMResponse)));
  if (r) *r = {nullptr, 0, nullptr};
  return r;
}

}  // namespace

void set_answer_deadline(std::chrono::milliseconds d) { g_deadline_ms = d.count(); }

void set_system_model(std::shared_ptr<SystemLanguageModel> m) {
  std::lock_guard g(g_mu);
  g_model = std::move(m);
}

std::string apply_word_limit(const std::string& answer, std::int32_t max_tokens) {
  if (max_tokens <= 0) return answer;
  std::vector<std::string> pieces;
  std::istringstream in(answer);
  for (std::string w; in >> w;) pieces.push_back(std::move(w));
  if (pieces.size() <= static_cast<std::size_t>(max_tokens)) return answer;
  std::string out;
  for (std::int32_t i = 0; i < max_tokens; ++i) {
    if (i) out += ' ';
    out += pieces[static_cast<std::size_t>(i)];
  }
  return out;
}

bool bridge_available() { return is_apple_intelligence_available() == 1; }

Result<std::string> bridge_process_text(const std::string& instructions, const std::string& text,
                                        std::int32_t max_tokens) {
  if (instructions.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
    return std::unexpected(Error("the text holds a NUL byte"));
  AppleLLMResponse* r = process_text_with_system_prompt_apple(instructions.c_str(), text.c_str(), max_tokens);
  if (!r) return std::unexpected(Error("Null response from Apple LLM"));
  Result<std::string> out = r->success == 1
                                ? Result<std::string>(r->response ? lossy_utf8(r->response) : std::string())
                                : std::unexpected(Error(r->error ? lossy_utf8(r->error) : std::string("Unknown error")));
  free_apple_llm_response(r);
  return out;
}

}  // namespace bf::on_device

using namespace bf::on_device;

extern "C" std::int32_t is_apple_intelligence_available() {
  auto m = model();
  return m && m->system_supported() && m->available() ? 1 : 0;
}

extern "C" AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* text,
                                                                   std::int32_t max_tokens) {
  const std::string instructions = bf::lossy_utf8(system_prompt ? system_prompt : "");
  const std::string input = bf::lossy_utf8(text ? text : "");
  AppleLLMResponse* out = fresh();
  if (!out) return nullptr;
  auto set_error = [out](const std::string& e) { out->error = strdup(e.c_str()); };
  auto m = model();
  // No system model here stands for "not available", as an unsupported system would.
  if (m && !m->system_supported()) {
    set_error(kTooOld);
    return out;
  }
  if (!m || !m->available()) {
    set_error(kUnavailable);
    return out;
  }
  const std::int32_t limit = max_tokens < 0 ? 0 : max_tokens;
  // The generation runs as its own task. A hung generation must not hold the dictation
  // forever: the wait has a deadline, after which the task finishes on its own.
  auto handoff = std::make_shared<Handoff>();
  auto generate = [m, instructions, input, limit, handoff] {
    ResultBox b;
    auto session = m->open_session(instructions);
    if (!session) {
      b.error = kUnavailable;
    } else {
      auto answer = session->respond_structured(input);
      if (!answer) answer = session->respond_plain(input);  // the first failure is dropped
      if (!answer) b.error = answer.error().message();
      else b.response = apply_word_limit(*answer, limit);
    }
    {
      std::lock_guard g(handoff->mu);
      handoff->box = std::move(b);
      handoff->done = true;
    }
    handoff->cv.notify_all();
  };
  try {
    std::thread(std::move(generate)).detach();
  } catch (const std::system_error&) {
    set_error(kUnavailable);
    return out;
  }
  const std::int64_t deadline = g_deadline_ms.load();
  ResultBox box;
  {
    std::unique_lock lk(handoff->mu);
    if (!handoff->cv.wait_for(lk, std::chrono::milliseconds(deadline), [&] { return handoff->done; })) {
      set_error("Apple Intelligence did not answer within " + deadline_text(deadline) + ".");
      return out;
    }
    box = std::move(handoff->box);
  }
  if (box.response) {
    out->response = strdup(box.response->c_str());
    out->success = 1;
  } else {
    set_error(box.error ? *box.error : std::string("Unknown error"));
  }
  return out;
}

extern "C" void free_apple_llm_response(AppleLLMResponse* r) {
  if (!r) return;
  std::free(r->response);
  std::free(r->error);
  std::free(r);
}
