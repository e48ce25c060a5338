// Read aloud: speak a text, the voice, speed and volume.
import type { ReadVoice } from "../../bindings";
import { api, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, choice, failure, loading, row, rows, toggle, unavailable } from "../ui";
import { header } from "./common";

export async function renderRead(root: HTMLElement, scope: Scope): Promise<void> {
  const slot = h("div", null, loading());
  root.append(header("Read aloud", "Select text anywhere and have it read to you."), card("Read aloud", null, slot));
  let voices: ReadVoice[];
  try {
    await api.readStatus();
    voices = await api.readListVoices();
  } catch (e) {
    replace(slot, isUnavailable(e) ? unavailable(e, "Read aloud") : failure(e, "Read aloud"));
    return;
  }
  const s = await api.getAppSettings();
  const text = h("textarea", { "aria-label": "Text to read", placeholder: "Type or paste something to hear it." });
  const speed = h("input", { type: "range", min: 0.5, max: 2.5, step: 0.1, id: "read-speed" });
  speed.value = String(s.read_speed ?? 1);
  speed.addEventListener("change", () => void api.readSetSpeed(Number(speed.value)));
  const volume = h("input", { type: "range", min: 0, max: 1, step: 0.05, id: "read-volume" });
  volume.value = String(s.read_volume ?? 1);
  volume.addEventListener("change", () => void api.readSetVolume(Number(volume.value)));
  const state = h("p", { class: "small muted", "aria-live": "polite" });
  scope.on<{ playing: boolean; sentence: string | null }>("read-state-event", (st) => {
    state.textContent = st.playing ? `Reading: ${st.sentence ?? ""}` : "";
  });
  replace(slot, rows(
    row("Read aloud", toggle("read-enabled", s.read_enabled !== false, (v) => api.changeReadEnabledSetting(v))),
    row("Voice", choice("read-voice", voices.map((v): [string, string] => [v.name, v.label || v.name]), s.read_voice, (v) => api.readSetVoice(v))),
    row("Speed", speed),
    row("Volume", volume),
  ), text, h("div", { class: "toolbar" }, button("Read", () => api.readSpeakText(text.value), { kind: "primary" }),
    button("Stop", () => api.readStop())), state);
}
