#include "managers/transcription/family_runs.hpp"

#include <string_view>

#include "base/log.hpp"
#include "managers/transcription/dictation_text.hpp"
#include "managers/transcription/manager.hpp"

namespace bf::transcription {

namespace {

std::string join_langs(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

// Windows run one after the other; the first error ends the run.
Result<EngineOutput> run_windows(SpeechEngine& engine, std::span<const float> samples,
                                 const std::vector<Window>& windows, const RunRequest& req,
                                 const std::shared_ptr<Reporter>& reporter, Clock& clock) {
  if (windows.size() > 1 && reporter) {
    std::vector<std::uint64_t> ends;
    for (auto& w : windows) ends.push_back(w.end);
    std::lock_guard g(reporter->mu);
    progress_set_windows(reporter->state, std::move(ends));
  }
  EngineOutput joined;
  for (const auto& w : windows) {
    // Engines that cannot stop mid-run still stop between windows.
    if (req.should_abort && req.should_abort()) return fail("transcription aborted");
    auto out = engine.run(samples.subspan(w.start, w.end - w.start), req);
    if (!out) return out;
    if (reporter) {
      std::lock_guard g(reporter->mu);
      progress_window_done(reporter->state, clock.now());
    }
    auto t = out->text;
    auto b = t.find_first_not_of(" \t\r\n");
    auto e = t.find_last_not_of(" \t\r\n");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    if (!t.empty()) joined.text += (joined.text.empty() ? "" : " ") + t;
    if (!joined.language && out->language) joined.language = out->language;
  }
  return joined;
}

RunRequest request_of(const DictationRun& run) {
  RunRequest r;
  r.should_abort = run.should_abort;
  return r;
}

// The Chinese scripts share one language code for the families that take "zh".
std::string chinese_as_zh(const std::string& language) {
  return language == "zh-Hans" || language == "zh-Hant" ? std::string("zh") : language;
}

}  // namespace

RunOutcome run_dictation(models::EngineType type, const DictationRun& run) {
  using models::EngineType;
  RunOutcome out;
  out.model_languages = run.model_languages;
  switch (type) {
    case EngineType::TranscribeNative: run_native(run, out); break;
    case EngineType::Parakeet: run_parakeet(run, out); break;
    case EngineType::SenseVoice: run_sense_voice(run, out); break;
    case EngineType::Canary: run_canary(run, out); break;
    case EngineType::Cohere: run_cohere(run, out); break;
    default: run_plain(run, out); break;
  }
  return out;
}

void run_native(const DictationRun& run, RunOutcome& out) {
  const auto& st = run.settings;
  SpeechEngine& e = run.engine;
  auto caps = e.capabilities();
  out.model_languages = caps.languages;
  out.whisper = caps.arch == "whisper";
  log::debug(kLogTarget, "transcribe-native model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
             st.selected_model, e.backend_name(), caps.initial_prompt, caps.translate, join_langs(caps.languages));
  std::optional<std::string> prompt;
  std::string words;
  for (std::size_t i = 0; i < st.custom_words.size(); ++i) words += (i ? ", " : "") + st.custom_words[i];
  if (!words.empty()) prompt = words;
  if (st.selected_language == "he-x-mixed")
    prompt = words.empty() ? std::string(HEBREW_MIX_PROMPT) : std::string(HEBREW_MIX_PROMPT) + " " + words;
  if (!out.whisper) prompt.reset();
  auto plan = native_run_plan(st.translate_to_english, run.resolved_language, caps.languages, caps.translate);
  log::debug(kLogTarget, "transcribe-native run: task={}, language={}, initial_prompt={}", native_task_name(plan.task),
             plan.source_language ? "Some(\"" + *plan.source_language + "\")" : "None", prompt.has_value());
  RunRequest req = request_of(run);
  req.language = plan.source_language;
  req.target_language = plan.target_language;
  req.task = plan.task;
  req.initial_prompt = prompt;
  out.hint = plan.source_language;
  out.translated = plan.target_language == std::optional<std::string>("en");
  out.output = run_windows(e, run.samples, split_long_dictation(run.samples, caps.long_audio), req, run.reporter,
                           run.clock);
}

void run_parakeet(const DictationRun& run, RunOutcome& out) {
  // The engine adds its quarter second of silence itself; padding here too would shift
  // every time stamp by another 0.25 s.
  out.output = run.engine.run(run.samples, request_of(run));
}

void run_sense_voice(const DictationRun& run, RunOutcome& out) {
  std::string lang = chinese_as_zh(run.resolved_language);
  if (lang != "zh" && lang != "en" && lang != "ja" && lang != "ko" && lang != "yue") lang = "auto";
  RunRequest req = request_of(run);
  req.language = lang;
  req.inverse_text_normalisation = true;
  if (lang != "auto") out.hint = lang;
  out.output = run.engine.run(run.samples, req);
}

void run_canary(const DictationRun& run, RunOutcome& out) {
  RunRequest req = request_of(run);
  req.language = run.resolved_language == "auto" ? "en" : run.resolved_language;
  req.target_language = run.settings.translate_to_english ? std::string("en") : req.language;
  out.hint = req.language;
  out.translated = run.settings.translate_to_english;
  out.output = run_windows(run.engine, run.samples, split_long_dictation(run.samples, false), req, run.reporter,
                           run.clock);
}

void run_cohere(const DictationRun& run, RunOutcome& out) {
  RunRequest req = request_of(run);
  if (run.resolved_language != "auto") req.language = chinese_as_zh(run.resolved_language);
  out.hint = req.language;
  out.output = run.engine.run(run.samples, req);
}

void run_plain(const DictationRun& run, RunOutcome& out) { out.output = run.engine.run(run.samples, request_of(run)); }

}  // namespace bf::transcription
