// Shortcuts: every binding with recording a new one and reset, how the dictation key acts,
// which keyboard implementation listens, and the keyboard diagnostic.
import type { AppSettings, ShortcutBinding } from "../../bindings";
import { api, errorText, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, choice, failure, keycaps, keyName, loading, notice, numberField, row, rows, ticketFor, toast } from "../ui";
import { header } from "./common";

const ORDER = ["transcribe", "transcribe_with_post_process", "transcribe_alt", "transcribe_submit", "repaste_last", "fix_word", "cancel"];

// A key of a KeyboardEvent in the shortcut text form ("ctrl+option+space", "option_right").
const MODIFIER_CODES: Record<string, [string, string]> = {
  ControlLeft: ["ctrl", "ctrl_left"], ControlRight: ["ctrl", "ctrl_right"],
  AltLeft: ["option", "option_left"], AltRight: ["option", "option_right"],
  ShiftLeft: ["shift", "shift_left"], ShiftRight: ["shift", "shift_right"],
  MetaLeft: ["command", "command_left"], MetaRight: ["command", "command_right"],
};
const MOD_ORDER = ["ctrl", "option", "shift", "command"];

export function keyPart(code: string, key: string): string {
  if (code.startsWith("Key")) return code.slice(3).toLowerCase();
  if (code.startsWith("Digit")) return code.slice(5);
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  const named: Record<string, string> = {
    Space: "space", Enter: "enter", Escape: "escape", Tab: "tab", Backspace: "backspace", Delete: "delete",
    ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home", End: "end",
    PageUp: "pageup", PageDown: "pagedown", Insert: "insert", Minus: "minus", Equal: "equal", Comma: "comma",
    Period: "period", Slash: "slash", Semicolon: "semicolon", Quote: "quote", BracketLeft: "leftbracket",
    BracketRight: "rightbracket", Backslash: "backslash", Backquote: "grave", CapsLock: "capslock",
  };
  return named[code] ?? key.toLowerCase();
}

// Records one combination: modifiers held with one key, or a single modifier on its own.
function record(onDone: (text: string | null) => void, onShow: (parts: string[]) => void): () => void {
  const mods = new Set<string>();
  let lastMod = "";
  let key = "";
  let held = 0;
  const down = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat) return;
    held++;
    const m = MODIFIER_CODES[e.code];
    if (m) {
      mods.add(m[0]);
      lastMod = m[1];
    } else if (!key) {
      if (e.code === "Escape" && mods.size === 0) {
        finish(null);
        return;
      }
      key = keyPart(e.code, e.key);
    }
    onShow([...MOD_ORDER.filter((x) => mods.has(x)), key].filter(Boolean));
  };
  const up = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopPropagation();
    held = Math.max(0, held - 1);
    if (held > 0) return;
    if (key) finish([...MOD_ORDER.filter((x) => mods.has(x)), key].join("+"));
    else if (mods.size === 1) finish(lastMod);
    else if (mods.size > 1) finish(MOD_ORDER.filter((x) => mods.has(x)).join("+"));
  };
  const finish = (text: string | null) => {
    stop();
    onDone(text);
  };
  const stop = () => {
    window.removeEventListener("keydown", down, true);
    window.removeEventListener("keyup", up, true);
  };
  window.addEventListener("keydown", down, true);
  window.addEventListener("keyup", up, true);
  return stop;
}

// Why a binding is not registered with the desktop in these settings, following the core's
// rule; null when it is. "transcribe_submit" and "cancel" are registered while a dictation
// records, which the hint of their row already says.
export function unregisteredReason(id: string, s: AppSettings): string | null {
  if (id === "transcribe_with_post_process")
    return s.post_process_enabled ? null : "Not active: post-processing is turned off in Settings.";
  if (id.startsWith("scribe_")) return s.scribe_enabled ? null : "Not active: meetings are turned off in Settings.";
  if (id === "read_region") return "Not available: reading a screen region is not supported on this desktop.";
  if (id.startsWith("read_") && s.read_enabled === false) return "Not active: read aloud is turned off in Settings.";
  return null;
}

export async function renderShortcuts(root: HTMLElement, scope: Scope): Promise<void> {
  const bindSlot = h("div", { id: "bindings" }, loading());
  const howSlot = h("div", null, loading());
  const implSlot = h("div", null, loading());
  const diagSlot = h("div", null);
  root.append(
    header("Shortcuts", "Keys that work in every application. Press “Change”, then the keys you want."),
    card("Shortcuts", null, bindSlot),
    card("How the dictation key acts", null, howSlot),
    card("Keyboard", "How Brook Fen hears your shortcuts on this desktop.", implSlot),
    card("Keyboard check", "Counts the key presses Brook Fen hears for a few seconds, to find out whether shortcuts reach it.", diagSlot),
  );
  let stopRecording: (() => void) | null = null;
  scope.every(1000, () => {
    if (!root.isConnected && stopRecording) stopRecording();
  });

  let settings: AppSettings;
  try {
    settings = await api.getAppSettings();
  } catch (e) {
    replace(bindSlot, failure(e, "The shortcuts"));
    return;
  }

  const bindingRow = (b: ShortcutBinding): HTMLElement => {
    const caps = h("span", { "data-binding": b.id }, keycaps(b.current_binding));
    const err = h("div", { class: "field-error", role: "alert" });
    err.hidden = true;
    const say = (text: string) => {
      err.textContent = text;
      err.hidden = !text;
    };
    const atDefault = () => b.current_binding === b.default_binding;
    // The answers are drawn in the order the row asked: a reset answered after a later change
    // must not draw its keys over the change's. A refusal or failure is said only for the last
    // ask; `failed` words a failure.
    let asked = 0;
    const apply = async (p: Promise<{ success: boolean; binding: ShortcutBinding | null; error: string | null }>,
      failed: (e: unknown) => string) => {
      const mine = ++asked;
      const current = ticketFor(caps);
      let r;
      try {
        r = await p;
      } catch (e) {
        if (mine === asked) say(failed(e));
        return;
      }
      if (!r.success) {
        if (mine === asked) say(r.error ?? "The shortcut was refused");
        return;
      }
      if (!current()) return;
      say("");
      if (r.binding) {
        b.current_binding = r.binding.current_binding;
        replace(caps, keycaps(b.current_binding));
      }
      reset.disabled = atDefault();
    };
    const change = button("Change", async () => {
      stopRecording?.();
      say("");
      await api.suspendAllBindings().catch(() => {});
      replace(caps, h("span", { class: "kbd recording" }, h("kbd", null, "Press keys…")));
      change.setAttribute("aria-pressed", "true");
      await new Promise<void>((resolve) => {
        stopRecording = record(async (text) => {
          stopRecording = null;
          change.removeAttribute("aria-pressed");
          try {
            if (text)
              await apply(api.changeBinding(b.id, text),
                (e) => (isUnavailable(e) ? errorText(e) : `Could not change the shortcut: ${errorText(e)}`));
          } finally {
            replace(caps, keycaps(b.current_binding));
            await api.resumeAllBindings().catch(() => {});
            resolve();
          }
        }, (parts) => replace(caps, keycaps(parts.join("+"))));
      });
    }, { title: `Change the shortcut for ${b.name}` });
    const reset = button("Reset", () => apply(api.resetBinding(b.id), errorText), { kind: "ghost", title: `Reset ${b.name} to ${b.default_binding ? b.default_binding.split("+").map(keyName).join("+") : "no shortcut"}`, disabled: atDefault });
    const reason = unregisteredReason(b.id, settings);
    return h("div", { class: reason ? "row unavailable" : "row" },
      h("div", { class: "label" }, h("span", { class: "name" }, b.name), h("div", { class: "hint" }, b.description),
        reason ? h("div", { class: "hint", "data-not-registered": b.id }, reason) : null, err),
      h("div", { class: "control" }, caps, change, reset));
  };
  const drawBindings = () => {
    const list = Object.values(settings.bindings ?? {}).filter((b): b is ShortcutBinding => !!b);
    list.sort((a, b) => (ORDER.indexOf(a.id) + 100) % 100 - (ORDER.indexOf(b.id) + 100) % 100);
    replace(bindSlot, rows(list.map(bindingRow)));
  };
  drawBindings();
  // The keys the core holds now: an implementation switch (here or elsewhere) may have reset
  // some. A row being recorded is not drawn over; the next change redraws it.
  const redraw = async () => {
    const current = ticketFor(bindSlot);
    let fresh: AppSettings;
    try {
      fresh = await api.getAppSettings();
    } catch {
      return;
    }
    if (!current() || !root.isConnected || stopRecording) return;
    settings = fresh;
    drawBindings();
    const impl = root.querySelector<HTMLSelectElement>("#keyboard-implementation");
    if (impl && fresh.keyboard_implementation && impl !== document.activeElement) impl.value = fresh.keyboard_implementation;
  };
  scope.on("settings-changed", (p) => {
    if (p?.setting === "keyboard_implementation" || p?.setting === "bindings" || p?.reset_bindings?.length) void redraw();
  });

  replace(howSlot, rows(
    row("Activation", choice("activation", [
      ["toggle", "Press to start, press again to stop"],
      ["push_to_talk", "Hold to talk"],
      ["hold_or_toggle", "Hold to talk, or tap to toggle"],
      ["hold_or_double_tap", "Hold to talk, or double-tap to keep recording"],
    ], settings.shortcut_activation, (v) => api.changeShortcutActivationSetting(v))),
    row("Hold threshold", numberField("hold-threshold", settings.hold_threshold_ms ?? 300, { min: 0, max: 10000, step: 10 },
      (v) => api.changeHoldThresholdMsSetting(v)), "Milliseconds a press must last to count as holding."),
  ));

  try {
    const impl = await api.getKeyboardImplementation().catch((e) => {
      if (isUnavailable(e)) return settings.keyboard_implementation ?? "global_shortcuts";
      throw e;
    });
    replace(implSlot, rows(row("Implementation", choice("keyboard-implementation", [
      ["global_shortcuts", "Desktop shortcuts"],
      ["native_keys", "Key listener"],
    ], impl, async (v) => {
      const r = await api.changeKeyboardImplementationSetting(v);
      if (!r.success) throw new Error("The keyboard implementation could not be switched");
      if (r.reset_bindings.length) {
        toast(`Reset to their defaults: ${r.reset_bindings.map((id) => settings.bindings?.[id]?.name ?? id).join(", ")}`);
        await redraw();
      }
    }))));
  } catch (e) {
    replace(implSlot, failure(e, "The keyboard implementation"));
  }

  const result = h("div", { id: "diagnostic-result" });
  const run = button("Run the check (5 s)", async () => {
    replace(result, notice("Listening… press a few keys now."));
    try {
      const r = await api.runKeyboardDiagnostic(5);
      replace(result, rows(
        row("Keys pressed", h("span", null, String(r.key_down))),
        row("Keys released", h("span", null, String(r.key_up))),
        row("Modifier changes", h("span", null, String(r.flags_changed))),
        row("Mouse events", h("span", null, String(r.mouse))),
        r.secure_input_enabled ? row("Secure input", h("span", null, r.culprit_name ?? "on"),
          "An application is keeping keys from other programs.") : null,
      ), r.key_down === 0 ? notice("No key presses reached Brook Fen. Try the other keyboard implementation.", "warn") : null);
    } catch (e) {
      replace(result, failure(e, "The keyboard check"));
    }
  }, { id: "run-diagnostic" });
  replace(diagSlot, h("div", { class: "toolbar" }, run), result);
}
