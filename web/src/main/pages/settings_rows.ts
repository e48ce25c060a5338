// Settings rows that join the audio, delivery and advanced cards: the microphone's input
// channel and, on a laptop, the one for a closed lid, keeping the stream open a while, the voice detector, the wait after a paste and
// the graphics device speech is computed on.
import type { AppSettings, VadBackend } from "../../bindings";
import { api } from "../api";
import { h } from "../dom";
import { choice, fillInline, formatBytes, numberField, row, toggle } from "../ui";

// Puts `el` after the row holding `#anchor` in the section `#settings-<section>`, or last in
// its card when that row is not there.
function place(root: HTMLElement, section: string, anchor: string, el: HTMLElement): void {
  const after = root.querySelector(`#settings-${section} #${anchor}`)?.closest(".row");
  if (after) after.after(el);
  else root.querySelector(`#settings-${section} .rows`)?.append(el);
}

function channelRow(root: HTMLElement, s: AppSettings): HTMLElement {
  const slot = h("div", { class: "control" });
  let stored = s.selected_channel;
  const draw = (device: string) => fillInline(slot, async () => {
    const count = await api.getMicrophoneChannels(device);
    // A stored channel past this microphone's last is still shown: the core then mixes them all.
    const n = Math.max(count, stored == null ? 0 : stored + 1);
    const options: [string, string][] = [["all", "All channels mixed"],
      ...Array.from({ length: n }, (_, i): [string, string] => [String(i), `Channel ${i + 1}${i >= count ? " (not on this microphone)" : ""}`])];
    return choice("input-channel", options, stored == null ? "all" : String(stored), async (v) => {
      const channel = v === "all" ? null : Number(v);
      await api.setSelectedChannel(channel);
      stored = channel;
    });
  });
  void draw(s.selected_microphone ?? "default");
  // Another microphone may have another number of channels.
  root.addEventListener("change", (e) => {
    const t = e.target as HTMLSelectElement;
    if (t.id === "microphone") void draw(t.value);
  });
  return row("Input channel", slot, "For a microphone with several inputs: the one you speak into.", "input-channel");
}

function gpuRow(s: AppSettings): HTMLElement {
  const slot = h("div", { class: "control" });
  const hint = h("div", { class: "hint" }, "Used when the compute device is the graphics card or automatic.");
  void fillInline(slot, async () => {
    const a = await api.getAvailableAccelerators();
    if (!a.gpu_devices.length) hint.textContent = "No graphics device was found; speech is computed on the processor.";
    const options: [string, string][] = [["", "Chosen automatically"],
      ...a.gpu_devices.map((d): [string, string] => [d.id, `${d.name} (${formatBytes(d.total_vram_mb * 1048576)})`])];
    return choice("gpu-device", options, s.transcribe_gpu_device ?? "", (v) => api.changeTranscribeGpuDevice(v || null));
  });
  const r = row("Graphics device", slot, null, "gpu-device");
  r.querySelector(".label")?.append(hint);
  return r;
}

// A laptop may use another microphone while its lid is closed (an external one, say).
async function lidRow(): Promise<HTMLElement | null> {
  if (!(await api.isLaptop().catch(() => false))) return null;
  const slot = h("div", { class: "control" });
  await fillInline(slot, async () => {
    const [list, sel] = await Promise.all([api.getAvailableMicrophones(), api.getClamshellMicrophone()]);
    const options: [string, string][] = [["default", "The same as with the lid open"],
      ...list.filter((d) => !d.is_default).map((d): [string, string] => [d.name, d.name])];
    return choice("lid-microphone", options, sel, (v) => api.setClamshellMicrophone(v));
  });
  return row("With the lid closed", slot, "The microphone to use while the laptop's lid is shut.", "lid-microphone");
}

export async function placeSettingsRows(root: HTMLElement, s: AppSettings): Promise<void> {
  const lid = await lidRow();
  if (lid) place(root, "audio", "microphone", lid);
  place(root, "audio", "microphone", channelRow(root, s));
  place(root, "audio", "always-on", row("Keep it open a while", toggle("lazy-close", !!s.lazy_stream_close,
    (v) => api.changeLazyStreamCloseSetting(v)), "Otherwise the microphone closes right after a dictation; this keeps it 30 seconds for the next."));
  const detectors: [VadBackend, string][] = [["silero", "Silero (more accurate)"], ["earshot", "Earshot (lighter)"]];
  place(root, "audio", "vad", row("Voice detector", choice("vad-backend", detectors, s.vad_backend,
    (v) => api.changeVadBackendSetting(v)), "Which detector tells speech from silence."));
  place(root, "delivery", "paste-delay", row("Delay after paste", numberField("paste-delay-after", s.paste_delay_after_ms ?? 0,
    { min: 0, max: 10000, step: 10 }, (v) => api.changePasteDelayAfterMsSetting(v)), "Milliseconds before the clipboard is put back."));
  place(root, "advanced", "accelerator", gpuRow(s));
}
