#include "app/commands_wiring.hpp"
#include "app/app_handle_wiring.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <span>
#include <thread>

#include "updates/updates.hpp"
#include "app/core/post_process_wiring.hpp"
#include "app/core/translator_bridge.hpp"
#include "app/core/windowed.hpp"
#include "app/start/data_dir.hpp"
#include "app/headless_runs/wav_input.hpp"
#include "audio/recorder.hpp"
#include "base/log.hpp"
#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "commands/vocab_ports.hpp"
#include "history/commands.hpp"
#include "history/resources.hpp"
#include "llm/translator/translator.hpp"
#include "platform/desktop/desktop.hpp"
#include "read/flow/read_state.hpp"
#include "scribe/meeting/controller.hpp"
#include "shortcut/secure_input/secure_input.hpp"
#include "shortcut/shortcuts.hpp"
#include "text/fixbox.hpp"
#include "text/keep.hpp"

namespace bf::app {

namespace {

// What the command layer keeps alive beside the core's parts: the translator's install runner.
struct Attached {
  std::shared_ptr<void> translator_installs;
};

// The keyboard start-up the pages ask for: the shortcuts, and the keystroke synthesiser in the
// core's one holder.
class CoreKeyboard final : public commands::KeyboardStartup {
 public:
  CoreKeyboard(std::shared_ptr<shortcut::Shortcuts> shortcuts,
               std::shared_ptr<platform::desktop::KeySynthesizerState> keys,
               std::shared_ptr<platform::desktop::Desktop> desktop)
      : shortcuts_(std::move(shortcuts)), keys_(std::move(keys)), desktop_(std::move(desktop)) {}
  void start_shortcuts() override { shortcut::initialize_shortcuts(*shortcuts_); }
  Result<void> start_key_synthesizer() override { return platform::desktop::initialize_enigo(*keys_, desktop_.get()); }

 private:
  std::shared_ptr<shortcut::Shortcuts> shortcuts_;
  std::shared_ptr<platform::desktop::KeySynthesizerState> keys_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
};

}  // namespace

void attach_commands(CoreState& st) {
  auto sh = st.shell;

  auto app = make_app_handle(st);
  commands::CommandParts parts;
  parts.app = app;
  parts.settings = st.store;
  parts.overlay_switch = st.overlay_switch;
  parts.secure_input = st.secure_input;
  if (st.models) parts.models = std::make_shared<models::ModelManager>(*st.models);
  if (st.transcription) parts.transcription = std::make_shared<transcription::TranscriptionManager>(*st.transcription);
  if (st.recording) parts.recording = std::make_shared<audio::AudioRecordingManager>(*st.recording);
  parts.vocab = st.learned_fixes;
  parts.updater = st.deps.updater;
  parts.language_models = language_model_ports(st.translator);
  auto keep = std::make_shared<Attached>();
  if (st.translator) keep->translator_installs = add_translator_ports(parts, st.translator);
  parts.shortcuts = st.shortcuts;
  parts.binding_registrar = st.binding_registrar;
  if (parts.shortcuts && st.keys) parts.keyboard = std::make_shared<CoreKeyboard>(parts.shortcuts, st.keys, st.desktop);
  parts.fix_box = st.fix_box;
  parts.meetings = st.meetings;
  parts.read_aloud = st.read_aloud;

  if (st.history) {
    auto hctx = std::make_shared<history::CommandContext>();
    hctx->history = *st.history;
    hctx->settings = st.store;
    hctx->usage = st.usage;
    auto res = std::make_shared<history::ResourceContext>();
    res->folders = history_folders(st, [app](const std::string& target) { return app->open(target); });
    res->words = history_words(st);
    res->settings = st.store;
    // Everything removed means the settings are back at their defaults: the recorder stops
    // denoising now, not at the next launch.
    res->noise_reduction = audio::noise_reduction_switch();
    res->history = *st.history;
    hctx->resources = res;
    if (st.transcription) hctx->retry = history_retry(st);
    parts.history = hctx;
  }

  auto arms = commands::all_arms();
  // The shell's own command: the build's edition record.
  if (auto r = arms.add("app_edition", [](commands::Call&) -> commands::Answer { return edition_info(); }); !r)
    log::error(kAppTarget, "the edition command cannot be added: {}", r.error().full());
  auto dispatcher = std::make_shared<commands::Dispatcher>(std::move(parts), std::move(arms));
  st.commands = dispatcher;
  st.command_layer = keep;
  sh->set_invoke_handler([dispatcher](const platform::shell::InvokeRequest& req, platform::shell::InvokeReply reply) {
    commands::InvokeMessage m;
    m.name = req.name;
    m.args = nlohmann::ordered_json::parse(req.args.dump());
    m.window = req.window;
    m.repeated_keys = req.repeated_keys;
    m.respond = [reply](commands::Answer a) {
      if (a) reply(std::move(*a));
      else reply(std::unexpected(a.error()));
    };
    // An unknown name is dropped by the dispatcher; the page still gets its answer.
    if (!dispatcher->invoke(std::move(m))) reply(std::unexpected("Command " + req.name + " not found"));
  });
}

std::vector<std::string> unset_required_wiring(const CoreState& st) {
  std::vector<std::string> missing;
  auto need = [&](bool set, std::string_view name) {
    if (!set) missing.emplace_back(name);
  };
  using Parts = std::span<const std::pair<bool, std::string_view>>;
  // A part's collaborators, each named under the part's prefix.
  auto need_each = [&](std::string_view prefix, Parts parts) {
    for (const auto& [set, name] : parts) need(set, fmt::format("{}.{}", prefix, name));
  };
  need(st.dictation != nullptr, "the dictation");
  if (st.dictation) {
    need(st.dictation->coordinator != nullptr, "dictation.coordinator");
    need(st.dictation->ports != nullptr, "dictation.ports");
    if (st.dictation->ports) {
      // The required ones cannot be missing (the dictation is not made without them); the
      // windowed app also has the overlay, the media players and the local translator.
      const auto& w = st.dictation->ports->wiring();
      const std::pair<bool, std::string_view> ports[] = {
          {w.main_thread != nullptr, "main_thread"},
          {w.overlay != nullptr, "overlay"},
          {w.tray != nullptr, "tray"},
          {w.delivery != nullptr, "delivery"},
          {w.media != nullptr, "media"},
          {w.recording_keys != nullptr, "recording_keys"},
          {w.post_processor != nullptr, "post_processor"},
          {w.translator != nullptr, "translator"},
          {w.fix_box != nullptr, "fix_box"},
          {w.read_aloud != nullptr, "read_aloud"},
          {w.meetings != nullptr, "meetings"},
      };
      // Every collaborator is a shared pointer: one added without a line here fails here.
      static_assert(sizeof(dictation::DictationWiring) == std::size(ports) * sizeof(std::shared_ptr<void>),
                    "each dictation collaborator needs its line in this check");
      need_each("dictation.ports", ports);
    }
  }
  if (st.transcription) {
    // The headless runs have no windows; the windowed app has both.
    need(st.transcription->options().hooks != nullptr, "transcription.hooks");
    need(st.transcription->options().windows != nullptr, "transcription.windows");
  }
  need(st.deps.runner != nullptr, "the runner");
  need(st.secure_input != nullptr, "the secure-input state");
  if (st.secure_input) need(st.secure_input->ports() != nullptr, "secure_input.ports");
  need(st.shortcuts != nullptr, "the shortcuts");
  if (st.shortcuts) {
    need(st.shortcuts->deps().secure_input != nullptr, "shortcuts.secure_input");
    need(st.shortcuts->deps().packs != nullptr, "shortcuts.packs");
  }
  need(st.binding_registrar != nullptr, "the binding registrar");
  need(st.fix_box != nullptr, "the fix box");
  need(st.tray != nullptr, "the tray");
  if (st.tray) {
    const auto& t = st.tray->services();
    const std::pair<bool, std::string_view> parts[] = {
        {t.models != nullptr, "models"},
        {t.engine != nullptr, "engine"},
        {t.secure_input != nullptr, "secure_input"},
        {t.updates != nullptr, "updates"},
    };
    need_each("tray", parts);
  }
  // The fix box is not made without its window, delivery and history; the windowed app also
  // has the desktop it reads the selection from.
  if (st.fix_box) need(st.fix_box->ports().desktop != nullptr, "fix_box.ports.desktop");
  need(st.read_aloud != nullptr, "read aloud");
  if (st.read_aloud) {
    // Read aloud is not made without its player; the windowed app has a desktop to read the
    // selection from. This build draws no region window.
    const auto& p = st.read_aloud->ports;
    static_assert(sizeof(read::ReadPorts) == 3 * sizeof(std::shared_ptr<void>),
                  "each read-aloud collaborator needs its line in this check");
    need(p.player != nullptr, "read_aloud.ports.player");
    need(p.selection != nullptr, "read_aloud.ports.selection");
  }
  // The meetings cannot run without their process and pipeline starter; the windowed app also
  // has the desktop (files, main window, shortcuts), the transcription manager's packs and
  // runs, the model catalogue, the recorder and the sound server to ask who records.
  if (st.meetings) {
    const auto& h = st.meetings->host();
    const std::pair<bool, std::string_view> parts[] = {
        {h.process != nullptr, "process"},         {h.pipeline != nullptr, "pipeline"},
        {h.desktop != nullptr, "desktop"},         {h.packs != nullptr, "packs"},
        {h.transcriber != nullptr, "transcriber"}, {h.microphone != nullptr, "microphone"},
        {h.models != nullptr, "models"},           {h.capture != nullptr, "capture"},
    };
    need_each("meetings", parts);
  }
  // The windowed app's recorder stops a dictation on silence when the settings ask, and
  // sounds its start and stop.
  if (st.recording) {
    need(st.recording->context().auto_stop != nullptr, "recording.auto_stop");
    need(st.recording->context().feedback != nullptr, "recording.feedback");
  }
  need(st.placer != nullptr, "the overlay's placer");
  need(st.delivery != nullptr, "the delivery");
  if (st.delivery) {
    need(st.delivery->keys() != nullptr, "delivery.keys");
    // The windowed app has an overlay, so the paste-missed notice too; only the pauses are
    // left to the clock.
    const auto& d = st.delivery->deps();
    const std::pair<bool, std::string_view> parts[] = {
        {d.desktop != nullptr, "desktop"},          {d.settings != nullptr, "settings"},
        {d.main_loop != nullptr, "main_loop"},      {d.focus_verdicts != nullptr, "focus_verdicts"},
        {d.history != nullptr, "history"},          {d.paste_missed != nullptr, "paste_missed"},
        {d.script != nullptr, "script"},            {d.late_failures != nullptr, "late_failures"},
    };
    need_each("delivery", parts);
  }
  need(st.media != nullptr, "the media control");
  if (st.media) need(st.media->deps().settings != nullptr, "media.settings");
  // The text passes skip a part that is not there; the app has every one.
  for (auto& name : unset_post_process_parts(post_process_context(st))) missing.push_back(std::move(name));
  need(st.commands != nullptr, "the command layer");
  if (st.commands)
    for (auto& name : unset_command_parts(st.commands->parts())) missing.push_back(std::move(name));
  return missing;
}

std::vector<std::string> unset_command_parts(const commands::CommandParts& parts) {
  std::vector<std::string> missing;
  auto need = [&](bool set, std::string_view name) {
    if (!set) missing.emplace_back(name);
  };
  // Every part a windowed start makes; the voice host and the update settings have defaults.
  const std::pair<bool, std::string_view> required[] = {
      {parts.app != nullptr, "commands.app"},
      {parts.settings != nullptr, "commands.settings"},
      {parts.overlay_switch != nullptr, "commands.overlay_switch"},
      {parts.language_models != nullptr, "commands.language_models"},
      {parts.keyboard != nullptr, "commands.keyboard"},
      {parts.shortcuts != nullptr, "commands.shortcuts"},
      {parts.fix_box != nullptr, "commands.fix_box"},
      {parts.models != nullptr, "commands.models"},
      {parts.transcription != nullptr, "commands.transcription"},
      {parts.recording != nullptr, "commands.recording"},
      {parts.read_aloud != nullptr, "commands.read_aloud"},
      {parts.meetings != nullptr, "commands.meetings"},
      {parts.history != nullptr, "commands.history"},
      {parts.vocab != nullptr, "commands.vocab"},
      {parts.translator != nullptr, "commands.translator"},
      {parts.secure_input != nullptr, "commands.secure_input"},
      {parts.binding_registrar != nullptr, "commands.binding_registrar"},
  };
  // Every part is a shared_ptr: a part added without a line here (or a default) fails here.
  static_assert(sizeof(commands::CommandParts) == (std::size(required) + 2) * sizeof(std::shared_ptr<void>),
                "each command part needs its line in this check");
  for (const auto& [set, name] : required) need(set, name);
  // Only the windowed app has a command layer, and it has the desktop parts a headless core
  // lacks: the file chooser, the tray, the overlay and the media listen.
  if (const auto& app = parts.app) {
    need(app->file_chooser() != nullptr, "commands.app.file_chooser");
    need(app->tray() != nullptr, "commands.app.tray");
    need(app->overlay_placement() != nullptr, "commands.app.overlay_placement");
    need(app->media_listen() != nullptr, "commands.app.media_listen");
  }
  if (const auto& hctx = parts.history) {
    need(hctx->resources != nullptr, "history.resources");
    if (hctx->resources) {
      const auto& res = *hctx->resources;
      need(res.folders != nullptr, "history.resources.folders");
      need(res.words != nullptr, "history.resources.words");
      need(res.noise_reduction != nullptr, "history.resources.noise_reduction");
    }
    need(hctx->retry != nullptr, "history.retry");
  }
  return missing;
}

Result<void> start_windowed(CoreState& st) {
  if (auto r = setup_app(st); !r) return r;
  attach_commands(st);
  if (auto missing = unset_required_wiring(st); !missing.empty())
    return fail(fmt::format("the app's wiring leaves these required parts unset: {}", fmt::join(missing, ", ")));
  return {};
}

}  // namespace bf::app
