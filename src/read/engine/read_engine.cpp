// The read engine's state machine and worker loop. Lock order: state, then voice id. The
// worker never holds the state lock while rendering, playing or sleeping, and never holds the
// state lock and the voice lock together.
#include "read/engine/read_engine.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace bf::read {

namespace {
constexpr const char* T = "brook_fen_read::engine";

std::uint64_t to_ms(Duration d) {
  if (d.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  return ns / 1'000'000;  // seconds × 1000 + nanoseconds ÷ 10^6, truncated
}
}  // namespace

Duration clip_duration(const SentenceAudio& clip) {
  if (clip.sample_rate == 0 || !clip.samples) return Duration{0};
  const auto n = static_cast<unsigned __int128>(clip.samples->size());
  const auto ns = n * 1'000'000'000u / clip.sample_rate;
  return Duration{static_cast<std::int64_t>(ns)};
}

SentenceAudio make_sentence_audio(std::vector<float> samples, std::string text, std::uint32_t rate) {
  return SentenceAudio{std::make_shared<const std::vector<float>>(std::move(samples)),
                       std::make_shared<const std::string>(std::move(text)), rate};
}

std::string ReadError::code() const {
  switch (kind) {
    case Kind::NoVoice: return "read_no_voice";
    case Kind::VoiceMissing: return "read_voice_missing";
    case Kind::VoiceLoad: return "read_voice_load";
    case Kind::Phonemize: return "read_phonemize";
    case Kind::Inference: return "read_inference";
    case Kind::Empty: return "read_empty";
    case Kind::NoLanguageVoice: return "read_no_language_voice";
  }
  return "read_inference";
}

std::string ReadError::text() const {
  switch (kind) {
    case Kind::NoVoice: return "no voice is installed or selected";
    case Kind::VoiceMissing: return fmt::format("voice files missing: {}", detail);
    case Kind::VoiceLoad: return fmt::format("voice failed to load: {}", detail);
    case Kind::Phonemize: return fmt::format("phonemizer failed (espeak-ng data?): {}", detail);
    case Kind::Inference: return fmt::format("synthesis failed: {}", detail);
    case Kind::Empty: return "nothing to say";
    case Kind::NoLanguageVoice: return fmt::format("no {} voice is installed on this computer", detail);
  }
  return detail;
}

std::string OutputError::code() const {
  return kind == Kind::NoDevice ? "read_no_output_device" : "read_output_failed";
}
std::string OutputError::text() const {
  return kind == Kind::NoDevice ? fmt::format("no audio output device: {}", detail)
                                : fmt::format("audio output failed: {}", detail);
}

std::string ReadOutcome::debug_name() const {
  switch (kind) {
    case Kind::Speaking: return "Speaking";
    case Kind::Paused: return "Paused";
    case Kind::Resumed: return "Resumed";
    case Kind::Stopped: return "Stopped";
    case Kind::Idle: return "Idle";
    case Kind::NotPlaying: return "NotPlaying";
    case Kind::NothingToResume: return "NothingToResume";
    case Kind::NothingToSkip: return "NothingToSkip";
    case Kind::End: return "End";
    case Kind::At: return fmt::format("At({})", index);
    case Kind::Empty: return "Empty";
  }
  return "Idle";
}

std::shared_ptr<ReadEngine> ReadEngine::create(std::unique_ptr<AudioOutput> output, ReadEngineOptions options) {
  return std::shared_ptr<ReadEngine>(new ReadEngine(std::move(output), std::move(options)));
}

ReadEngine::ReadEngine(std::unique_ptr<AudioOutput> output, ReadEngineOptions options)
    : output_(std::move(output)),
      clock_(options.clock ? std::move(options.clock) : Clock::system()),
      start_thread_(std::move(options.start_thread)) {
  if (!start_thread_) {
    start_thread_ = [](const std::string& name, std::function<void()> body) {
      try {
        std::thread t([name, body = std::move(body)] {
          set_thread_name(name);
          body();
        });
        t.detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
}

void ReadEngine::set_listener(ReadListener listener) {
  std::lock_guard g(listener_mu_);
  listener_ = std::make_shared<ReadListener>(std::move(listener));
}

void ReadEngine::set_voice(std::unique_ptr<SpeechVoice> voice) {
  std::string id = voice ? voice->id() : std::string();
  {
    std::lock_guard g(voice_mu_);
    voice_.reset();
    voice_ = std::move(voice);
  }
  std::lock_guard g(voice_id_mu_);
  voice_id_ = std::move(id);
}

std::optional<std::string> ReadEngine::voice_id() const {
  std::lock_guard g(voice_id_mu_);
  return voice_id_;
}

float ReadEngine::set_speed(float speed) {
  if (std::isnan(speed)) speed = 1.0f;
  const float c = std::clamp(speed, 0.5f, 2.0f);
  const float stored = std::round(c * 100.0f) / 100.0f;
  speed_.store(stored, std::memory_order_release);
  ReadSnapshot snap;
  {
    auto l = lock();
    snap = snapshot(l);
  }
  notify(snap);
  return stored;
}

ReadSnapshot ReadEngine::snapshot(const std::unique_lock<std::mutex>&) {
  ReadSnapshot s;
  s.seq = ++snapshots_taken_;
  if (state_.current) {
    s.sentence_ms = to_ms(clip_duration(state_.current->clip));
    s.position_ms = to_ms(state_.current->playback->position());
  } else if (state_.paused_audio && state_.paused) {
    s.sentence_ms = to_ms(clip_duration(state_.paused_audio->clip));
    s.position_ms = to_ms(state_.paused_audio->position);
  }
  {
    std::lock_guard g(voice_id_mu_);
    s.voice = voice_id_;
  }
  s.speed = speed_.load(std::memory_order_acquire);
  s.error = state_.error;
  s.sentences = state_.sentences;
  s.audio_stop_ms = state_.audio_stop_ms;
  s.resume_pos_ms = state_.resume_pos_ms;
  s.index = state_.index;
  s.playing = state_.playing;
  s.paused = state_.paused;
  s.synthesizing = state_.synthesizing;
  return s;
}

ReadSnapshot ReadEngine::status() {
  auto l = lock();
  return snapshot(l);
}

void ReadEngine::notify(const ReadSnapshot& snap) {
  std::lock_guard order(notify_mu_);
  if (snap.seq <= delivered_) return;  // a later state has been handed over already
  delivered_ = snap.seq;
  std::shared_ptr<ReadListener> l;
  {
    std::lock_guard g(listener_mu_);
    l = listener_;
  }
  if (l && *l) (*l)(snap);
}

void ReadEngine::record_error(const std::string& code, const std::string& detail) {
  bf::log::warn(T, "read: {}: {}", code, detail);
  state_.error = std::make_pair(code, detail);
}

void ReadEngine::go_idle() {
  state_.playing = false;
  state_.paused = false;
  state_.synthesizing = false;
  state_.index = -1;
}

bool ReadEngine::settle(const std::unique_lock<std::mutex>& held) {
  if (!state_.next || audible(held)) return false;
  state_.current = std::move(state_.next);
  state_.next.reset();
  state_.index = static_cast<std::int32_t>(state_.current->index);
  state_.synthesizing = false;
  return true;
}

bool ReadEngine::first_heard(const std::unique_lock<std::mutex>&) {
  auto& cur = state_.current;
  if (!cur || !cur->unheard_from) return false;
  if (!cur->playback->finished() && cur->playback->position() <= *cur->unheard_from) return false;
  cur->unheard_from.reset();
  return true;
}

bool ReadEngine::audible(const std::unique_lock<std::mutex>&) {
  return state_.current && !state_.current->playback->finished();
}

void ReadEngine::halt(const std::unique_lock<std::mutex>& held, bool keep) {
  const auto t0 = clock_->now();
  generation_.fetch_add(1);
  // What a pause keeps is the sentence heard: a clip queued behind it has not been heard yet.
  settle(held);
  if (state_.current) {
    CurrentPlayback cur = std::move(*state_.current);
    state_.current.reset();
    // Read before the stop, which drops what the output still holds.
    const Duration pos = cur.playback->position();
    cur.playback->stop();
    if (keep) {
      state_.resume_pos_ms = to_ms(pos);
      state_.paused_audio = PausedAudio{cur.clip, cur.index, pos};
    }
  }
  if (state_.next) {
    state_.next->playback->stop();
    state_.next.reset();
  }
  state_.synthesizing = false;
  const auto t1 = clock_->now();
  state_.audio_stop_ms = t1 < t0 ? 0.0 : std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void ReadEngine::start_worker(const std::unique_lock<std::mutex>&, std::uint32_t start_index) {
  const std::uint64_t g = generation_.fetch_add(1) + 1;
  state_.playing = true;
  state_.paused = false;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<ReadEngine> weak = weak_from_this();
  {
    std::lock_guard c(workers_->mu);
    ++workers_->live;
  }
  auto gone = [workers = workers_] {
    {
      std::lock_guard c(workers->mu);
      --workers->live;
    }
    workers->cv.notify_all();
  };
  const bool started = start_thread_(fmt::format("brook-fen-read-worker-{}", g), [weak, g, start_index, running, gone] {
    if (auto self = weak.lock()) self->worker_loop(g, start_index);
    running->store(false);
    gone();
  });
  if (!started) {
    gone();
    // Showing "playing" with no worker behind it would leave the player stuck: report it.
    running->store(false);
    state_.worker_running.reset();
    record_error("read_output_failed", "audio output failed: the read worker thread could not be started");
    go_idle();
    return;
  }
  state_.worker_running = std::move(running);
}

void ReadEngine::worker_loop(std::uint64_t g, std::uint32_t s) {
  if (!current_gen(g)) return;  // a pause or stop came before this worker ran: open no stream
  // Ends the reading on an error; the sentence still heard is cut with the output.
  auto fail = [&](const std::string& code, const std::string& text) {
    ReadSnapshot snap;
    {
      auto l = lock();
      if (!current_gen(g)) return;
      record_error(code, text);
      go_idle();
      state_.current.reset();
      state_.next.reset();
      snap = snapshot(l);
    }
    notify(snap);
  };
  auto player = output_->open();
  if (!player) {
    fail(player.error().code(), player.error().text());
    return;
  }
  std::shared_ptr<const std::vector<std::string>> sentences;
  {
    auto l = lock();
    sentences = state_.sentences;
  }
  // Waits while g is current: until the output has taken all that was queued (`heard` false),
  // or until all of it has been heard (true), moving the sentence heard on as it is heard.
  // False once g is stale.
  auto wait = [&](bool heard) {
    while (true) {
      bool done, moved;
      ReadSnapshot snap;
      {
        auto l = lock();
        if (!current_gen(g)) return false;
        moved = settle(l) || first_heard(l);
        if (heard) done = !audible(l);
        else done = !state_.next && (!state_.current || state_.current->playback->mixed());
        if (moved) snap = snapshot(l);
      }
      if (moved) notify(snap);
      if (done) return true;
      clock_->sleep_for(std::chrono::milliseconds(40));
    }
  };
  for (std::uint32_t i = s; i < sentences->size(); ++i) {
    if (!current_gen(g)) return;
    std::optional<SentenceAudio> clip;
    Duration start{0};
    {
      auto l = lock();
      if (state_.paused_audio && i == s && state_.paused_audio->index == i) {
        clip = std::move(state_.paused_audio->clip);
        start = state_.paused_audio->position;
        state_.paused_audio.reset();
      }
    }
    if (!clip) {
      bool shown = false;
      ReadSnapshot snap;
      {
        auto l = lock();
        if (!current_gen(g)) return;
        // While the end of the sentence before is still heard, that sentence stays the one
        // shown; otherwise the rendering is.
        if (!audible(l)) {
          state_.current.reset();
          state_.index = static_cast<std::int32_t>(i);
          state_.synthesizing = true;
          snap = snapshot(l);
          shown = true;
        }
      }
      if (shown) notify(snap);
      const float speed = speed_.load(std::memory_order_acquire);
      VoiceResult<SentenceAudio> r = std::unexpected(ReadError::no_voice());
      {
        std::lock_guard vg(voice_mu_);
        if (voice_) r = voice_->synthesize((*sentences)[i], speed);
      }
      if (!current_gen(g)) return;
      if (!r) {
        if (r.error().kind == ReadError::Kind::NoVoice) {
          fail(r.error().code(), r.error().text());
          return;
        }
        {
          auto l = lock();
          if (!current_gen(g)) return;
          record_error(r.error().code(), r.error().text());
          snap = snapshot(l);
        }
        notify(snap);
        continue;
      }
      clip = std::move(*r);
    }
    const float volume = volume_.load(std::memory_order_acquire);
    auto pb = (*player)->play(volume, *clip, start);
    if (!pb) {
      fail(pb.error().code(), pb.error().text());
      return;
    }
    {
      bool shown = false;
      ReadSnapshot snap;
      {
        auto l = lock();
        if (!current_gen(g)) {
          (*pb)->stop();
          return;
        }
        // Behind a sentence still heard, it plays right after that one's end, in the same
        // stream, and is shown once that end has been heard.
        if (audible(l)) {
          state_.next = CurrentPlayback{*clip, std::move(*pb), i, std::nullopt};
        } else {
          state_.index = static_cast<std::int32_t>(i);
          state_.synthesizing = false;
          state_.current = CurrentPlayback{*clip, std::move(*pb), i, start};
          snap = snapshot(l);
          shown = true;
        }
      }
      if (shown) notify(snap);
    }
    if (!wait(false)) return;
  }
  // The last sentence is heard to its end before the output closes.
  if (!wait(true)) return;
  ReadSnapshot snap;
  {
    auto l = lock();
    if (!current_gen(g)) return;
    go_idle();
    state_.current.reset();
    state_.next.reset();
    snap = snapshot(l);
  }
  notify(snap);
}

ReadOutcome ReadEngine::pause() {
  ReadOutcome out{ReadOutcome::Kind::NotPlaying};
  ReadSnapshot snap;
  {
    auto l = lock();
    const bool worker_alive = state_.worker_running && state_.worker_running->load();
    if (state_.playing || (worker_alive && !state_.paused)) {
      halt(l, true);
      state_.playing = false;
      state_.paused = true;
      out = {ReadOutcome::Kind::Paused};
    }
    snap = snapshot(l);
  }
  notify(snap);
  return out;
}

ReadOutcome ReadEngine::toggle() {
  ReadOutcome out{ReadOutcome::Kind::Idle};
  ReadSnapshot snap;
  {
    auto l = lock();
    if (state_.playing) {
      halt(l, true);
      state_.playing = false;
      state_.paused = true;
      out = {ReadOutcome::Kind::Paused};
    } else if (state_.paused) {
      if (state_.sentences->empty()) {
        out = {ReadOutcome::Kind::NothingToResume};
      } else {
        start_worker(l, state_.index < 0 ? 0u : static_cast<std::uint32_t>(state_.index));
        out = {ReadOutcome::Kind::Resumed};
      }
    }
    snap = snapshot(l);
  }
  notify(snap);
  return out;
}

ReadOutcome ReadEngine::skip(std::int32_t delta) {
  ReadOutcome out;
  ReadSnapshot snap;
  {
    auto l = lock();
    if (state_.sentences->empty() || (!state_.playing && !state_.paused)) return {ReadOutcome::Kind::NothingToSkip};
    std::int64_t target = static_cast<std::int64_t>(state_.index) + delta;
    if (target < 0) target = 0;
    if (static_cast<std::uint64_t>(target) < state_.sentences->size()) {
      halt(l, false);
      state_.paused_audio.reset();
      state_.index = static_cast<std::int32_t>(target);
      start_worker(l, static_cast<std::uint32_t>(target));
      out = ReadOutcome::at(static_cast<std::uint32_t>(target));
    } else {
      halt(l, false);
      state_.paused_audio.reset();
      state_.resume_pos_ms = 0;
      state_.playing = false;
      state_.paused = false;
      state_.index = -1;
      out = {ReadOutcome::Kind::End};
    }
    snap = snapshot(l);
  }
  notify(snap);
  return out;
}

bool ReadEngine::wait_for_workers(Duration limit) {
  std::unique_lock c(workers_->mu);
  return workers_->cv.wait_for(c, limit, [&] { return workers_->live == 0; });
}

void ReadEngine::stop() {
  ReadSnapshot snap;
  {
    auto l = lock();
    halt(l, false);
    state_.paused_audio.reset();
    state_.resume_pos_ms = 0;
    state_.playing = false;
    state_.paused = false;
    state_.index = -1;
    snap = snapshot(l);
  }
  notify(snap);
}

void ReadEngine::speak_sentences(std::vector<std::string> sentences) {
  ReadSnapshot snap;
  {
    auto l = lock();
    halt(l, false);
    state_.paused_audio.reset();
    state_.resume_pos_ms = 0;
    state_.playing = false;
    state_.paused = false;
    state_.index = -1;
    state_.error.reset();
    state_.sentences = std::make_shared<const std::vector<std::string>>(std::move(sentences));
    start_worker(l, 0);
    snap = snapshot(l);
  }
  notify(snap);
}

}  // namespace bf::read
