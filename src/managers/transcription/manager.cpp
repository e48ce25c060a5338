#include "managers/transcription/manager.hpp"
#include "base/overlay_updates.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "managers/transcription/family_runs.hpp"
#include "managers/transcription/language_packs.hpp"
#include "managers/transcription/manager_state.hpp"
#include "managers/transcription/manager_util.hpp"
#include "managers/transcription/native_engine.hpp"
#include "managers/transcription/progress_reporter.hpp"
#include "text/learned_fixes.hpp"

namespace bf::transcription {

namespace {

constexpr std::uint64_t kKeepWarmHeadroom = 4ull << 30;
// How long the shutdown waits for the manager's own threads (the exit's deadline).
constexpr auto kThreadsStopLimit = std::chrono::seconds(4);

std::mutex g_override_mu;
std::optional<std::string> g_override;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t mb_to_bytes(std::uint64_t mb) {
  return mb > (std::numeric_limits<std::uint64_t>::max() >> 20) ? std::numeric_limits<std::uint64_t>::max()
                                                                 : mb << 20;
}

}  // namespace

void set_language_override(std::optional<std::string> language) {
  std::lock_guard g(g_override_mu);
  g_override = std::move(language);
}
std::optional<std::string> language_override() {
  std::lock_guard g(g_override_mu);
  return g_override;
}

nlohmann::ordered_json ModelStateEvent::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  j["event_type"] = event_type;
  j["model_id"] = opt(model_id);
  j["model_name"] = opt(model_name);
  j["error"] = opt(error);
  return j;
}

std::optional<std::uint64_t> idle_limit_seconds(settings::ModelUnloadTimeout t) {
  using T = settings::ModelUnloadTimeout;
  switch (t) {
    case T::min2: return 120;
    case T::min5: return 300;
    case T::min10: return 600;
    case T::min15: return 900;
    case T::hour1: return 3600;
    case T::sec15: return 15;
    case T::never:
    case T::immediately: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> launch_preload_skip_reason(std::optional<std::uint64_t> memory, std::optional<bool> battery) {
  if (battery.value_or(false)) return "on battery";
  if (!memory) return "memory size unknown";
  if (*memory < 16'664'473'027ull) {
    double gib = static_cast<double>(*memory) / static_cast<double>(1ull << 30);
    return fmt::format("{} GB of memory, below 16 GB", gib);
  }
  return std::nullopt;
}

// ---- StreamFeed ----

void StreamFeed::install(Sender<StreamMessage> tx) {
  {
    std::lock_guard g(mu_);
    tx_ = std::move(tx);
  }
  active_.store(true);
}
void StreamFeed::push(std::span<const float> samples) {
  if (!active_.load(std::memory_order_relaxed)) return;
  std::lock_guard g(mu_);
  if (tx_) (void)tx_->send(StreamSamples{std::vector<float>(samples.begin(), samples.end())});
}
std::optional<Sender<StreamMessage>> StreamFeed::close() {
  active_.store(false);
  std::lock_guard g(mu_);
  auto out = std::move(tx_);
  tx_.reset();
  return out;
}
void StreamFeed::clear() {
  active_.store(false);
  std::lock_guard g(mu_);
  tx_.reset();
}

// ---- construction and lifecycle ----

TranscriptionManager TranscriptionManager::create(ManagerOptions o) {
  if (!o.clock) o.clock = Clock::system();
  if (!o.system) o.system = std::make_shared<LinuxSystemProbe>();
  if (!o.events) o.events = std::make_shared<NullEventSink>();
  bool watch = o.start_idle_watcher;
  auto s = std::make_shared<State>(std::move(o));
  TranscriptionManager m(s, std::make_shared<Owner>(s));
  s->last_activity.store(m.wall_ms());
  if (!s->opts.factory) s->opts.factory = native_engine_factory(s->opts.registry);
  if (watch) {
    MutexLock g(s->watcher_mu);
    s->watcher = Worker("bf-idle-watcher", [s](std::stop_token stop) { idle_watcher_thread(s, stop); });
  }
  return m;
}

// The manager's own threads hold the state through handles without an owner, so the last
// handle from outside ends the watcher however many of them still run.
TranscriptionManager::Owner::~Owner() { TranscriptionManager(state, nullptr).shutdown(); }

TranscriptionManager TranscriptionManager::internal_handle() const { return TranscriptionManager(s_, nullptr); }

void TranscriptionManager::shutdown() {
  {
    std::lock_guard g(s_->shutdown_mu);
    s_->shutdown_signal.store(true);
  }
  s_->shutdown_cv.notify_all();
  // A live preview still streaming ends now instead of when the dictation flow lets it go.
  end_live_preview_feed();
  Worker watcher;
  {
    MutexLock g(s_->watcher_mu);
    watcher = std::move(s_->watcher);
  }
  if (watcher.running()) {
    watcher.stop_and_join();
    log::debug(kLogTarget, "Idle watcher thread joined successfully");
  }
  // A model load cannot be cut short: past the limit it is let go, holding the state.
  if (!s_->threads.stop_and_join_for(kThreadsStopLimit))
    log::warn(kLogTarget, "a transcription thread did not stop within {}s; it is let go",
              std::chrono::duration_cast<std::chrono::seconds>(kThreadsStopLimit).count());
}

Clock& TranscriptionManager::clock() const { return *s_->opts.clock; }

std::uint64_t TranscriptionManager::wall_ms() const {
  auto d = s_->opts.clock->wall_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::optional<std::string> TranscriptionManager::current_model() const {
  MutexLock g(s_->model_mu);
  return s_->loaded_model_id;
}
std::optional<std::string> TranscriptionManager::kept_pack_id() const {
  MutexLock g(s_->kept_mu);
  if (!s_->kept_pack) return std::nullopt;
  return s_->kept_pack->model_id;
}
bool TranscriptionManager::is_loading() const {
  std::lock_guard g(s_->loading_mu);
  return s_->is_loading;
}
std::uint64_t TranscriptionManager::last_activity() const { return s_->last_activity.load(); }
bool TranscriptionManager::has_engine_in_slot() const {
  MutexLock g(s_->engine_mu);
  return s_->engine.has_value();
}
bool TranscriptionManager::worker_holds_engine() const { return s_->stream_engine_holder.load() != 0; }
bool TranscriptionManager::has_ready_engine() const {
  MutexLock g(s_->engine_mu);
  return s_->engine.has_value() || worker_holds_engine();
}
bool TranscriptionManager::streaming() const { return s_->streaming.load(); }
const ManagerOptions& TranscriptionManager::options() const { return s_->opts; }

std::optional<std::string> TranscriptionManager::engine_backend_name() const {
  MutexLock g(s_->engine_mu);
  if (!s_->engine || !s_->engine->engine) return std::nullopt;
  if (!s_->engine->is_native()) return "onnx";
  return s_->engine->engine->backend_name();
}
StreamFeed& TranscriptionManager::stream_feed() { return s_->stream_feed; }
TranscribeSpeeds& TranscriptionManager::speeds() { return s_->speeds; }
double TranscriptionManager::speed_factor(const std::string& id) { return s_->speeds.speed_factor(id); }

bool TranscriptionManager::try_begin_loading() {
  std::lock_guard g(s_->loading_mu);
  if (s_->is_loading) return false;
  s_->is_loading = true;
  return true;
}
void TranscriptionManager::end_loading() {
  {
    std::lock_guard g(s_->loading_mu);
    s_->is_loading = false;
  }
  s_->loading_cv.notify_all();
}

void TranscriptionManager::emit_state(ModelStateEvent e) { s_->opts.events->emit("model-state-changed", e.to_json()); }

std::optional<LoadedEngine> TranscriptionManager::take_engine() {
  MutexLock g(s_->engine_mu);
  auto e = std::move(s_->engine);
  s_->engine.reset();
  return e;
}

// ---- idle watcher ----

void idle_watcher_thread(std::shared_ptr<State> s, std::stop_token stop) {
  TranscriptionManager m(s, nullptr);
  std::stop_callback wake(stop, [&s] {
    {
      std::lock_guard g(s->shutdown_mu);
      s->shutdown_signal.store(true);
    }
    s->shutdown_cv.notify_all();
  });
  log::debug(kLogTarget, "Idle watcher thread started");
  auto& clock = *s->opts.clock;
  while (!s->shutdown_signal.load()) {
    {
      std::unique_lock l(s->shutdown_mu);
      clock.wait_for(l, s->shutdown_cv, std::chrono::seconds(10), [&] { return s->shutdown_signal.load(); });
    }
    if (s->shutdown_signal.load()) break;
    auto st = s->opts.settings->read();
    if (st.model_unload_timeout == settings::ModelUnloadTimeout::immediately) continue;
    if (s->opts.hooks && s->opts.hooks->is_recording()) {
      s->last_activity.store(m.wall_ms());
      continue;
    }
    auto limit = idle_limit_seconds(st.model_unload_timeout);
    if (!limit) continue;
    std::uint64_t now = m.wall_ms(), last = s->last_activity.load();
    std::uint64_t idle = now > last ? now - last : 0;
    if (idle <= *limit * 1000) continue;
    bool empty;
    {
      MutexLock g(s->engine_mu);
      empty = !s->engine.has_value();
    }
    if (empty && s->stream_engine_holder.load() == 0) continue;
    auto t0 = clock.now();
    log::info(kLogTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
    m.unload_model();
    log::info(kLogTarget, "Model unloaded due to inactivity (took {}ms)", ms_since(clock, t0));
  }
  log::debug(kLogTarget, "Idle watcher thread shutting down gracefully");
}

// ---- loading ----

namespace {
void apply_accelerator_settings(const settings::AppSettings& st) {
  static constexpr std::string_view native_names[] = {"Auto", "Cpu", "Gpu"};
  log::info(kLogTarget, "transcribe.native accelerator preference: {} (applied on next model load)",
            native_names[static_cast<std::size_t>(st.transcribe_accelerator)]);
  set_ort_accelerator(std::string(settings::to_wire(st.ort_accelerator)));
  log::info(kLogTarget, "ORT accelerator set to: {}", settings::to_wire(st.ort_accelerator));
}
}  // namespace

Result<fs::path> TranscriptionManager::model_files_ready(const std::string& id) {
  auto info = s_->opts.registry->get_model_info(id);
  if (!info) return fail("Model not found: " + id);
  if (!info->is_downloaded) return fail("Model not available: " + id);
  if (info->is_downloading) return fail("Model is currently downloading: " + id);
  auto path = s_->opts.registry->model_path(id);
  std::error_code ec;
  if (info->source.is_hugging_face()) {
    if (!path || !fs::is_regular_file(*path, ec)) return fail("Complete pack file not found in packs/: " + id);
    return *path;
  }
  auto partial = path ? fs::path(path->string() + ".partial") : fs::path();
  if (info->is_directory) {
    if (!path || !fs::is_directory(*path, ec) || fs::exists(partial, ec))
      return fail("Complete model directory not found: " + id);
  } else if (!path || !fs::exists(*path, ec) || fs::exists(partial, ec)) {
    return fail("Complete model file not found: " + id);
  }
  return *path;
}

namespace {
bool wait_for_preload(State& s, const std::string& id) {
  MutexLock l(s.preload_mu);
  if (s.preload_in_progress != id) return false;
  s.opts.clock->wait_for(l.native(), s.preload_cv, std::chrono::seconds(120), [&] {
    s.preload_mu.assert_held();
    return s.preload_in_progress != id;
  });
  return true;
}
}  // namespace

Result<LoadedEngine> TranscriptionManager::load_engine_for_model(const std::string& id, const models::ModelInfo& info,
                                                                 const fs::path& path,
                                                                 std::optional<std::uint64_t> device_index,
                                                                 bool send_failure) {
  EngineLoadRequest req{id, info, path, device_index, s_->opts.settings->read()};
  Result<LoadedEngine> r = call_engine([&] { return s_->opts.factory(req); });
  if (!r && r.error().code == kEnginePanicCode)
    r = fail(load_failure_message(info.engine_type, id, r.error().message()));
  if (!r) {
    if (send_failure) emit_state({"loading_failed", id, info.name, r.error().full()});
    return r;
  }
  if (r->is_native() && r->engine) {
    auto caps = r->engine->capabilities();
    s_->opts.registry->update_native_capabilities(id, caps.streaming, caps.translate, caps.language_detection,
                                                  caps.languages);
  }
  return r;
}

Result<void> TranscriptionManager::load_model(const std::string& id, std::optional<std::uint64_t> device_index) {
  auto& clock = *s_->opts.clock;
  apply_accelerator_settings(s_->opts.settings->read());
  auto t0 = clock.now();
  log::debug(kLogTarget, "Starting to load model: {}", id);
  {
    MutexLock g(s_->loading_info_mu);
    s_->loading_info = LoadingInfo{id, t0};
  }
  emit_state({"loading_started", id, std::nullopt, std::nullopt});
  // An empty id is no choice at all: say so rather than name an empty model.
  if (id.empty()) return fail(std::string(kNoModelSelected));
  auto info = s_->opts.registry->get_model_info(id);
  if (!info) return fail("Model not found: " + id);
  if (!info->is_downloaded) {
    emit_state({"loading_failed", id, info->name, "Model not downloaded"});
    return fail("Model not downloaded");
  }
  auto path = model_files_ready(id);
  if (!path) return fail(path.error());

  bool waited = false;
  if (!device_index && wait_for_preload(*s_, id)) {
    log::info(kLogTarget, "pack switch: waited for the preload of {}", id);
    waited = true;
  }
  std::optional<LoadedEngine> previous = take_engine();
  std::optional<std::string> previous_id;
  {
    MutexLock g(s_->model_mu);
    previous_id = std::move(s_->loaded_model_id);
    s_->loaded_model_id.reset();
  }
  std::optional<LoadedEngine> reused;
  bool previous_reused = false;
  if (waited && previous_id == id && previous) {
    reused = std::move(previous);
    previous.reset();
    previous_reused = true;
  } else if (!device_index) {
    MutexLock g(s_->kept_mu);
    if (s_->kept_pack && s_->kept_pack->model_id == id) {
      reused = std::move(s_->kept_pack->engine);
      s_->kept_pack.reset();
    }
  }
  if (previous_id && previous && !previous_reused) {
    if (*previous_id == id) {
      previous.reset();
    } else {
      auto free = s_->opts.system->free_memory_bytes();
      std::uint64_t need = kKeepWarmHeadroom;
      if (!reused) need = saturating_add(need, mb_to_bytes(info->size_mb));
      if (free && *free >= need) {
        log::info(kLogTarget, "pack switch: {} kept in memory ({:.1f} GB free)", *previous_id,
                  static_cast<double>(*free) / static_cast<double>(1ull << 30));
        std::optional<KeptPack> dropped;
        {
          MutexLock g(s_->kept_mu);
          dropped = std::move(s_->kept_pack);
          s_->kept_pack = KeptPack{*previous_id, std::move(*previous)};
        }
        previous.reset();
      } else {
        previous.reset();
        if (!reused) release_kept_pack("not enough free memory");
      }
    }
  }
  bool from_memory = reused.has_value();
  LoadedEngine engine;
  if (reused) {
    engine = std::move(*reused);
  } else {
    auto built = load_engine_for_model(id, *info, *path, device_index, true);
    if (!built) return fail(built.error());
    engine = std::move(*built);
  }
  std::optional<LoadedEngine> replaced;  // freed with the lock released
  {
    MutexLock g(s_->engine_mu);
    replaced = std::move(s_->engine);
    s_->engine = std::move(engine);
  }
  replaced.reset();
  {
    MutexLock g(s_->model_mu);
    s_->loaded_model_id = id;
  }
  s_->last_activity.store(wall_ms());
  emit_state({"loading_completed", id, info->name, std::nullopt});
  if (from_memory) {
    log::info(kLogTarget, "pack switch: {} from memory in {} ms", id, ms_since(clock, t0));
  } else {
    log::debug(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", id, ms_since(clock, t0));
    double secs = secs_since(clock, t0);
    if (secs != 0.0 && std::isfinite(secs)) s_->speeds.record_load_time(id, secs);
  }
  return {};
}

std::string TranscriptionManager::resolve_model_for_active_language() {
  auto st = s_->opts.settings->read();
  auto cands = language_packs::pack_candidates(*s_->opts.registry);
  return language_packs::resolve_model_for_language(cands, st.selected_model, st.selected_language,
                                                    language_override());
}

void TranscriptionManager::start_background_load() {
  std::unique_lock l(s_->loading_mu);
  if (s_->is_loading) return;
  auto target = resolve_model_for_active_language();
  if (target.empty()) {
    log::debug(kLogTarget, "Background load skipped: no model selected");
    return;
  }
  bool reload = s_->reload_requested.load();
  bool load;
  if (reload) {
    load = true;
  } else {
    bool empty;
    {
      MutexLock g(s_->engine_mu);
      empty = !s_->engine.has_value();
    }
    if (empty && s_->stream_engine_holder.load() == 0) load = true;
    else load = current_model() != target;
  }
  if (!load) return;
  s_->is_loading = true;
  TranscriptionManager clone = internal_handle();
  const bool started = s_->threads.spawn("bf-model-load", [clone, target, reload](std::stop_token) mutable {
    if (reload) clone.s_->reload_requested.store(false);
    if (clone.s_->shutdown_signal.load()) {
      log::debug(kLogTarget, "Background load of '{}' skipped: the manager is shutting down", target);
    } else if (auto r = clone.load_model(target); !r) {
      log::error(kLogTarget, "Failed to load model: {}", r.error().full());
    }
    clone.end_loading();
  });
  if (started) return;
  s_->is_loading = false;
  l.unlock();
  s_->loading_cv.notify_all();
  if (s_->shutdown_signal.load()) {
    log::debug(kLogTarget, "Background load of '{}' skipped: the manager is shutting down", target);
    return;
  }
  thread_spawn_failed("bf-model-load", "the system refused a new thread");
}

void TranscriptionManager::unload_model() {
  auto& clock = *s_->opts.clock;
  auto t0 = clock.now();
  log::debug(kLogTarget, "Starting to unload model");
  take_engine();  // the model is freed here, with the slot's lock released
  {
    MutexLock g(s_->model_mu);
    s_->loaded_model_id.reset();
  }
  release_kept_pack("unloaded");
  emit_state({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  log::debug(kLogTarget, "Model unloaded manually (took {}ms)", ms_since(clock, t0));
}

void TranscriptionManager::release_kept_pack(std::string_view reason) {
  s_->kept_pack_releases.fetch_add(1);
  std::optional<KeptPack> pack;
  {
    MutexLock g(s_->kept_mu);
    pack = std::move(s_->kept_pack);
    s_->kept_pack.reset();
  }
  if (pack) log::info(kLogTarget, "pack switch: {} no longer kept in memory ({})", pack->model_id, reason);
}

void TranscriptionManager::request_reload() {
  s_->reload_requested.store(true);
  release_kept_pack("accelerator change");
}

void TranscriptionManager::prepare_pack_deletion(const std::string& id) {
  if (wait_for_preload(*s_, id)) log::info(kLogTarget, "pack delete: waited for the preload of {}", id);
  if (current_model() == id) {
    unload_model();
    return;
  }
  if (kept_pack_id() == id) release_kept_pack("its pack is being deleted");
}

std::optional<std::uint64_t> TranscriptionManager::wait_until_ready(const std::string& id) {
  auto& clock = *s_->opts.clock;
  auto t0 = clock.now();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  while (clock.now() - t0 < std::chrono::seconds(60)) {
    if (current_model() == id && has_ready_engine()) return ms_since(clock, t0);
    clock.wait_for(l, cv, std::chrono::milliseconds(10), [] { return false; });
  }
  return std::nullopt;
}

// ---- transcription ----

void TranscriptionManager::return_engine(LoadedEngine engine, const std::string& id) {
  bool same;
  {
    MutexLock g(s_->model_mu);
    same = s_->loaded_model_id && *s_->loaded_model_id == id;
  }
  if (same) {
    std::optional<LoadedEngine> replaced;  // freed with the lock released
    {
      MutexLock g(s_->engine_mu);
      replaced = std::move(s_->engine);
      s_->engine = std::move(engine);
    }
    return;
  }
  log::info(kLogTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')", id);
}

void TranscriptionManager::maybe_unload_immediately(std::string_view reason) {
  auto st = s_->opts.settings->read();
  if (st.model_unload_timeout != settings::ModelUnloadTimeout::immediately) return;
  bool has;
  {
    MutexLock g(s_->engine_mu);
    has = s_->engine.has_value();
  }
  if (!has) {
    MutexLock g(s_->kept_mu);
    has = s_->kept_pack.has_value();
  }
  if (!has) return;
  log::info(kLogTarget, "Immediately unloading model after {}", reason);
  unload_model();
}

Result<std::string> TranscriptionManager::transcribe(std::span<const float> samples, bool report_progress,
                                                     std::function<bool()> should_abort) {
  auto& clock = *s_->opts.clock;
  s_->last_activity.store(wall_ms());
  auto t0 = clock.now();
  log::debug(kLogTarget, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    log::debug(kLogTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return std::string();
  }
  const double audio_secs = static_cast<double>(samples.size()) / kSampleRate;

  // Progress estimate.
  std::string estimate_id;
  double load_wait = 0.0;
  {
    bool loading;
    {
      std::lock_guard g(s_->loading_mu);
      loading = s_->is_loading;
    }
    std::optional<LoadingInfo> li;
    {
      MutexLock g(s_->loading_info_mu);
      li = s_->loading_info;
    }
    if (loading && li) {
      estimate_id = li->model_id;
      load_wait = std::max(s_->speeds.load_seconds(estimate_id) - secs_since(clock, li->start), 1.0);
    } else if (auto cur = current_model()) {
      estimate_id = *cur;
    } else {
      estimate_id = s_->opts.settings->read().selected_model;
    }
  }
  double estimate = std::max(s_->speeds.speed_factor(estimate_id) * audio_secs, 0.5);
  std::shared_ptr<Reporter> reporter;
  std::uint64_t generation = 0;
  if (report_progress) {
    reporter = std::make_shared<Reporter>();
    reporter->state.window_ends = {samples.size()};
    reporter->state.load_start = clock.now();
    reporter->state.load_estimate = load_wait;
    reporter->state.total = samples.size();
    reporter->state.transcription_estimate = estimate;
    generation = next_progress_generation();
    // The reporter may outlive this call: it holds the state, not this handle.
    auto emit = [state = s_](std::uint8_t p) {
      auto send = [s = state, p] {
        if (!overlay_in_use(s->opts.overlay)) return;
        if (s->opts.windows) s->opts.windows->emit_to_window("recording_overlay", "transcription-progress", p);
        else s->opts.events->emit("transcription-progress", p);
      };
      if (state->opts.hooks) state->opts.hooks->post_to_main_thread(send);
      else send();
    };
    (void)s_->threads.spawn("bf-progress", [reporter, generation, clock = s_->opts.clock, emit](std::stop_token stop) {
      std::stop_callback wake(stop, [reporter] {
        {
          std::lock_guard g(reporter->mu);
          reporter->stop = true;
        }
        reporter->cv.notify_all();
      });
      progress_reporter_thread(reporter, generation, clock, emit);
    });
  }
  struct StopReporter {
    std::shared_ptr<Reporter> r;
    ~StopReporter() {
      if (!r) return;
      {
        std::lock_guard g(r->mu);
        r->stop = true;
      }
      r->cv.notify_all();
    }
  } stop_reporter{reporter};

  // Wait for a load under way, then insist on an engine.
  bool no_engine;
  {
    std::unique_lock l(s_->loading_mu);
    s_->loading_cv.wait(l, [&] { return !s_->is_loading; });
    MutexLock g(s_->engine_mu);
    no_engine = !s_->engine;
  }
  // The user sees this text: when no model is loaded at all, say why when the reason is known
  // (an engine merely taken out by another user is not that).
  if (no_engine && !current_model()) {
    auto target = resolve_model_for_active_language();
    if (target.empty()) return fail(std::string(kNoModelSelected));
    if (auto ready = model_files_ready(target); !ready) return fail(ready.error());
    return fail("Model is not loaded for transcription.");
  }
  if (no_engine) return fail("Model is not loaded for transcription.");
  auto st = s_->opts.settings->read();
  std::string selected_language = language_override().value_or(st.selected_language);
  std::string model_id = current_model().value_or(st.selected_model);
  if (reporter) {
    double est = std::max(s_->speeds.speed_factor(model_id) * audio_secs, 0.5);
    std::lock_guard g(reporter->mu);
    progress_begin_transcription(reporter->state, clock.now(), est);
  }
  auto phase_start = clock.now();
  auto info = s_->opts.registry->get_model_info(model_id);
  std::string resolved = info ? resolve_language_intent(selected_language, info->supported_languages,
                                                        info->supports_language_detection)
                              : selected_language;
  if (resolved != selected_language)
    log::debug(kLogTarget, "Language intent '{}' resolved to '{}' for model '{}'", selected_language, resolved,
               model_id);
  auto taken = take_engine();
  if (!taken) return fail("Model failed to load after auto-load attempt. Please check your model settings.");
  LoadedEngine engine = std::move(*taken);
  std::vector<std::string> model_languages;
  if (auto again = s_->opts.registry->get_model_info(model_id)) model_languages = again->supported_languages;

  auto outcome = call_engine([&] {
    return run_dictation(engine.type, DictationRun{*engine.engine, samples, st, resolved, std::move(model_languages),
                                                   reporter, clock, std::move(should_abort)});
  });
  if (!outcome) {
    std::string msg = outcome.error().message();
    log::error(kLogTarget, "Transcription engine panicked: {}. Model has been unloaded.", msg);
    engine = LoadedEngine{};
    {
      MutexLock g(s_->model_mu);
      s_->loaded_model_id.reset();
    }
    emit_state({"unloaded", std::nullopt, std::nullopt, "Engine panicked: " + msg});
    return fail("Transcription engine panicked: " + msg +
                ". The model has been unloaded and will reload on next attempt.");
  }
  RunOutcome& run = *outcome;

  if (run.output && audio_secs >= 4.0) s_->speeds.record_speed_factor(model_id, secs_since(clock, phase_start) / audio_secs);
  auto engine_type = engine.type;
  if (run.output && reporter && current_progress_generation() == generation) {
    auto send = [s = s_] {
      if (!overlay_in_use(s->opts.overlay)) return;
      if (s->opts.windows) s->opts.windows->emit_to_window("recording_overlay", "transcription-progress", 100);
      else s->opts.events->emit("transcription-progress", 100);
    };
    if (s_->opts.hooks) s_->opts.hooks->post_to_main_thread(send);
    else send();
  }
  return_engine(std::move(engine), model_id);
  if (!run.output) return fail(transcription_failure_message(engine_type, run.output.error().full()));

  LanguageSource source = derive_language_evidence(selected_language, run.hint, run.model_languages, run.translated);
  if (std::holds_alternative<Unknown>(source) && run.output->language && !run.output->language->empty() &&
      *run.output->language != "auto")
    source = ModelDetected{*run.output->language};
  log::debug(kLogTarget, "Output language evidence: {}", describe(source));
  std::string text = clean_transcript(run.output->text, st, engine_type == models::EngineType::TranscribeNative && run.whisper,
                                      source, run.model_languages);
  if (s_->opts.hooks) {
    if (const auto* fixes = s_->opts.hooks->learned_fixes()) text = text::vocab::apply_learned_fixes(fixes, text);
  }
  double elapsed = secs_since(clock, t0);
  log::info(kLogTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
            audio_secs, elapsed > 0.0 ? audio_secs / elapsed : 0.0, st.translate_to_english ? " (translated)" : "");
  if (text.empty()) log::info(kLogTarget, "Transcription result is empty");
  else log::info(kLogTarget, "Transcription result: {}", "[REDACTED]");
  maybe_unload_immediately("transcription");
  return text;
}

}  // namespace bf::transcription
