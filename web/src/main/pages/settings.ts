// Settings: audio and microphone with the level meter of a dictation, text delivery, clean-up providers
// and prompts, spoken punctuation and custom words, appearance, overlay, advanced and logs.
import type { AppSettings, AudioDevice, LLMPrompt, PostProcessProvider } from "../../bindings";
import { api, errorText, type Scope } from "../api";
import { h, replace } from "../dom";
import { applyThemeChoice } from "../theme";
import {
  button, card, choice, confirmButton, failure, fillInline, numberField, row, rows, textField, ticketFor, toast, toggle, uid,
} from "../ui";
import { header } from "./common";
import { languageCard } from "./settings_language";
import { placeSettingsRows } from "./settings_rows";

export async function renderSettings(root: HTMLElement, scope: Scope): Promise<void> {
  root.append(header("Settings", "Everything is saved as you change it."));
  let s: AppSettings;
  try {
    s = await api.getAppSettings();
  } catch (e) {
    root.append(failure(e, "The settings"));
    return;
  }
  const sections = [
    ["Audio", "audio"], ["Text delivery", "delivery"], ["Clean-up", "cleanup"], ["Words", "words"], ["Language", "language"],
    ["Appearance", "appearance"], ["Overlay", "overlay"], ["Advanced", "advanced"], ["Logs", "logs"],
  ];
  root.append(h("nav", { class: "toolbar chips", "aria-label": "Settings sections" },
    sections.map(([label, id]) => h("a", { href: `#/settings`, onclick: ((ev: Event) => {
      ev.preventDefault();
      document.getElementById(`settings-${id}`)?.scrollIntoView({ block: "start" });
    }) as EventListener }, label))));

  root.append(h("div", { id: "settings-audio" }, await audioCard(s, scope)));
  root.append(h("div", { id: "settings-delivery" }, deliveryCard(s)));
  root.append(h("div", { id: "settings-cleanup" }, cleanupCard(s)));
  root.append(h("div", { id: "settings-words" }, wordsCard(s)));
  root.append(h("div", { id: "settings-language" }, await languageCard(s, scope)));
  root.append(h("div", { id: "settings-appearance" }, appearanceCard(s)));
  root.append(h("div", { id: "settings-overlay" }, overlayCard(s)));
  root.append(h("div", { id: "settings-advanced" }, advancedCard(s)));
  root.append(h("div", { id: "settings-logs" }, await logsCard(s, scope)));
  await placeSettingsRows(root, s);
  followChanges(root, scope);
}

// The controls redrawn from the stored settings on every "settings-changed": a setting may
// change elsewhere (the core, the tray, another window). A control the user is in, or whose
// change is still out, is left alone.
const FOLLOWED: [string, (s: AppSettings) => string | number | boolean | null | undefined][] = [
  ["always-on", (s) => !!s.always_on_microphone],
  ["noise-reduction", (s) => !!s.noise_reduction],
  ["audio-feedback", (s) => !!s.audio_feedback],
  ["sound-theme", (s) => s.sound_theme],
  ["mute-recording", (s) => !!s.mute_while_recording],
  ["pause-media", (s) => !!s.pause_media_while_recording],
  ["auto-stop", (s) => s.auto_stop_silence_secs ?? 0],
  ["vad", (s) => !!s.vad_enabled],
  ["paste-method", (s) => s.paste_method],
  ["clipboard-handling", (s) => s.clipboard_handling],
  ["external-script", (s) => s.external_script_path ?? ""],
  ["trailing-space", (s) => !!s.append_trailing_space],
  ["auto-submit", (s) => !!s.auto_submit],
  ["auto-submit-key", (s) => s.auto_submit_key],
  ["reliable-paste", (s) => !!s.reliable_paste],
  ["paste-delay", (s) => s.paste_delay_ms ?? 0],
  ["post-process", (s) => !!s.post_process_enabled],
  ["spoken-punctuation", (s) => !!s.spoken_punctuation_enabled],
  ["filler-words", (s) => !!s.filler_word_removal_enabled],
  ["word-threshold", (s) => s.word_correction_threshold ?? 0.18],
  ["theme", (s) => s.theme],
  ["app-language", (s) => s.app_language],
  ["tray-icon", (s) => s.show_tray_icon !== false],
  ["start-hidden", (s) => !!s.start_hidden],
  ["autostart", (s) => !!s.autostart_enabled],
  ["overlay-style", (s) => s.overlay_style],
  ["overlay-position", (s) => s.overlay_position],
  ["unload-timeout", (s) => s.model_unload_timeout],
  ["history-limit", (s) => s.history_limit ?? 5],
  ["typing-wpm", (s) => s.typing_wpm ?? 40],
  ["extra-buffer", (s) => s.extra_recording_buffer_ms ?? 0],
  ["translate-en", (s) => !!s.translate_to_english],
  ["update-checks", (s) => s.update_checks_enabled !== false],
  ["experimental", (s) => !!s.experimental_enabled],
  ["debug-mode", (s) => !!s.debug_mode],
  ["log-level", (s) => s.log_level],
];

function showValue(el: HTMLInputElement | HTMLSelectElement, v: string | number | boolean | null | undefined): void {
  if (el instanceof HTMLInputElement && el.type === "checkbox") {
    el.checked = !!v;
    return;
  }
  const text = v == null ? "" : String(v);
  if (el instanceof HTMLSelectElement && ![...el.options].some((o) => o.value === text))
    el.appendChild(h("option", { value: text }, text));
  el.value = text;
}

function followChanges(root: HTMLElement, scope: Scope): void {
  let asked = 0;
  scope.on("settings-changed", async () => {
    const mine = ++asked;
    let s: AppSettings;
    let mic: string | null = null;
    try {
      [s, mic] = await Promise.all([api.getAppSettings(), api.getSelectedMicrophone().catch(() => null)]);
    } catch {
      return;
    }
    // Only the newest read is drawn, and only while this page is the one shown.
    if (mine !== asked || !root.isConnected) return;
    const shown: [string, string | number | boolean | null | undefined][] = FOLLOWED.map(([id, get]) => [id, get(s)]);
    if (mic != null) shown.push(["microphone", mic]);
    for (const [id, v] of shown) {
      const el = root.querySelector<HTMLInputElement | HTMLSelectElement>(`#${id}`);
      if (!el || el === document.activeElement || el.dataset.saving != null) continue;
      showValue(el, v);
    }
  });
}

const device = (list: AudioDevice[]): [string, string][] =>
  list.map((d) => [d.is_default ? "default" : d.name, d.is_default ? "System default" : d.name]);

async function audioCard(s: AppSettings, scope: Scope): Promise<HTMLElement> {
  const micSlot = h("div", { class: "control" });
  const outSlot = h("div", { class: "control" });
  await Promise.all([
    fillInline(micSlot, async () => {
      const [list, sel] = await Promise.all([api.getAvailableMicrophones(), api.getSelectedMicrophone()]);
      return choice("microphone", device(list), sel, (v) => api.setSelectedMicrophone(v));
    }),
    fillInline(outSlot, async () => {
      const [list, sel] = await Promise.all([api.getAvailableOutputDevices(), api.getSelectedOutputDevice()]);
      return choice("output-device", device(list), sel, (v) => api.setSelectedOutputDevice(v));
    }),
  ]);
  const meter = h("div", { class: "meter", role: "meter", "aria-label": "Microphone level", "aria-valuemin": 0,
    "aria-valuemax": 100, "aria-valuenow": 0, id: "level-meter" }, h("div"));
  scope.on<number[]>("mic-level", (levels) => {
    if (!Array.isArray(levels) || !levels.length) return;
    const peak = Math.max(...levels.map((x) => (typeof x === "number" ? x : 0)));
    const pct = Math.round(Math.max(0, Math.min(1, peak)) * 100);
    meter.setAttribute("aria-valuenow", String(pct));
    (meter.firstElementChild as HTMLElement).style.width = `${pct}%`;
  });
  const sounds: [string, string][] = ["marimba", "pop", "click", "tick", "chime", "bell", "glass", "blip", "studio", "knock",
    "whoosh", "pluck", "custom"].map((x) => [x, x.charAt(0).toUpperCase() + x.slice(1)]);
  return card("Audio", "The microphone Brook Fen listens to and the sounds it makes.", rows(
    row("Microphone", micSlot, null, "microphone"),
    row("Level", meter, "Moves while a dictation records."),
    row("Keep the microphone open", toggle("always-on", !!s.always_on_microphone, (v) => api.updateMicrophoneMode(v)),
      "Starts faster; the microphone stays in use between dictations."),
    row("Noise reduction", toggle("noise-reduction", !!s.noise_reduction, (v) => api.changeNoiseReductionSetting(v))),
    row("Speakers", outSlot, "Where sounds and read-aloud play.", "output-device"),
    row("Sounds", toggle("audio-feedback", !!s.audio_feedback, (v) => api.changeAudioFeedbackSetting(v)),
      "A sound when recording starts and stops."),
    row("Sound", [choice("sound-theme", sounds, s.sound_theme, (v) => api.changeSoundThemeSetting(v)),
      button("Play", () => api.playTestSound("start"), { kind: "ghost", title: "Play the start sound" })]),
    row("Volume", (() => {
      const r = h("input", { type: "range", min: 0, max: 1, step: 0.05, id: "feedback-volume" });
      r.value = String(s.audio_feedback_volume ?? 1);
      r.addEventListener("change", () => void api.changeAudioFeedbackVolumeSetting(Number(r.value)).catch((e) => toast(errorText(e), "error")));
      return r;
    })()),
    row("Mute other sound while recording", toggle("mute-recording", !!s.mute_while_recording,
      (v) => api.changeMuteWhileRecordingSetting(v))),
    row("Pause media while recording", toggle("pause-media", !!s.pause_media_while_recording,
      (v) => api.changePauseMediaWhileRecordingSetting(v))),
    row("Stop after silence", numberField("auto-stop", s.auto_stop_silence_secs ?? 0, { min: 0, max: 120 },
      (v) => api.changeAutoStopSilenceSecsSetting(v)), "Seconds of silence that end a dictation; 0 never stops."),
    row("Voice detection", toggle("vad", !!s.vad_enabled, (v) => api.changeVadEnabledSetting(v)),
      "Leaves out the silence before and after you speak."),
  ));
}

// The tools the core offers; a stored one it no longer offers shows as the first offered.
const TOOL_NAMES: Record<string, string> = { auto: "Automatic" };

function deliveryCard(s: AppSettings): HTMLElement {
  const toolSlot = h("div", { class: "control" });
  void fillInline(toolSlot, async () => {
    const tools = await api.getAvailableTypingTools();
    const stored = tools.includes(s.typing_tool ?? "") ? s.typing_tool : tools[0];
    return choice("typing-tool", tools.map((t): [string, string] => [t, TOOL_NAMES[t] ?? t]), stored,
      (v) => api.changeTypingToolSetting(v));
  });
  const methods: [string, string][] = [
    ["ctrl_v", "Paste (Ctrl+V)"], ["direct", "Type it"], ["direct_and_clipboard", "Type it and copy it"],
    ["shift_insert", "Paste (Shift+Insert)"], ["ctrl_shift_v", "Paste (Ctrl+Shift+V)"],
    ["external_script", "Run my script"], ["none", "Don't insert (copy only)"],
  ];
  return card("Text delivery", "How your words get into the application you are typing in.", rows(
    row("Insert by", choice("paste-method", methods, s.paste_method, (v) => api.changePasteMethodSetting(v))),
    row("Clipboard", choice("clipboard-handling", [["dont_modify", "Put back what was there"], ["copy_to_clipboard", "Leave the transcript on it"]],
      s.clipboard_handling, (v) => api.changeClipboardHandlingSetting(v))),
    row("Typing tool", toolSlot, null, "typing-tool"),
    row("Script", textField("external-script", s.external_script_path ?? "", (v) => api.changeExternalScriptPathSetting(v || null),
      "/path/to/script"), "Used by “Run my script”: it gets the text as its one argument."),
    row("Add a space after", toggle("trailing-space", !!s.append_trailing_space, (v) => api.changeAppendTrailingSpaceSetting(v))),
    row("Press a key to send", [toggle("auto-submit", !!s.auto_submit, (v) => api.changeAutoSubmitSetting(v)),
      choice("auto-submit-key", [["enter", "Enter"], ["ctrl_enter", "Ctrl+Enter"], ["cmd_enter", "Super+Enter"]],
        s.auto_submit_key, (v) => api.changeAutoSubmitKeySetting(v))], "After the text is in, for chat boxes.", "auto-submit"),
    row("Reliable paste", toggle("reliable-paste", !!s.reliable_paste, (v) => api.changeReliablePasteSetting(v)),
      "Waits a little longer around the paste for slow applications."),
    row("Delay before paste", numberField("paste-delay", s.paste_delay_ms ?? 0, { min: 0, max: 10000, step: 10 },
      (v) => api.changePasteDelayMsSetting(v)), "Milliseconds."),
  ));
}

function cleanupCard(s: AppSettings): HTMLElement {
  const providers = (s.post_process_providers ?? []) as PostProcessProvider[];
  const providerSlot = h("div");
  let selected = s.post_process_provider_id ?? providers[0]?.id ?? "";
  const drawProvider = () => {
    const p = providers.find((x) => x.id === selected);
    if (!p) {
      replace(providerSlot);
      return;
    }
    const hasKey = !!(s.post_process_api_keys && (s.post_process_api_keys as Record<string, string | undefined>)[p.id]);
    const keyId = uid("api-key");
    const key = h("input", { type: "password", id: keyId, autocomplete: "off", spellcheck: "false",
      placeholder: hasKey ? "A key is saved — type to replace it" : "Paste your API key" });
    const keyRow = row("API key", [key, button("Save key", async () => {
      if (!key.value.trim()) return;
      await api.changePostProcessApiKeySetting(p.id, key.value.trim());
      key.value = "";
      key.placeholder = "A key is saved — type to replace it";
      toast("Key saved");
    })], "Stored on this computer; it is never shown again.", keyId);
    const modelsList = h("datalist", { id: `models-${p.id}` });
    const model = textField(uid("pp-model"), (s.post_process_models as Record<string, string | undefined> | undefined)?.[p.id] ?? "",
      (v) => api.changePostProcessModelSetting(p.id, v), "model name");
    model.setAttribute("list", modelsList.id);
    replace(providerSlot, rows(
      row("Address", textField(uid("pp-url"), p.base_url, (v) => api.changePostProcessBaseUrlSetting(p.id, v)),
        p.allow_base_url_edit === false ? "Fixed for this provider." : null),
      keyRow,
      row("Model", [model, modelsList, button("Fetch list", async () => {
        const names = await api.fetchPostProcessModels(p.id);
        replace(modelsList, names.map((n) => h("option", { value: n })));
        toast(`${names.length} models found`);
      }, { kind: "ghost" })]),
    ));
    if (p.allow_base_url_edit === false) (providerSlot.querySelector("input[type=text]") as HTMLInputElement).disabled = true;
  };
  drawProvider();

  const prompts = ((s.post_process_prompts ?? []) as LLMPrompt[]).slice();
  let chosen = s.post_process_selected_prompt_id ?? null;
  const promptSlot = h("div", { class: "list", id: "prompts" });
  const drawPrompts = () => {
    replace(promptSlot, prompts.length ? prompts.map((p) => {
      const name = h("input", { type: "text", value: p.name, "aria-label": "Prompt name" });
      const text = h("textarea", { "aria-label": `Prompt text of ${p.name}` });
      text.value = p.prompt;
      return h("div", { class: "entry", "data-prompt": p.id },
        h("div", { class: "inline-form" }, name,
          chosen === p.id ? h("span", { class: "badge accent" }, "In use") : button("Use", async () => {
            // Another prompt taken into use since then wins: the badge stays with it.
            const current = ticketFor(promptSlot);
            await api.setPostProcessSelectedPrompt(p.id);
            if (!current()) return;
            chosen = p.id;
            drawPrompts();
          }, { kind: "ghost" }),
          button("Save", async () => {
            await api.updatePostProcessPrompt(p.id, name.value, text.value);
            p.name = name.value;
            p.prompt = text.value;
            toast("Prompt saved");
          }),
          confirmButton("Delete", "Delete this prompt?", async () => {
            await api.deletePostProcessPrompt(p.id);
            prompts.splice(prompts.indexOf(p), 1);
            drawPrompts();
          })),
        text);
    }) : h("p", { class: "muted small" }, "No prompts yet."));
  };
  drawPrompts();
  const newName = h("input", { type: "text", placeholder: "New prompt name", "aria-label": "New prompt name" });
  const add = button("Add prompt", async () => {
    if (!newName.value.trim()) return;
    const p = await api.addPostProcessPrompt(newName.value.trim(), "Clean up this transcript: ${output}");
    prompts.push(p);
    newName.value = "";
    drawPrompts();
  });

  return card("Clean-up", "A language model can tidy each transcript before it is inserted.", rows(
    row("Clean up transcripts", toggle("post-process", !!s.post_process_enabled, (v) => api.changePostProcessEnabledSetting(v)),
      "Used by the “Transcribe with Post-Processing” shortcut, or always when on."),
    row("Provider", choice("provider", providers.map((p): [string, string] => [p.id, p.label]), selected, async (v) => {
      // The fields of a provider picked before are not drawn over those of one picked later.
      const current = ticketFor(providerSlot);
      await api.setPostProcessProvider(v);
      if (!current()) return;
      selected = v;
      drawProvider();
    })),
  ), providerSlot, h("h3", { class: "small" }, "Prompts"), promptSlot, h("div", { class: "inline-form" }, newName, add));
}

function wordsCard(s: AppSettings): HTMLElement {
  const words = (s.custom_words ?? []).slice();
  const list = h("div", { class: "kbd", id: "custom-words" });
  const draw = () => replace(list, words.length ? words.map((w) => h("kbd", null, w, " ",
    h("button", { type: "button", class: "ghost icon", "aria-label": `Remove ${w}`, onclick: (() => void save((stored) => stored.filter((x) => x !== w))) as EventListener }, "×")))
    : h("span", { class: "muted small" }, "No custom words."));
  // One change at a time, each worked out from the list the last one stored: two words added
  // quickly must both be kept, and the list shown is the one stored last.
  let saving: Promise<void> = Promise.resolve();
  const save = (change: (stored: string[]) => string[]) => {
    saving = saving.then(async () => {
      const next = change(words);
      try {
        await api.updateCustomWords(next);
        words.splice(0, words.length, ...next);
        draw();
      } catch (e) {
        toast(errorText(e), "error");
      }
    });
    return saving;
  };
  draw();
  const input = h("input", { type: "text", placeholder: "A name or word", "aria-label": "New custom word" });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") addWord();
  });
  const addWord = () => {
    const w = input.value.trim();
    if (!w || words.includes(w)) return;
    input.value = "";
    void save((stored) => (stored.includes(w) ? stored : [...stored, w]));
  };
  return card("Words", "How Brook Fen writes what you say.", rows(
    row("Spoken punctuation", toggle("spoken-punctuation", !!s.spoken_punctuation_enabled, (v) => api.changeSpokenPunctuationSetting(v)),
      "Say “comma”, “full stop” or “new line” to write them."),
    row("Remove filler words", toggle("filler-words", !!s.filler_word_removal_enabled, (v) => api.changeFillerWordRemovalEnabledSetting(v)),
      "Leaves out “um”, “uh” and the like."),
    row("Word correction strength", numberField("word-threshold", s.word_correction_threshold ?? 0.18, { min: 0, max: 1, step: 0.01 },
      (v) => api.changeWordCorrectionThresholdSetting(v)), "How close a heard word must be to a custom word to be replaced."),
  ), h("h3", { class: "small" }, "Custom words"), list, h("div", { class: "inline-form" }, input, button("Add", addWord)));
}

function appearanceCard(s: AppSettings): HTMLElement {
  return card("Appearance", null, rows(
    row("Theme", choice("theme", [["system", "Follow the system"], ["light", "Light"], ["dark", "Dark"]], s.theme, async (v) => {
      await api.changeThemeSetting(v);
      applyThemeChoice(v);
    })),
    row("Interface language", choice("app-language", [["system", "Follow the system"], ["en", "English"], ["he", "עברית"], ["zh", "中文"], ["es", "Español"],
      ["hi", "हिन्दी"], ["ar", "العربية"]], s.app_language, (v) => api.changeAppLanguageSetting(v))),
    row("Tray icon", toggle("tray-icon", s.show_tray_icon !== false, (v) => api.changeShowTrayIconSetting(v))),
    row("Start hidden", toggle("start-hidden", !!s.start_hidden, (v) => api.changeStartHiddenSetting(v)), "Only the tray icon at login."),
    row("Start at login", toggle("autostart", !!s.autostart_enabled, (v) => api.changeAutostartSetting(v))),
  ));
}

function overlayCard(s: AppSettings): HTMLElement {
  return card("Overlay", "The small bar that shows while you dictate.", rows(
    row("Style", choice("overlay-style", [["live", "Live text"], ["minimal", "Minimal"], ["none", "Hidden"]], s.overlay_style,
      (v) => api.changeOverlayStyleSetting(v))),
    row("Position", choice("overlay-position", [["bottom", "Bottom of the screen"], ["top", "Top of the screen"],
      ["mouse", "Beside the pointer"], ["textbox", "At the text field"]], s.overlay_position, (v) => api.changeOverlayPositionSetting(v))),
  ));
}

function advancedCard(s: AppSettings): HTMLElement {
  const accSlot = h("div", { class: "control" });
  void fillInline(accSlot, async () => {
    const a = await api.getAvailableAccelerators();
    return choice("accelerator", a.transcribe.map((x): [string, string] => [x, x]), s.transcribe_accelerator,
      (v) => api.changeTranscribeAcceleratorSetting(v as never));
  });
  return card("Advanced", null, rows(
    row("Unload the model", choice("unload-timeout", [["never", "Never"], ["immediately", "Right after each dictation"],
      ["sec15", "After 15 seconds"], ["min2", "After 2 minutes"], ["min5", "After 5 minutes"], ["min10", "After 10 minutes"],
      ["min15", "After 15 minutes"], ["hour1", "After an hour"]], s.model_unload_timeout, (v) => api.setModelUnloadTimeout(v)),
      "Frees memory when you are not dictating."),
    row("Compute device", accSlot, null, "accelerator"),
    row("History size", numberField("history-limit", s.history_limit ?? 5, { min: 0, max: 20 }, (v) => api.updateHistoryLimit(v)),
      "How many transcripts to keep, up to 20 (starred ones are always kept)."),
    row("Typing speed", numberField("typing-wpm", s.typing_wpm ?? 40, { min: 20, max: 120 }, (v) => api.changeTypingWpmSetting(v)),
      "Your typing speed in words per minute, for the time-saved estimate."),
    row("Extra recording time", numberField("extra-buffer", s.extra_recording_buffer_ms ?? 0, { min: 0, max: 10000, step: 50 },
      (v) => api.changeExtraRecordingBufferSetting(v)), "Milliseconds kept after you stop, so the last word is not cut."),
    row("Translate to English", toggle("translate-en", !!s.translate_to_english, (v) => api.changeTranslateToEnglishSetting(v))),
    row("Check for updates", toggle("update-checks", s.update_checks_enabled !== false, (v) => api.changeUpdateChecksSetting(v))),
    row("Experimental features", toggle("experimental", !!s.experimental_enabled, (v) => api.changeExperimentalEnabledSetting(v))),
    row("Debug mode", toggle("debug-mode", !!s.debug_mode, (v) => api.changeDebugModeSetting(v))),
  ));
}

async function logsCard(s: AppSettings, scope: Scope): Promise<HTMLElement> {
  const pathSlot = h("span", { class: "small muted" });
  void fillInline(pathSlot, async () => await api.getLogDirPath());
  const tail = h("div", { class: "logs", id: "log-tail", "aria-live": "off" });
  tail.textContent = "New log lines appear here.";
  let lines = 0;
  scope.on<{ level: number; target: string; message: string }>("log", (l) => {
    if (lines === 0) tail.textContent = "";
    lines++;
    const line = h("div", { class: `lv${l.level}` }, `${["", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"][l.level] ?? ""} ${l.target}: ${l.message}`);
    tail.appendChild(line);
    while (tail.childElementCount > 200) tail.firstElementChild?.remove();
    tail.scrollTop = tail.scrollHeight;
  });
  return card("Logs", null, rows(
    row("Log level", choice("log-level", [["error", "Errors"], ["warn", "Warnings"], ["info", "Information"], ["debug", "Debug"],
      ["trace", "Everything"]], s.log_level, (v) => api.setLogLevel(v))),
    row("Log folder", [pathSlot, button("Open", () => api.openLogDir())]),
  ), tail);
}

