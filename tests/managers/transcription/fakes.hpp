// The scripted engine and in-memory neighbours for the manager's own logic.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/events.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::transcription::testing {

// One scripted answer of the engine.
struct Say {
  std::string text;
  std::optional<std::string> language = std::nullopt;
};
struct Refuse {
  std::string error;
};
struct Throw {
  std::string message;
};
// Blocks the run until released, then says the text.
struct Hold {
  std::string text;
};
// A decode that goes on until the request's abort hook says stop, asking it between steps
// (given up after `limit` of real time, which a test then reports as a failure).
struct UntilAborted {
  std::chrono::milliseconds limit{20000};
};
using Step = std::variant<Say, Refuse, Throw, Hold, UntilAborted>;

struct EngineScript {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> steps;
  std::vector<RunRequest> requests;
  std::vector<std::size_t> sample_counts;
  bool held = false;     // a Hold run is waiting
  bool released = false;
  bool decoding = false;  // an UntilAborted run is under way
  int aborted_runs = 0;   // UntilAborted runs that the hook stopped
  int builds = 0;
  int destroyed = 0;
  EngineCapabilities caps;
  // Streaming script.
  std::vector<std::size_t> fed;
  bool stream_began = false, stream_was_reset = false, fail_begin = false;
  // The feed of this number (counted from 1) fails; 0: none does.
  std::size_t fail_feed = 0;
  std::size_t feeds_tried = 0;
  // Runs at the start of a stream reset (a slow engine), without the script's lock.
  std::function<void()> on_stream_reset;
  // Runs at the start of every stream feed (a slow engine), without the script's lock.
  std::function<void()> on_stream_feed;
  std::string stream_committed;

  void push(Step s) {
    std::lock_guard g(mu);
    steps.push_back(std::move(s));
  }
  void release() {
    {
      std::lock_guard g(mu);
      released = true;
    }
    cv.notify_all();
  }
  void wait_held() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held; });
  }
  void wait_decoding() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return decoding; });
  }
};

class ScriptedEngine final : public SpeechEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
  ~ScriptedEngine() override {
    std::lock_guard g(s_->mu);
    ++s_->destroyed;
  }
  Result<EngineOutput> run(std::span<const float> samples, const RunRequest& r) override {
    std::unique_lock l(s_->mu);
    s_->requests.push_back(r);
    s_->sample_counts.push_back(samples.size());
    Step step = Say{"hello world"};
    if (!s_->steps.empty()) {
      step = s_->steps.front();
      s_->steps.pop_front();
    }
    if (auto* h = std::get_if<Hold>(&step)) {
      s_->held = true;
      s_->cv.notify_all();
      s_->cv.wait(l, [&] { return s_->released; });
      s_->held = false;
      s_->released = false;
      return EngineOutput{h->text, std::nullopt, {}, {}, {}};
    }
    if (auto* u = std::get_if<UntilAborted>(&step)) {
      s_->decoding = true;
      s_->cv.notify_all();
      const auto give_up = std::chrono::steady_clock::now() + u->limit;
      bool stopped = false;
      while (!(stopped = r.should_abort && r.should_abort()) && std::chrono::steady_clock::now() < give_up)
        s_->cv.wait_for(l, std::chrono::milliseconds(1));
      s_->decoding = false;
      if (!stopped) return fail("the decode was never aborted");
      ++s_->aborted_runs;
      return fail("operation aborted: run: aborted by callback (status 13)");
    }
    if (auto* say = std::get_if<Say>(&step)) return EngineOutput{say->text, say->language, {}, {}, {}};
    if (auto* r2 = std::get_if<Refuse>(&step)) return fail(r2->error);
    throw std::runtime_error(std::get<Throw>(step).message);
  }
  EngineCapabilities capabilities() const override {
    std::lock_guard g(s_->mu);
    return s_->caps;
  }
  std::string backend_name() const override { return "cpu"; }
  Result<void> stream_begin(const RunRequest&) override {
    std::lock_guard g(s_->mu);
    if (s_->fail_begin) return fail("stream begin failed: scripted");
    s_->stream_began = true;
    return {};
  }
  Result<StreamUpdate> stream_feed(std::span<const float> samples) override {
    std::function<void()> hook;
    {
      std::lock_guard g(s_->mu);
      hook = s_->on_stream_feed;
    }
    if (hook) hook();
    std::lock_guard g(s_->mu);
    if (++s_->feeds_tried == s_->fail_feed) return fail("stream feed: scripted");
    s_->fed.push_back(samples.size());
    s_->stream_committed += (s_->stream_committed.empty() ? "" : " ") + std::string("word");
    return StreamUpdate{true, false, static_cast<int>(s_->fed.size()), 0, 0, 0};
  }
  Result<void> stream_finalize() override { return {}; }
  void stream_reset() override {
    std::function<void()> hook;
    {
      std::lock_guard g(s_->mu);
      hook = s_->on_stream_reset;
    }
    if (hook) hook();
    std::lock_guard g(s_->mu);
    s_->stream_was_reset = true;
  }
  StreamText stream_text() const override {
    std::lock_guard g(s_->mu);
    return {s_->stream_committed, ""};
  }

 private:
  std::shared_ptr<EngineScript> s_;
};

class FakeSettings final : public SettingsPort {
 public:
  settings::AppSettings value = settings::get_default_settings();
  std::mutex mu;
  int writes = 0;
  std::atomic<int> reads{0};
  settings::AppSettings read() override {
    std::lock_guard g(mu);
    ++reads;
    return value;
  }
  void update(const std::function<void(settings::AppSettings&)>& change) override {
    std::lock_guard g(mu);
    change(value);
    ++writes;
  }
  void set(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard g(mu);
    change(value);
  }
};

class FakeRegistry final : public ModelRegistry {
 public:
  explicit FakeRegistry(fs::path dir) : dir_(std::move(dir)) {}
  std::mutex mu;
  std::vector<models::ModelInfo> models;
  std::map<std::string, std::vector<std::string>> primary;

  // A downloaded custom file model whose file exists.
  models::ModelInfo& add(std::string id, std::uint64_t size_mb = 100,
                         models::EngineType type = models::EngineType::TranscribeNative,
                         std::vector<std::string> languages = {"en"}) {
    models::ModelInfo m;
    m.id = id;
    m.name = "Model " + id;
    m.filename = id + ".gguf";
    m.size_mb = size_mb;
    m.is_downloaded = true;
    m.engine_type = type;
    m.supported_languages = std::move(languages);
    std::ofstream(dir_ / m.filename) << "x";
    std::lock_guard g(mu);
    models.push_back(m);
    return models.back();
  }
  std::optional<models::ModelInfo> get_model_info(std::string_view id) override {
    std::lock_guard g(mu);
    for (auto& m : models)
      if (m.id == id) return m;
    return std::nullopt;
  }
  std::vector<models::ModelInfo> get_available_models() override {
    std::lock_guard g(mu);
    return models;
  }
  std::optional<fs::path> model_path(std::string_view id) override {
    auto m = get_model_info(id);
    if (!m) return std::nullopt;
    return dir_ / m->filename;
  }
  void update_native_capabilities(std::string_view id, bool streaming, bool, bool detect,
                                  const std::vector<std::string>& langs) override {
    std::lock_guard g(mu);
    for (auto& m : models)
      if (m.id == id) {
        m.supports_streaming = streaming;
        m.supports_language_detection = detect;
        if (!langs.empty()) {
          m.supported_languages = langs;
          m.supports_language_selection = langs.size() > 1;
        }
      }
  }
  std::vector<std::string> primary_languages(std::string_view id) override {
    std::lock_guard g(mu);
    auto it = primary.find(std::string(id));
    return it == primary.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  fs::path dir_;
};

class FakeSystem final : public SystemProbe {
 public:
  std::atomic<std::uint64_t> free{0};  // 0: unknown
  std::optional<std::uint64_t> free_memory_bytes() override {
    auto v = free.load();
    return v ? std::optional<std::uint64_t>(v) : std::nullopt;
  }
  std::optional<std::uint64_t> total_memory_bytes() override { return 32ull << 30; }
  std::optional<bool> on_battery() override { return false; }
};

}  // namespace bf::transcription::testing
