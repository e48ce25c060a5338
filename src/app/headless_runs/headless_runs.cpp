#include "app/headless_runs/headless_runs.hpp"
#include "app/engine_port/engine_port.hpp"
#include "app/headless_runs/translator_cli.hpp"
#include "dictation/post_process.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/headless_runs/adapters.hpp"
#include "app/headless_runs/wav_input.hpp"
#include "audio/denoiser.hpp"
#include "audio/recorder.hpp"
#include "audio/vad.hpp"
#include "base/log.hpp"
#include "engine/native/families/families.hpp"
#include "managers/models/list_models.hpp"
#include "managers/models/selection.hpp"
#include "managers/models/store_settings.hpp"
#include "managers/transcription/language_packs.hpp"
#include "managers/transcription/native_engine.hpp"
#include "text/autofix.hpp"
#include "text/learned_fixes.hpp"

namespace bf::headless {

namespace {

constexpr std::string_view kTarget = "brook_fen_lib::headless";
constexpr std::size_t kMinSamples = 160;
using json = nlohmann::json;  // std::map keys: members in ascending byte order

std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return b <= a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::vector<std::string> native_device_lines() {
  std::vector<std::string> out;
  for (const auto& d : transcription::list_devices())
    out.push_back(fmt::format("index={} kind={} name={} vram={}MB", d.index ? std::to_string(*d.index) : "-",
                              d.backend, d.description.empty() ? d.name : d.description, d.memory_total >> 20));
  return out;
}

audio::VadBackend audio_backend(settings::VadBackend b) {
  return b == settings::VadBackend::earshot ? audio::VadBackend::earshot : audio::VadBackend::silero;
}

}  // namespace

std::filesystem::path find_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = exe.parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "resources/models", ec)) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::filesystem::current_path(ec);
}

std::vector<float> denoise_clip(std::span<const float> samples) { return audio::denoise_samples(samples); }

std::vector<float> replay_through_recorder(std::span<const float> samples, bool with_vad, settings::VadBackend backend,
                                           const std::filesystem::path& resource_dir, bool denoise,
                                           std::string* vad_error) {
  audio::RecorderInputs in;
  if (with_vad) {
    auto setup = audio::create_vad(audio_backend(backend), resource_dir);
    if (!setup) {
      if (vad_error) *vad_error = setup.error().full();
      return {};
    }
    audio::SharedVad v;
    v.frame_size = setup->vad->frame_size();
    v.mu = std::make_shared<std::mutex>();
    v.vad = std::move(setup->vad);
    v.hangover_frames = setup->hangover_frames;
    v.long_hangover_frames = setup->long_hangover_frames;
    in.vad = std::move(v);
  }
  auto [sample_tx, sample_rx] = make_channel<audio::AudioChunk>();
  auto [cmd_tx, cmd_rx] = make_channel<audio::Cmd>();
  in.device_rate = 16000;
  in.samples = std::move(sample_rx);
  in.commands = std::move(cmd_rx);
  in.stop_flag = std::make_shared<std::atomic<bool>>(false);
  in.noise_reduction_enabled = std::make_shared<std::atomic<bool>>(denoise);
  in.clock = Clock::system();
  in.stream_started = in.clock->now();
  bool has_vad = in.vad.has_value();
  std::thread recorder([in = std::move(in)]() mutable {
    if (auto r = audio::recorder_loop(std::move(in)); !r) log::error(kTarget, "recorder: {}", r.error().full());
  });
  auto [ready_tx, ready_rx] = make_channel<audio::Ready>();
  cmd_tx.send(audio::CmdStart{std::move(ready_tx), Clock::system()->now(), static_cast<std::uint8_t>(has_vad ? 1 : 0), {}});
  for (std::size_t i = 0; i < samples.size(); i += 480) {
    auto n = std::min<std::size_t>(480, samples.size() - i);
    sample_tx.send(std::vector<float>(samples.begin() + i, samples.begin() + i + n));
  }
  sample_tx.send(audio::EndOfStream{});
  auto [reply_tx, reply_rx] = make_channel<std::vector<float>>();
  cmd_tx.send(audio::CmdStop{std::move(reply_tx)});
  auto kept = reply_rx.recv();
  cmd_tx.send(audio::CmdShutdown{});
  sample_tx.reset();
  recorder.join();
  return kept ? std::move(*kept) : std::vector<float>{};
}

int run_headless(const cli::CliArgs& a, HeadlessEnv& env) {
  auto& out = *env.out;
  auto& err = *env.err;
  auto& clock = *env.clock;
  if (a.translator) {
    if (!env.translator) {
      err << "error: the translation engine is not available\n";
      return 1;
    }
    TranslatorCliEnv t{env.translator.get(), env.translator_events.get(), &out, &err};
    return run_translator_cli(t, *a.translator, a.text, a.to);
  }
  if (a.list_devices) {
    auto lines = env.device_lines ? *env.device_lines : native_device_lines();
    if (lines.empty()) {
      out << "No transcribe-native compute devices registered.\n";
    } else {
      out << "transcribe-native compute devices:\n";
      for (const auto& l : lines) out << "  " << l << "\n";
    }
    if (!a.transcribe_file) return 0;
  }
  if (a.list_models) {
    auto list = models::list_models_output(env.registry->get_available_models(), a.json);
    out << list.out;
    err << list.err;
    if (list.status != 0) return list.status;
    if (!a.transcribe_file) return 0;
  }
  if (!a.transcribe_file) return 0;

  const auto& path = *a.transcribe_file;
  auto header = read_wav_header(path);
  if (!header) {
    err << fmt::format("error: cannot open {}: {}\n", path.string(), header.error().full());
    return 2;
  }
  if (header->sample_rate != 16000 || header->channels != 1 || header->bits_per_sample != 16 || header->is_float) {
    err << fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}\n",
                       header->sample_rate, header->channels, header->bits_per_sample,
                       header->is_float ? "Float" : "Int");
    return 2;
  }
  auto samples = load_wav_samples(path);
  if (!samples) {
    err << fmt::format("error: failed to read {}: {}\n", path.string(), samples.error().full());
    return 2;
  }
  if (header->data_bytes < header->data_claimed)
    err << fmt::format("warning: {}: the data chunk claims {} bytes but the file holds {}; transcribing the {} "
                       "samples there\n",
                       path.string(), header->data_claimed, header->data_bytes, samples->size());
  // The engine needs one 10 ms frame; shorter input is refused the same way whatever its length.
  if (samples->size() < kMinSamples) {
    err << fmt::format("error: {} holds {} samples; at least {} (10 ms at 16 kHz) are needed to transcribe\n",
                       path.string(), samples->size(), kMinSamples);
    return 2;
  }
  const double audio_secs = static_cast<double>(samples->size()) / 16000.0;
  std::vector<float> clip;
  if (a.mic_chain) {
    auto st = env.settings->read();
    std::string vad_error;
    clip = replay_through_recorder(*samples, true, st.vad_backend, env.resource_dir, a.denoise, &vad_error);
    if (!vad_error.empty()) {
      err << fmt::format("error: VAD: {}\n", vad_error);
      return 1;
    }
  } else if (a.denoise) {
    clip = denoise_clip(*samples);
  } else {
    clip = std::move(*samples);
  }
  const double kept_secs = static_cast<double>(clip.size()) / 16000.0;
  auto& tm = *env.manager;

  if (a.language) env.settings->update([&](settings::AppSettings& s) { s.selected_language = *a.language; });
  if (a.auto_fix) env.settings->update([](settings::AppSettings& s) { s.auto_fix_transcripts = true; });
  if (a.alt_language) env.settings->update([&](settings::AppSettings& s) { s.alt_input_language = *a.alt_language; });

  if (a.select) {
    Result<void> r = fail("the model registry is not available");
    if (env.models) {
      ManagerLoadHost host(tm);
      r = models::select_model(*env.models, host, *a.select);
    }
    if (!r) {
      err << fmt::format("error: selecting '{}' failed: {}\n", *a.select, r.error().full());
      return 1;
    }
  } else if (!a.model) {
    (void)transcription::language_packs::repair_language(*env.settings, *env.registry, a.language ? "cli" : "startup");
  }
  if (a.alt_file) return measure_pack_switch(env, clip, *a.alt_file);

  if (a.dictate && a.alt) transcription::set_language_override(env.settings->read().alt_input_language);
  std::string model = a.model ? *a.model : tm.resolve_model_for_active_language();
  if (model.empty()) {
    err << "error: no model selected (pass --model or pick one in the app)\n";
    return 2;
  }
  std::string requested_device = a.device_index ? fmt::format("index {}", *a.device_index) : "settings";
  auto t0 = clock.now();
  if (auto r = tm.load_model(model, a.device_index); !r) {
    err << fmt::format("error: load_model('{}') failed: {}\n", model, r.error().full());
    return 1;
  }
  const std::uint64_t load_ms = ms_between(t0, clock.now());
  auto bound_backend = tm.engine_backend_name();

  const std::uint64_t runs = std::max<std::uint64_t>(a.repeat.value_or(1), 1);
  std::vector<std::uint64_t> times;
  std::string text;
  for (std::uint64_t i = 1; i <= runs; ++i) {
    if (!tm.has_ready_engine()) {
      if (auto r = tm.load_model(model, a.device_index); !r) {
        err << fmt::format("error: reload before run {} failed: {}\n", i, r.error().full());
        return 1;
      }
    }
    auto t = clock.now();
    auto r = tm.transcribe(clip, false);
    times.push_back(ms_between(t, clock.now()));
    if (!r) {
      err << fmt::format("error: transcribe failed: {}\n", r.error().full());
      return 1;
    }
    text = std::move(*r);
  }
  const std::uint64_t best_ms = *std::min_element(times.begin(), times.end());
  const double rtf = best_ms == 0 ? 0.0 : audio_secs / (static_cast<double>(best_ms) / 1000.0);

  // --dictate: finish the text the way a dictation does, without the language-model clean-up.
  std::string final_text;
  std::uint64_t output_ms = 0;
  if (a.dictate) {
    auto t = clock.now();
    final_text = env.post_processor ? env.post_processor->post_process({text, false, a.alt, false}).text : text;
    if (env.translator) env.translator->stop_server();
    transcription::set_language_override(std::nullopt);
    output_ms = ms_between(t, clock.now());
  }

  if (a.json) {
    json j;
    if (a.dictate) j["alt"] = a.alt;
    j["audio_secs"] = number(audio_secs);
    j["best_ms"] = best_ms;
    j["bound_backend"] = bound_backend ? json(*bound_backend) : json(nullptr);
    j["denoise"] = a.denoise;
    if (a.dictate) j["final_text"] = final_text;
    j["kept_secs"] = number(kept_secs);
    j["load_ms"] = load_ms;
    j["mic_chain"] = a.mic_chain;
    j["model"] = model;
    if (a.dictate) j["output_ms"] = output_ms;
    j["requested_device"] = requested_device;
    j["rtf"] = number(rtf);
    j["selected"] = env.settings->read().selected_model;
    j["text"] = text;
    j["transcribe_ms"] = times;
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  } else if (a.dictate) {
    out << "text: " << text << "\n";
    out << fmt::format("pasted ({}ms): {}\n", output_ms, final_text);
  } else {
    out << fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\n", model,
                       requested_device, bound_backend.value_or("?"), audio_secs, load_ms, best_ms, rtf);
    out << "text: " << text << "\n";
  }
  return 0;
}

namespace {

struct PressContext {
  std::string main_language;
  std::string second_language;
};

json measure_dictation_latency(HeadlessEnv& env, const PressContext& ctx, bool second, std::span<const float> clip,
                               bool speak) {
  auto& tm = *env.manager;
  auto& clock = *env.clock;
  transcription::set_language_override(second ? std::optional<std::string>(ctx.second_language) : std::nullopt);
  std::string want = tm.resolve_model_for_active_language();
  bool from_memory = tm.kept_pack_id() == want && tm.current_model() != want;
  tm.start_background_load();
  std::optional<std::uint64_t> ready;
  std::thread waiter([&, m = tm] () mutable { ready = m.wait_until_ready(want); });
  std::uint64_t speak_ms = speak ? static_cast<std::uint64_t>(clip.size()) * 125 / 2000 : 0;
  if (speak) clock.sleep_for(std::chrono::milliseconds(speak_ms));
  auto released = clock.now();
  std::vector<float> copy(clip.begin(), clip.end());
  auto r = tm.transcribe(copy, false);
  std::uint64_t release_ms = ms_between(released, clock.now());
  waiter.join();
  json j;
  j["key"] = second ? "second" : "main";
  j["language"] = second ? ctx.second_language : ctx.main_language;
  j["want"] = want;
  j["from_memory"] = from_memory;
  j["speak_ms"] = speak_ms;
  j["down_to_ready_ms"] = ready ? json(*ready) : json(nullptr);
  j["release_to_text_ms"] = release_ms;
  auto pack = tm.current_model();
  j["pack"] = pack ? json(*pack) : json(nullptr);
  j["text"] = r ? *r : "ERROR: " + r.error().full();
  return j;
}

}  // namespace

int measure_pack_switch(HeadlessEnv& env, std::span<const float> main_clip, const std::filesystem::path& second) {
  auto samples = load_wav_samples(second);
  if (!samples) {
    *env.err << fmt::format("error: failed to read {}: {}\n", second.string(), samples.error().full());
    return 2;
  }
  if (samples->empty()) {
    *env.err << fmt::format("error: {} is empty\n", second.string());
    return 2;
  }
  auto st = env.settings->read();
  PressContext ctx{st.selected_language, st.alt_input_language};
  const std::span<const float> S(*samples);
  json first = measure_dictation_latency(env, ctx, false, main_clip, true);
  json warm_main = measure_dictation_latency(env, ctx, false, main_clip, false);
  json second_switch = measure_dictation_latency(env, ctx, true, S, true);
  json warm_second = measure_dictation_latency(env, ctx, true, S, false);
  json back = measure_dictation_latency(env, ctx, false, main_clip, true);
  json again = measure_dictation_latency(env, ctx, true, S, true);
  json back_again = measure_dictation_latency(env, ctx, false, main_clip, true);
  transcription::set_language_override(std::nullopt);
  std::pair<const char*, json*> steps[] = {{"first load", &first},
                                           {"second key (switch)", &second_switch},
                                           {"main key (back)", &back},
                                           {"second key (again)", &again},
                                           {"main key (back again)", &back_again}};
  bool pass = true;
  json step_list = json::array();
  for (auto& [name, rec] : steps) {
    const json& warm = (*rec)["key"] == "second" ? warm_second : warm_main;
    std::uint64_t budget = warm["release_to_text_ms"].get<std::uint64_t>() + 1000;
    bool within = std::string_view(name) == "first load" ||
                  (*rec)["release_to_text_ms"].get<std::uint64_t>() <= budget;
    if (std::string_view(name) != "first load" && !within) pass = false;
    (*rec)["step"] = name;
    (*rec)["budget_ms"] = budget;
    (*rec)["within_budget"] = within;
    step_list.push_back(*rec);
  }
  json o;
  auto probe = transcription::LinuxSystemProbe().free_memory_bytes();
  o["free_memory_gb"] = probe ? number(static_cast<double>(*probe) / static_cast<double>(1ull << 30)) : json(nullptr);
  o["i_speak"] = ctx.main_language;
  o["pass"] = pass;
  o["second_key_language"] = ctx.second_language;
  o["steps"] = step_list;
  o["warm_main"] = warm_main;
  o["warm_second"] = warm_second;
  *env.out << o.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return pass ? 0 : 1;
}

namespace {

// The run's model and managers are left to the process's end, where the kernel drops the
// whole address space at once: taking them down one by one (unmapping the weights and the
// compute buffers, the engine's threads, every allocation) costs tens of milliseconds after
// the output is complete. What the run writes is out before that: its settings and speed
// records are renamed into place as they change, the log file is closed and the standard
// streams flushed here.
// A headless run records nothing and has no main loop; it has the learned fixes.
class HeadlessTranscriptionHooks final : public transcription::AppHooks {
 public:
  explicit HeadlessTranscriptionHooks(std::shared_ptr<text::vocab::VocabState> fixes) : fixes_(std::move(fixes)) {}
  bool is_recording() override { return false; }
  const text::vocab::VocabState* learned_fixes() override { return fixes_.get(); }
  void post_to_main_thread(std::function<void()> task) override { task(); }

 private:
  std::shared_ptr<text::vocab::VocabState> fixes_;
};

// The dictation's own passes over the transcript.
class HeadlessPipeline final : public dictation::PostProcessor {
 public:
  explicit HeadlessPipeline(dictation::PostProcessContext ctx) : ctx_(std::move(ctx)) {}
  dictation::PostProcessOutcome post_process(const dictation::PostProcessRequest& r) override {
    auto out = dictation::post_process_transcription(ctx_, r.transcription, r.post_process, r.alt, r.interactive);
    return {std::move(out.text), std::move(out.language), std::move(out.post_processed_text),
            std::move(out.post_process_prompt), out.translated};
  }

 private:
  dictation::PostProcessContext ctx_;
};

[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  log::close_file();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void run_headless_process(const cli::CliArgs& args, const std::filesystem::path& data_dir) {
  transcription::init_transcribe_native_backends();
  // On this thread, before the work's own output (the windowed run logs it from a thread).
  transcription::log_compute_devices();
  transcribe::register_all_families();
  auto store = std::make_shared<const settings::SettingsStore>(data_dir);
  HeadlessEnv env;
  env.settings = std::make_shared<StoreSettingsPort>(store);
  env.clock = Clock::system();
  env.resource_dir = find_resource_dir();
  env.out = &std::cout;
  env.err = &std::cerr;
  models::ModelManagerOptions mo;
  mo.data_dir = data_dir;
  mo.settings = std::make_shared<models::StoreSettingsAccess>(store);
  mo.rules = pack_rules();
  auto mm = models::ModelManager::create(std::move(mo));
  if (!mm) {
    std::cerr << "error: Failed to initialize model manager: " << mm.error().full() << "\n";
    end_process(1);
  }
  env.models = *mm;
  env.registry = std::make_shared<ModelManagerRegistry>(*mm);
  // The learned fixes apply to headless transcriptions as to dictations.
  auto fixes = text::vocab::init(Result<std::filesystem::path>(data_dir), std::nullopt, env.clock);
  transcription::ManagerOptions to;
  to.hooks = std::make_shared<HeadlessTranscriptionHooks>(fixes);
  to.settings = env.settings;
  to.registry = env.registry;
  to.data_dir = data_dir;
  env.manager = transcription::TranscriptionManager::create(std::move(to));
  env.translator_events = std::make_shared<translator::ListeningSink>();
  {
    translator::TranslatorConfig tc;
    tc.settings = app::translator_settings(store, data_dir);
    tc.events = env.translator_events;
    env.translator = translator::Translator::create(std::move(tc));
  }
  // --dictate finishes the text through the dictation's own pipeline, non-interactive and
  // without the language-model clean-up.
  dictation::PostProcessContext pp;
  pp.settings = store;
  pp.speech_models = app::dictation_speech_models(*env.manager, *mm);
  pp.learned_fixes = fixes;
  // An auto-fix on the command line counts its sightings where the app's dictations do.
  pp.pending = text::autofix::init_pending(data_dir);
  pp.translator = app::dictation_translator(env.translator);
  pp.on_device = app::dictation_on_device();
  pp.clock = env.clock;
  env.post_processor = std::make_shared<HeadlessPipeline>(std::move(pp));
  int status = run_headless(args, env);
  env.translator->stop_server();
  env.manager->shutdown();
  end_process(status);
}

}  // namespace bf::headless
