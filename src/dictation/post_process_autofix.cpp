// Step 2 of the pipeline: the local engine corrects misheard words. The engine's answer is
// merged word by word (text/autofix); the dictation never waits more than 1.5 s for it and a
// live dictation never waits for the engine to start.
#include <condition_variable>
#include <mutex>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "dictation/post_process_stages.hpp"
#include "text/autofix.hpp"
#include "text/unicode.hpp"

namespace bf::dictation::stages {

namespace {

constexpr auto kLimit = std::chrono::milliseconds(1500);

// The request runs on a thread of its own so that the wait can be cut at the limit; a late
// answer is dropped with the shared box.
struct Box {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;
};

TaskGroup& loose_requests() {
  static TaskGroup group;
  return group;
}

std::optional<Result<std::string>> chat_within_limit(const PostProcessContext& app, Clock& clock,
                                                     std::string prompt, std::uint32_t max_tokens) {
  auto box = std::make_shared<Box>();
  auto port = app.translator;
  // The limit runs from the request, not from whenever this thread gets to wait after
  // starting the worker.
  const auto deadline = clock.now() + kLimit;
  auto request = [box, port, prompt = std::move(prompt), max_tokens](std::stop_token) {
    auto r = port->chat(prompt, max_tokens, kLimit);
    std::lock_guard g(box->mu);
    box->answer = std::move(r);
    box->cv.notify_all();
  };
  // Beside the dictation's own thread, so the dictation's shutdown stops and joins it too;
  // a caller on no such thread (a history retry, a test) has it on a group of its own, and
  // a caller being stopped gets none.
  if (!TaskGroup::spawn_beside("bf-autofix", request) &&
      (current_stop_token().stop_requested() || !loose_requests().spawn("bf-autofix", request)))
    return Result<std::string>(fail("failed to spawn thread: bf-autofix"));
  std::unique_lock lock(box->mu);
  clock.wait_until(lock, box->cv, deadline, [&] { return box->answer.has_value(); });
  return box->answer;
}

}  // namespace

std::string auto_fix(const PostProcessContext& app, const settings::AppSettings&, const std::string& text,
                     bool interactive) {
  if (interactive) emit_stream_phase(app, "polishing");
  settings::AppSettings fresh = app.settings ? app.settings->settings_from_store() : settings::AppSettings{};
  const bool installed = app.translator && app.translator->is_installed();
  const bool warm = installed && app.translator->is_warm();
  if (!fresh.auto_fix_transcripts) return text;
  if (text::uni::trim(text).empty()) return text;
  if (!installed) {
    log::debug(kAutofixTarget, "auto-fix: on, but the translation pack is not installed");
    return text;
  }
  if (!warm) {
    if (interactive) {
      log::info(kAutofixTarget, "auto-fix: the pack is not ready yet; pasting the original");
      app.translator->prewarm("use");
      return text;
    }
    app.translator->wait_ready();
  }

  auto clock = app.clock ? app.clock : Clock::system();
  const auto start = clock->now();
  const std::size_t n = text::uni::to_u32(text).size();
  const auto max_tokens = static_cast<std::uint32_t>(n < 4000 ? n + 64 : 4064);
  std::vector<text::vocab::LearnedFix> fixes;
  if (app.learned_fixes) fixes = app.learned_fixes->lists().fixes;
  auto custom = app.settings ? app.settings->settings_from_store().custom_words : fresh.custom_words;
  const auto known = text::autofix::known_words(custom, fixes);

  std::string result = text;
  auto outcome = chat_within_limit(app, *clock, std::string(text::autofix::kPrompt) + text, max_tokens);
  if (!outcome) {
    log::info(kAutofixTarget, "auto-fix: not back within {:.1f} s; pasting the original", 1.5);
  } else if (!*outcome) {
    log::warn(kAutofixTarget, "auto-fix: the local pack did not answer ({}); pasting the original",
              outcome->error().full());
  } else {
    std::string answer(text::uni::trim(strip_zero_width(**outcome)));
    if (!answer.empty()) {
      double ratio = text::autofix::change_ratio(text, answer);
      if (ratio > text::autofix::kMaxChangeRatio) {
        log::info(kAutofixTarget, "auto-fix: rejected, {:.0f}% of the text changed", ratio * 100.0);
      } else {
        result = text::autofix::merge_answer(text, answer, known);
      }
    }
  }
  const double secs = std::chrono::duration<double>(clock->now() - start).count();
  log::info(kAutofixTarget, "auto-fix: {:.0f}% changed in {:.1f} s", text::autofix::change_ratio(text, result) * 100.0,
            secs);

  if (interactive && fresh.learn_from_auto_fixes && result != text && app.learned_fixes && app.pending)
    text::autofix::record_sightings(app.events.get(), *app.learned_fixes, *app.pending, known, text, result);
  return result;
}

}  // namespace bf::dictation::stages
