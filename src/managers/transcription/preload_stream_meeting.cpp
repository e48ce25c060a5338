// Pack preload, the live preview worker and meeting chunks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "managers/transcription/language_packs.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/manager_state.hpp"

namespace bf::transcription {

namespace {
std::uint64_t ms_since(const Clock& c, Clock::time_point t) {
  auto d = c.now() - t;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

// ---- preload ----

TranscriptionManager::PacksToPreload TranscriptionManager::packs_to_preload() {
  auto st = s_->opts.settings->read();
  auto cands = language_packs::pack_candidates(*s_->opts.registry);
  PacksToPreload out;
  out.dictation =
      language_packs::resolve_model_for_language(cands, st.selected_model, st.selected_language, std::nullopt);
  auto it = st.bindings.find("transcribe_alt");
  if (it != st.bindings.end() && !trim(it->second.current_binding).empty()) {
    auto alt = language_packs::resolve_model_for_language(cands, st.selected_model, st.selected_language,
                                                          st.alt_input_language);
    if (alt != out.dictation) out.alternate = alt;
  }
  return out;
}

void TranscriptionManager::preload_pack(const std::string& id, std::string_view reason) {
  auto& clock = *s_->opts.clock;
  const auto releases = s_->kept_pack_releases.load();
  auto info = s_->opts.registry->get_model_info(id);
  if (!info) {
    log::info(kLogTarget, "pack preload ({}): {} skipped (unknown pack)", reason, id);
    return;
  }
  if (current_model() == id || kept_pack_id() == id) {
    log::info(kLogTarget, "pack preload ({}): {} already loaded", reason, id);
    return;
  }
  if (!info->is_downloaded) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "not downloaded");
    return;
  }
  auto st = s_->opts.settings->read();
  if (st.model_unload_timeout == settings::ModelUnloadTimeout::immediately) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "models unload immediately");
    return;
  }
  auto free = s_->opts.system->free_memory_bytes();
  std::uint64_t size = info->size_mb > (std::numeric_limits<std::uint64_t>::max() >> 20)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : info->size_mb << 20;
  std::uint64_t need = size > std::numeric_limits<std::uint64_t>::max() - (4ull << 30)
                           ? std::numeric_limits<std::uint64_t>::max()
                           : size + (4ull << 30);
  if (!free || *free < need) {
    log::info(kLogTarget, "pack preload ({}): {} skipped ({})", reason, id, "not enough free memory to keep both");
    return;
  }
  auto path = model_files_ready(id);
  if (!path) {
    log::warn(kLogTarget, "pack preload ({}): {} failed ({})", reason, id, path.error().full());
    return;
  }
  {
    std::lock_guard g(s_->preload_mu);
    s_->preload_in_progress = id;
  }
  struct ClearPreload {
    State& s;
    const std::string& id;
    ~ClearPreload() {
      {
        std::lock_guard g(s.preload_mu);
        if (s.preload_in_progress == id) s.preload_in_progress.reset();
      }
      s.preload_cv.notify_all();
    }
  } clear_preload{*s_, id};
  log::info(kLogTarget, "pack preload ({}): {} loading", reason, id);
  auto t0 = clock.now();
  auto built = load_engine_for_model(id, *info, *path, std::nullopt, false);
  if (!built) {
    log::warn(kLogTarget, "pack preload ({}): {} failed ({})", reason, id, built.error().full());
    return;
  }
  auto ms = ms_since(clock, t0);
  bool guard = try_begin_loading();
  struct EndLoading {
    TranscriptionManager& m;
    bool held;
    ~EndLoading() {
      if (held) m.end_loading();
    }
  } end_loading_guard{*this, guard};
  auto current = current_model();
  if (s_->kept_pack_releases.load() != releases) {
    log::info(kLogTarget, "pack preload ({}): {} discarded ({}), loaded in {} ms", reason, id,
              "settings changed while it loaded", ms);
    return;
  }
  if (current && *current == id) {
    log::info(kLogTarget, "pack preload ({}): {} discarded ({}), loaded in {} ms", reason, id, "already in use", ms);
    return;
  }
  if (current || !guard) {
    std::optional<KeptPack> dropped;
    {
      std::lock_guard g(s_->kept_mu);
      dropped = std::move(s_->kept_pack);
      s_->kept_pack = KeptPack{id, std::move(*built)};
    }
    log::info(kLogTarget, "pack preload ({}): {} kept in memory, loaded in {} ms", reason, id, ms);
    return;
  }
  if (current_model()) {
    log::info(kLogTarget, "pack preload ({}): {} discarded (already in use), loaded in {} ms", reason, id, ms);
    return;
  }
  {
    std::lock_guard g(s_->engine_mu);
    s_->engine.reset();
    s_->engine = std::move(*built);
  }
  {
    std::lock_guard g(s_->model_mu);
    s_->loaded_model_id = id;
  }
  s_->last_activity.store(wall_ms());
  emit_state({"loading_completed", id, info->name, std::nullopt});
  log::info(kLogTarget, "pack preload ({}): {} loaded in {} ms", reason, id, ms);
}

void TranscriptionManager::preload_packs_at_launch() {
  s_->opts.clock->sleep_for(std::chrono::seconds(60));
  auto& sys = *s_->opts.system;
  if (auto why = launch_preload_skip_reason(sys.total_memory_bytes(), sys.on_battery())) {
    log::info(kLogTarget, "speech packs: launch preload skipped ({})", *why);
    return;
  }
  auto packs = packs_to_preload();
  preload_pack(packs.dictation, "launch");
  if (packs.alternate) preload_pack(*packs.alternate, "launch");
}

void TranscriptionManager::preload_packs_after_settings_change(std::string_view reason) {
  auto packs = packs_to_preload();
  if (packs.alternate) preload_pack(*packs.alternate, reason);
}

// ---- live preview ----

void TranscriptionManager::start_stream() {
  if (s_->stream_feed.active() || s_->stream_worker_token.load() != 0) {
    log::warn(kLogTarget, "start_stream called while a stream worker is already active");
    return;
  }
  std::uint64_t token = s_->stream_token_counter.fetch_add(1);
  std::uint64_t expected = 0;
  if (!s_->stream_worker_token.compare_exchange_strong(expected, token)) {
    log::warn(kLogTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [tx, rx] = make_channel<StreamMessage>();
  s_->stream_feed.install(std::move(tx));
  s_->streaming.store(false);
  std::thread(live_preview_stream, *this, std::move(rx), token).detach();
}

namespace {
void drain(Receiver<StreamMessage>& rx) {
  while (auto m = rx.recv()) {
    if (auto* f = std::get_if<StreamFinish>(&*m)) {
      (void)f->reply.send(std::nullopt);
      break;
    }
    if (std::holds_alternative<StreamAbort>(*m)) break;
  }
  rx.reset();
}
}  // namespace

void live_preview_stream(TranscriptionManager m, Receiver<StreamMessage> rx, std::uint64_t token) {
  auto& s = *m.s_;
  auto& clock = *s.opts.clock;
  struct Release {
    State& s;
    std::uint64_t token;
    ~Release() {
      if (s.stream_worker_token.load() == token) s.streaming.store(false);
      std::uint64_t t = token;
      s.stream_engine_holder.compare_exchange_strong(t, 0);
      t = token;
      s.stream_worker_token.compare_exchange_strong(t, 0);
    }
  } release{s, token};
  {
    std::unique_lock l(s.loading_mu);
    s.loading_cv.wait(l, [&] { return !s.is_loading; });
  }
  std::string model = m.current_model().value_or("");
  std::uint64_t zero = 0;
  if (!s.stream_engine_holder.compare_exchange_strong(zero, token)) {
    log::warn(kLogTarget, "Live preview: another worker already holds the transcription engine");
    s.stream_feed.clear();
    drain(rx);
    return;
  }
  auto taken = m.take_engine();
  if (!taken) {
    log::info(kLogTarget,
              "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch transcription",
              model);
    std::uint64_t t = token;
    s.stream_engine_holder.compare_exchange_strong(t, 0);
    s.stream_feed.clear();
    drain(rx);
    return;
  }
  LoadedEngine engine = std::move(*taken);
  if (!engine.is_native()) {
    log::info(kLogTarget,
              "Live preview: model '{}' is not a transcribe-native model; streaming is unavailable, using batch "
              "transcription",
              model);
    m.return_engine(std::move(engine), model);
    s.stream_feed.clear();
    drain(rx);
    return;
  }
  SpeechEngine& e = *engine.engine;
  auto caps = e.capabilities();
  std::string langs = "[";
  for (std::size_t i = 0; i < caps.languages.size(); ++i) langs += (i ? ", \"" : "\"") + caps.languages[i] + "\"";
  langs += "]";
  log::info(kLogTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
            model, caps.arch, caps.variant, caps.streaming, caps.translate, langs);
  if (!caps.streaming) {
    m.return_engine(std::move(engine), model);
    s.stream_feed.clear();
    drain(rx);
    return;
  }
  auto st = s.opts.settings->read();
  std::string requested = language_override().value_or(st.selected_language);
  auto info = s.opts.registry->get_model_info(model);
  std::string resolved = info ? resolve_language_intent(requested, caps.languages, caps.language_detection) : requested;
  auto plan = native_run_plan(st.translate_to_english, resolved, caps.languages, caps.translate);
  LanguageSource source = derive_language_evidence(requested, plan.source_language, caps.languages,
                                                   plan.target_language == std::optional<std::string>("en"));
  RunRequest req{plan.source_language, plan.target_language, plan.task, std::nullopt};
  Result<void> begun = fail("engine failed");
  try {
    begun = e.stream_begin(req);
  } catch (const std::exception& ex) {
    begun = fail(ex.what());
  } catch (...) {
    begun = fail("unknown panic");
  }
  if (!begun) {
    log::error(kLogTarget, "Failed to begin stream: {}", begun.error().full());
    m.return_engine(std::move(engine), model);
    drain(rx);
    return;
  }
  s.streaming.store(true);
  s.last_activity.store(m.wall_ms());
  log::info(kLogTarget, "Live streaming transcription started (model '{}', backend '{}')", model, e.backend_name());
  double compute = 0.0;
  std::uint64_t samples_fed = 0, blocks_fed = 0, updates = 0;
  StreamUpdate last;
  auto stats_at = clock.now();
  std::optional<Sender<std::optional<StreamResult>>> reply;
  std::optional<StreamResult> result;
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (;;) {
    auto msg = rx.recv();
    if (!msg) break;
    if (auto* blk = std::get_if<StreamSamples>(&*msg)) {
      s.last_activity.store(m.wall_ms());
      ++blocks_fed;
      samples_fed += blk->samples.size();
      if (blk->samples.size() >= (1ull << 31)) {
        log::warn(kLogTarget, "stream feed failed: {}",
                  fmt::format("block of {} samples is more than the largest signed 32-bit count", blk->samples.size()));
        continue;
      }
      auto t = clock.now();
      Result<StreamUpdate> u = fail("engine failed");
      try {
        u = e.stream_feed(blk->samples);
      } catch (const std::exception& ex) {
        u = fail(ex.what());
      } catch (...) {
        u = fail("unknown panic");
      }
      if (!u) {
        log::warn(kLogTarget, "stream feed failed: {}", u.error().full());
        continue;
      }
      compute += secs(clock.now() - t);
      last = *u;
      if (u->committed_changed || u->tentative_changed) {
        auto txt = e.stream_text();
        nlohmann::ordered_json j;
        j["committed"] = txt.committed;
        j["tentative"] = txt.tentative;
        s.opts.events->emit("stream-text-event", j);
        ++updates;
      }
      if (clock.now() - stats_at > std::chrono::seconds(4)) {
        double streamed = static_cast<double>(samples_fed) / kSampleRate;
        log::debug(kLogTarget,
                   "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
                   "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
                   "updates emitted",
                   streamed, compute, compute > 0 ? streamed / compute : 0.0, last.audio_ms / 1000.0,
                   last.committed_audio_ms / 1000.0, last.pending_audio_ms, last.revision, blocks_fed, updates);
        stats_at = clock.now();
      }
    } else if (auto* fin = std::get_if<StreamFinish>(&*msg)) {
      reply = std::move(fin->reply);
      auto t = clock.now();
      Result<void> f = fail("engine failed");
      try {
        f = e.stream_finalize();
      } catch (const std::exception& ex) {
        f = fail(ex.what());
      } catch (...) {
        f = fail("unknown panic");
      }
      compute += secs(clock.now() - t);
      if (f) {
        if (std::holds_alternative<Unknown>(source)) {
          auto d = e.detected_language();
          if (d && !d->empty() && *d != "auto") source = ModelDetected{*d};
        }
        result = StreamResult{e.stream_text().committed, source, caps.languages};
      } else {
        log::error(kLogTarget, "stream finalize failed: {}; falling back to batch transcription", f.error().full());
      }
      double streamed = static_cast<double>(samples_fed) / kSampleRate;
      log::info(kLogTarget,
                "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
                "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
                "updates emitted, {} chars",
                compute, streamed, compute > 0 ? streamed / compute : 0.0, last.audio_ms / 1000.0,
                last.committed_audio_ms / 1000.0, last.pending_audio_ms, last.revision, blocks_fed, updates,
                result ? result->text.size() : 0);
      break;
    } else {
      e.stream_reset();
    }
  }
  if (!reply || !result) e.stream_reset();
  m.return_engine(std::move(engine), model);
  if (reply) {
    (void)reply->send(std::move(result));
    reply->reset();
  }
  rx.reset();
}

// ---- meetings ----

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
    Result<EngineOutput> res = fail("engine failed");
    try {
      res = engine.engine->run(samples.subspan(a, b - a), req);
    } catch (const std::exception& ex) {
      res = fail(ex.what());
    } catch (...) {
      res = fail("unknown panic");
    }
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
        const std::size_t nt = res->token_probabilities.size();
        std::size_t first = std::min<std::size_t>(std::max(w.first_token, 0), nt);
        std::size_t last = std::min<std::size_t>(first + std::max(w.n_tokens, 0), nt);
        double sum = 0;
        int cnt = 0;
        for (std::size_t t = first; t < last; ++t)
          if (std::isfinite(res->token_probabilities[t])) {
            sum += res->token_probabilities[t];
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

}  // namespace bf::transcription
