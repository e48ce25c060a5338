// Meeting chunks: timed segments and words from the meeting model, one chunk at a time.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/manager_state.hpp"
#include "managers/transcription/manager_util.hpp"

namespace bf::transcription {

Result<std::vector<MeetingSegment>> TranscriptionManager::transcribe_meeting_chunks(
    const std::string& model_id, std::span<const float> samples, std::span<const std::pair<double, double>> chunks,
    const std::vector<std::string>& vocabulary, const std::optional<std::string>& language) {
  std::vector<MeetingSegment> out;
  if (chunks.empty()) return out;
  {
    std::unique_lock l(s_->loading_mu);
    s_->loading_cv.wait(l, [&] { return !s_->is_loading; });
  }
  bool loaded = current_model() == model_id && (has_engine_in_slot() || worker_holds_engine());
  if (!loaded) {
    log::info(kLogTarget, "meeting: loading '{}'", model_id);
    if (auto r = load_model(model_id); !r) return fail(r.error());
  }
  s_->last_activity.store(wall_ms());
  auto taken = take_engine();
  if (!taken) return fail("the meeting model is not loaded");
  LoadedEngine engine = std::move(*taken);
  RunRequest req;
  req.language = language;
  req.segment_timestamps = true;
  req.seed = MEETING_RUN_SEED;
  std::string prompt;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) prompt += (i ? ", " : "") + vocabulary[i];
  if (!prompt.empty()) req.initial_prompt = prompt;
  auto& clock = *s_->opts.clock;
  auto t0 = clock.now();
  if (!engine.is_native()) {
    return_engine(std::move(engine), model_id);
    return fail("the meeting model must be a whisper-family (GGUF) model — '" + model_id + "' is not");
  }
  const std::uint64_t n = samples.size();
  auto to_index = [&](double secs) -> std::uint64_t {
    double v = std::trunc(secs * 16000.0);
    if (!(v > 0)) return 0;
    return v >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(v);
  };
  Result<void> failure{};
  for (const auto& [cs, ce] : chunks) {
    std::uint64_t a = to_index(cs), b = std::max(a, to_index(ce));
    if (b - a < 1600) continue;
    Result<EngineOutput> res = call_engine([&] { return engine.engine->run(samples.subspan(a, b - a), req); });
    if (!res) {
      failure = fail("meeting transcription failed: " + res.error().full());
      break;
    }
    const double c0 = static_cast<double>(a) / 16000.0, c1 = static_cast<double>(b) / 16000.0;
    auto clampt = [&](double t) { return std::clamp(t, c0, c1); };
    std::vector<MeetingSegment> segs;
    for (std::size_t si = 0; si < res->segments.size(); ++si) {
      const auto& sg = res->segments[si];
      auto text = trim(sg.text);
      if (text.empty()) continue;
      MeetingSegment ms;
      ms.text = text;
      ms.start = clampt(c0 + sg.start_ms / 1000.0);
      ms.end = clampt(c0 + sg.end_ms / 1000.0);
      for (const auto& w : res->words) {
        if (w.segment != static_cast<std::int32_t>(si) || trim(w.text).empty()) continue;
        MeetingWord mw{w.text, std::nullopt, clampt(c0 + w.start_ms / 1000.0), clampt(c0 + w.end_ms / 1000.0)};
        const std::size_t nt = res->tokens.size();
        std::size_t first = std::min<std::size_t>(std::max(w.first_token, 0), nt);
        std::size_t last = std::min<std::size_t>(first + std::max(w.n_tokens, 0), nt);
        double sum = 0;
        int cnt = 0;
        for (std::size_t t = first; t < last; ++t)
          if (const float p = res->tokens[t].probability; std::isfinite(p)) {
            sum += p;
            ++cnt;
          }
        if (cnt) mw.probability = static_cast<float>(sum / cnt);
        ms.words.push_back(std::move(mw));
      }
      if (ms.words.empty()) {
        std::vector<std::string> words;
        std::size_t pos = 0;
        while (pos < text.size()) {
          auto b2 = text.find_first_not_of(" \t\r\n", pos);
          if (b2 == std::string::npos) break;
          auto e2 = text.find_first_of(" \t\r\n", b2);
          words.push_back(text.substr(b2, e2 == std::string::npos ? std::string::npos : e2 - b2));
          pos = e2 == std::string::npos ? text.size() : e2;
        }
        double C = 0;
        for (auto& w : words) C += static_cast<double>(w.size() + 1);
        double D = std::max(ms.end - ms.start, 0.0), acc = 0;
        for (auto& w : words) {
          double c = static_cast<double>(w.size() + 1);
          ms.words.push_back({w, std::nullopt, ms.start + D * acc / C, ms.start + D * (acc + c) / C});
          acc += c;
        }
      }
      segs.push_back(std::move(ms));
    }
    if (segs.empty()) {
      auto full = trim(res->text);
      if (!full.empty()) segs.push_back({full, {}, c0, c1});
    }
    std::stable_sort(segs.begin(), segs.end(), [](auto& x, auto& y) { return x.start < y.start; });
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (i == 0) segs[i].start = c0;
      if (i + 1 < segs.size()) segs[i].end = std::max(segs[i + 1].start, segs[i].start);
      else segs[i].end = c1;
    }
    for (auto& sg : segs) out.push_back(std::move(sg));
  }
  double elapsed = std::chrono::duration<double>(clock.now() - t0).count();
  return_engine(std::move(engine), model_id);
  if (!failure) return fail(failure.error());
  double speech = 0;
  for (const auto& [cs, ce] : chunks) speech += ce - cs;
  log::info(kLogTarget, "meeting: {} chunks, {:.1f}s of speech → {} segments in {:.1f}s ({:.1f}x real-time)",
            chunks.size(), speech, out.size(), elapsed, speech / std::max(elapsed, 0.001));
  return out;
}

Result<std::vector<MeetingSegment>> TranscriptionManager::transcribe_meeting_whole(
    const std::string& model_id, std::span<const float> samples, const std::vector<std::string>& vocabulary,
    const std::optional<std::string>& language) {
  {
    std::unique_lock l(s_->loading_mu);
    s_->loading_cv.wait(l, [&] { return !s_->is_loading; });
  }
  bool loaded = current_model() == model_id && (has_engine_in_slot() || worker_holds_engine());
  if (!loaded) {
    log::info(kLogTarget, "meeting: loading '{}'", model_id);
    if (auto r = load_model(model_id); !r) return fail(r.error());
  }
  s_->last_activity.store(wall_ms());
  auto taken = take_engine();
  if (!taken) return fail("the meeting model is not loaded");
  LoadedEngine engine = std::move(*taken);
  if (!engine.is_native()) {
    return_engine(std::move(engine), model_id);
    return fail("the meeting model must be a whisper-family (GGUF) model — '" + model_id + "' is not");
  }
  RunRequest req;
  req.language = language;
  req.segment_timestamps = true;
  std::string prompt;
  for (std::size_t i = 0; i < vocabulary.size(); ++i) prompt += (i ? ", " : "") + vocabulary[i];
  if (!prompt.empty()) req.initial_prompt = prompt;
  auto& clock = *s_->opts.clock;
  auto t0 = clock.now();
  Result<EngineOutput> res = call_engine([&] { return engine.engine->run(samples, req); });
  double elapsed = std::chrono::duration<double>(clock.now() - t0).count();
  return_engine(std::move(engine), model_id);
  if (!res) return fail("meeting transcription failed: " + res.error().full());
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  std::vector<MeetingSegment> out;
  for (const auto& sg : res->segments) {
    auto text = trim(sg.text);
    if (text.empty()) continue;
    out.push_back({text, {}, sg.start_ms / 1000.0, sg.end_ms / 1000.0});
  }
  if (out.empty())
    if (auto full = trim(res->text); !full.empty()) out.push_back({full, {}, 0.0, duration});
  log::info(kLogTarget, "meeting: {}s of audio → {} segments in {}s ({}x real-time)", duration, out.size(), elapsed,
            duration / std::max(elapsed, 0.001));
  return out;
}

}  // namespace bf::transcription
