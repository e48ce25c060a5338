// The speech models and the on-device model for pipeline tests: scripted answers, and a record
// of what they were asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/post_process_context.hpp"

namespace bf::dictation::testing {

class FakeSpeechModels final : public SpeechModelPort {
 public:
  std::optional<std::string> loaded;
  std::function<std::optional<ModelLanguages>(std::string_view)> languages = [](std::string_view) {
    return std::optional<ModelLanguages>();
  };
  std::vector<std::string> asked;

  std::optional<std::string> current_model() override { return loaded; }
  std::optional<ModelLanguages> model_languages(std::string_view id) override {
    asked.emplace_back(id);
    return languages(id);
  }
};

class FakeOnDevice final : public OnDevicePort {
 public:
  bool usable = true;
  Result<std::string> answer = fail("no answer scripted");
  struct Request {
    std::string instructions, text;
    std::int32_t word_limit = 0;
  };
  std::vector<Request> requests;

  bool available() override { return usable; }
  Result<std::string> process_text(const std::string& instructions, const std::string& text,
                                   std::int32_t word_limit) override {
    requests.push_back({instructions, text, word_limit});
    return answer;
  }
};

}  // namespace bf::dictation::testing
