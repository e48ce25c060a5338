// The live preview: a worker that holds the engine while the recording streams into it and
// sends the text as it grows.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "text/learned_fixes.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription/manager_state.hpp"
#include "managers/transcription/manager_util.hpp"

namespace bf::transcription {

bool TranscriptionManager::start_stream() {
  if (s_->stream_feed.active() || s_->stream_worker_token.load() != 0) {
    log::warn(kLogTarget, "start_stream called while a stream worker is already active");
    return false;
  }
  std::uint64_t token = s_->stream_token_counter.fetch_add(1);
  std::uint64_t expected = 0;
  if (!s_->stream_worker_token.compare_exchange_strong(expected, token)) {
    log::warn(kLogTarget, "start_stream lost a race with another stream worker");
    return false;
  }
  auto [tx, rx] = make_channel<StreamMessage>();
  s_->stream_feed.install(std::move(tx));
  s_->streaming.store(false);
  auto shared_rx = std::make_shared<Receiver<StreamMessage>>(std::move(rx));
  // It ends when its feed closes, which the manager's shutdown does before joining it.
  if (!s_->threads.spawn("bf-live-preview", [m = internal_handle(), shared_rx, token](std::stop_token) {
        live_preview_stream(m, std::move(*shared_rx), token);
      })) {
    s_->stream_feed.clear();
    std::uint64_t t = token;
    s_->stream_worker_token.compare_exchange_strong(t, 0);
    return false;
  }
  return true;
}

void TranscriptionManager::end_live_preview_feed() {
  if (auto tx = s_->stream_feed.close()) {
    (void)tx->send(StreamAbort{});
    tx->reset();
  }
  s_->streaming.store(false);
}

void TranscriptionManager::clear_streaming() { s_->streaming.store(false); }

Result<std::optional<std::string>> TranscriptionManager::finish_live_preview(Clock::duration limit) {
  auto tx = s_->stream_feed.close();
  if (!tx) return std::optional<std::string>();
  auto [reply_tx, reply_rx] = make_channel<std::optional<StreamResult>>();
  const bool sent = tx->send(StreamFinish{std::move(reply_tx)});
  tx->reset();
  if (!sent) return std::optional<std::string>();
  Clock& clock = *s_->opts.clock;
  RecvStatus status = RecvStatus::ok;
  auto reply = reply_rx.recv_until(clock, clock.now() + limit, &status);
  if (!reply && status == RecvStatus::timeout) {
    s_->streaming.store(false);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::string wait = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
    return fail(fmt::format("Timed out waiting {} for live transcription to finalize", wait));
  }
  if (!reply || !*reply) return std::optional<std::string>();
  const StreamResult& r = **reply;
  auto st = s_->opts.settings->read();
  std::string text = clean_transcript(r.text, st, false, r.source, r.model_languages);
  if (s_->opts.hooks)
    if (const auto* fixes = s_->opts.hooks->learned_fixes()) text = text::vocab::apply_learned_fixes(fixes, text);
  maybe_unload_immediately("streaming transcription");
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

namespace {
// Queued blocks gathered into one feed stop growing past this (10 s of audio).
constexpr std::size_t kMaxGatheredSamples = 10 * kSampleRate;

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
  RunRequest req;
  req.language = plan.source_language;
  req.target_language = plan.target_language;
  req.task = plan.task;
  Result<void> begun = call_engine([&] { return e.stream_begin(req); });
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
  // A message taken while gathering blocks, for the next turn.
  std::optional<StreamMessage> held;
  // The stream's text then lacks that block's words: the preview goes on, but the final text
  // comes from the whole recording.
  bool lost_block = false;
  for (;;) {
    auto msg = held ? std::exchange(held, std::nullopt) : rx.recv();
    if (!msg) break;
    if (auto* blk = std::get_if<StreamSamples>(&*msg)) {
      s.last_activity.store(m.wall_ms());
      ++blocks_fed;
      // Blocks that queued up while the engine worked go in one feed: an engine behind the
      // audio then takes the chunks that are ready in one pass instead of one pass each.
      while (blk->samples.size() < kMaxGatheredSamples) {
        auto more = rx.try_recv();
        if (!more) break;
        auto* next = std::get_if<StreamSamples>(&*more);
        if (next == nullptr) {
          held = std::move(more);
          break;
        }
        ++blocks_fed;
        blk->samples.insert(blk->samples.end(), next->samples.begin(), next->samples.end());
      }
      samples_fed += blk->samples.size();
      if (blk->samples.size() >= (1ull << 31)) {
        log::warn(kLogTarget, "stream feed failed: {}",
                  fmt::format("block of {} samples is more than the largest signed 32-bit count", blk->samples.size()));
        lost_block = true;
        continue;
      }
      auto t = clock.now();
      Result<StreamUpdate> u = call_engine([&] { return e.stream_feed(blk->samples); });
      if (!u) {
        log::warn(kLogTarget, "stream feed failed: {}", u.error().full());
        lost_block = true;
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
      Result<void> f = call_engine([&] { return e.stream_finalize(); });
      compute += secs(clock.now() - t);
      if (f && lost_block) {
        log::error(kLogTarget, "the stream lost audio that a feed refused; falling back to batch transcription");
      } else if (f) {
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

}  // namespace bf::transcription
