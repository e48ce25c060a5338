// Read aloud: try a text, the voices (with the one-time download of the natural voices and its
// progress, removal), speed and volume, and the player window's settings.
import type { AppSettings, NaturalVoicesStatus, ReadStateEvent, ReadVoice, ReadVoiceDownloadProgress } from "../../bindings";
import { api, errorText, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import {
  button, card, choice, confirmButton, failure, formatBytes, loading, NO_CAPTURE_EXCLUSION, notHere, notice, plainError, row, rows, ticketFor,
  toggle, unavailable,
} from "../ui";
import { header } from "./common";

const POSITIONS: [NonNullable<AppSettings["read_player_position"]>, string][] = [
  ["bottom_center", "Bottom centre"],
  ["top_center", "Top centre"],
  ["near_mouse", "Beside the pointer"],
  ["where_i_leave_it", "Where I leave it"],
];

function voiceLabel(v: ReadVoice): string {
  if (v.name === "system:auto") return "System voice (automatic)";
  const who = v.female === true ? "female" : v.female === false ? "male" : "";
  const lang = v.language ? v.language : "";
  const base = v.label || v.name.replace(/^(natural|system):/, "");
  const extra = [lang, who].filter(Boolean).join(", ");
  return extra ? `${base} (${extra})` : base;
}

export function stateLine(st: ReadStateEvent): string {
  if (st.error_detail && !st.playing && !st.paused) return `Stopped: ${st.error_detail}`;
  const where = st.total > 0 && st.index >= 0 ? ` (sentence ${st.index + 1} of ${st.total})` : "";
  if (st.paused) return `Paused${where}`;
  if (st.synthesizing) return `Preparing${where}…`;
  if (st.playing) return `Reading${where}: ${st.sentence ?? ""}`;
  return "Not reading.";
}

// What was typed to try a voice stays for the session, across visits to other pages.
let draft = "";

export async function renderRead(root: HTMLElement, scope: Scope): Promise<void> {
  const trySlot = h("div", null, loading());
  const voicesSlot = h("div", null, loading());
  const playerSlot = h("div", null, loading());
  const voicesCard = card("Voices", "Natural voices sound best; the system's voices need no download.", voicesSlot);
  const playerCard = card("Player", "The small window that shows what is being read.", playerSlot);
  root.append(
    header("Read aloud", "Select text anywhere and press the read shortcut to have it read to you."),
    card("Read aloud", null, trySlot),
    voicesCard,
    playerCard,
  );
  let status: ReadStateEvent;
  try {
    status = await api.readStatus();
  } catch (e) {
    replace(trySlot, isUnavailable(e) ? unavailable(e, "Read aloud") : failure(e, "Read aloud"));
    voicesCard.remove();
    playerCard.remove();
    return;
  }
  const s = await api.getAppSettings();

  // --- trying it ---
  const text = h("textarea", { "aria-label": "Text to read", placeholder: "Type or paste something to hear it.", id: "read-text" });
  text.value = draft;
  // Says why "Read" read nothing; gone once there is text again.
  const said = h("p", { class: "small", id: "read-said", role: "status" });
  text.addEventListener("input", () => {
    draft = text.value;
    said.textContent = "";
  });
  const state = h("p", { class: "small muted", id: "read-state", "aria-live": "polite" }, stateLine(status));
  scope.on("read-state-event", (st) => (state.textContent = stateLine(st)));
  const speed = h("input", { type: "range", min: 0.5, max: 2, step: 0.05, id: "read-speed" });
  const speedValue = h("span", { class: "small muted" });
  const showSpeed = (v: number) => (speedValue.textContent = `${v.toFixed(2)}×`);
  speed.value = String(s.read_speed ?? 1);
  showSpeed(Number(speed.value));
  speed.addEventListener("input", () => showSpeed(Number(speed.value)));
  speed.addEventListener("change", async () => {
    // The speed kept for an earlier move is not drawn over a later one.
    const current = ticketFor(speed);
    const kept = await api.readSetSpeed(Number(speed.value));
    if (!current()) return;
    speed.value = String(kept);
    showSpeed(kept);
  });
  const volume = h("input", { type: "range", min: 0, max: 1, step: 0.05, id: "read-volume" });
  volume.value = String(s.read_volume ?? 1);
  volume.addEventListener("change", () => void api.readSetVolume(Number(volume.value)));
  replace(trySlot,
    rows(
      row("Read aloud", toggle("read-enabled", s.read_enabled !== false, (v) => api.changeReadEnabledSetting(v)),
        "The read shortcuts work in every application."),
      row("Speed", [speed, speedValue]),
      row("Volume", volume),
    ),
    text,
    h("div", { class: "toolbar" },
      button("Read", async () => {
        said.textContent = "";
        if ((await api.readSpeakText(text.value)) === "empty") said.textContent = "There is nothing to read: type or paste some text in the box.";
      }, { kind: "primary", id: "read-speak" }),
      button("Pause or go on", () => api.readToggle()),
      button("Stop", () => api.readStop())),
    said,
    state);

  // --- voices ---
  const natural = h("div", { id: "read-natural" });
  const voiceRow = h("div", { id: "read-voice-row" });
  // Read again when a download ends or a voice is removed, so two reads can be out at once:
  // only the last one asked that has answered is drawn.
  const drawVoices = async (): Promise<void> => {
    const latest = ticketFor(voiceRow);
    let voices: ReadVoice[] = [];
    let nat: NaturalVoicesStatus | null = null;
    try {
      voices = await api.readListVoices();
    } catch (e) {
      if (latest()) replace(voiceRow, failure(e, "Voices"));
      return;
    }
    let natFailed: unknown = null;
    try {
      nat = await api.readNaturalStatus();
    } catch (e) {
      natFailed = e;
    }
    const current = (await api.getAppSettings()).read_voice ?? "";
    if (!latest()) return;
    // The voice choice still works without the downloads.
    if (natFailed !== null)
      replace(natural, notice(`Natural voice downloads: ${errorText(natFailed)}`, isUnavailable(natFailed) ? "info" : "error"));
    const options = voices.map((v): [string, string] => [v.name, voiceLabel(v)]);
    replace(voiceRow, options.length
      ? rows(row("Voice", choice("read-voice", [["", "Automatic"], ...options], current, (v) => api.readSetVoice(v)),
          "Automatic picks the best installed voice for the app's language."))
      : notice("No voice is installed yet. Download the natural voices or install the system's speech voices.", "warn"));
    drawNatural(nat, voices);
  };
  let progress: ReadVoiceDownloadProgress | null = null;
  let downloadError: string | null = null;
  let lastNat: NaturalVoicesStatus | null = null;
  let lastVoices: ReadVoice[] = [];
  const drawNatural = (nat: NaturalVoicesStatus | null, voices: ReadVoice[]): void => {
    lastNat = nat;
    lastVoices = voices;
    if (!nat) return;
    const parts: HTMLElement[] = [];
    if (progress && !progress.finished) {
      const total = progress.total ?? 0;
      const pct = total > 0 ? Math.min(100, (progress.downloaded / total) * 100) : 0;
      parts.push(h("div", { class: "row" },
        h("div", { class: "label" }, h("span", { class: "name" }, "Downloading the natural voices"),
          h("div", { class: "hint", id: "read-download-text" }, `${formatBytes(progress.downloaded)} of ${formatBytes(total)}`)),
        h("div", { class: "control" },
          h("div", { class: "progress", role: "progressbar", "aria-label": "Natural voices download", "aria-valuemin": 0,
            "aria-valuemax": 100, "aria-valuenow": pct.toFixed(1), id: "read-download-progress" },
            h("div", { style: `width: ${pct.toFixed(1)}%` })),
          button("Cancel", () => api.readCancelDownload(), { kind: "ghost", title: "Cancel the download" }))));
    } else if (!nat.installed) {
      parts.push(h("div", { class: "row" },
        h("div", { class: "label" }, h("span", { class: "name" }, "Natural voices"),
          h("div", { class: "hint" }, `A one-time download of ${formatBytes(nat.download_mb * 1e6)}: English, Spanish and Hindi voices.`)),
        h("div", { class: "control" }, button("Download", () => startDownload(), { kind: "primary", id: "read-download" }))));
    } else {
      const first = voices.find((v) => v.kind === "natural");
      parts.push(h("div", { class: "row" },
        h("div", { class: "label" }, h("span", { class: "name" }, "Natural voices"),
          h("div", { class: "hint" }, `${nat.voices} voice${nat.voices === 1 ? "" : "s"} installed.`)),
        h("div", { class: "control" }, first
          ? confirmButton("Remove", "Remove the natural voices?", async () => {
            await api.readRemoveVoice(first.name);
            await drawVoices();
          }, "Remove the natural voices")
          : h("span")),
      ));
    }
    if (downloadError) parts.push(notice(`The download did not finish: ${plainError(downloadError)}`, "error"));
    parts.push(rows(row("Prefer natural voices", toggle("read-prefer-natural", s.read_prefer_natural !== false,
      (v) => api.changeReadPreferNaturalSetting(v)), "Automatic picks a natural voice where one is installed.")));
    replace(natural, ...parts);
  };
  const startDownload = async (): Promise<void> => {
    downloadError = null;
    progress = { name: "natural", downloaded: 0, total: (lastNat?.download_mb ?? 0) * 1e6, finished: false, error: null };
    drawNatural(lastNat, lastVoices);
    try {
      await api.readDownloadNatural();
    } catch (e) {
      downloadError = errorText(e);
    }
    progress = null;
    await drawVoices();
  };
  scope.on("read-voice-download-progress", (p) => {
    if (p.name !== "natural") return;
    if (p.finished) {
      progress = null;
      if (p.error) downloadError = p.error;
      void drawVoices();
      return;
    }
    progress = p;
    drawNatural(lastNat, lastVoices);
  });
  replace(voicesSlot, voiceRow, natural);
  await drawVoices();

  // --- the player ---
  const modeRow = row("Keep it on screen", toggle("read-bar-always", s.read_bar_mode === "always",
    (v) => api.changeReadBarModeSetting(v ? "always" : "auto")), "Otherwise it shows while reading and hides 10 s after.");
  const showBar = toggle("read-show-bar", s.read_show_bar !== false, async (v) => {
    await api.changeReadShowBarSetting(v);
    modeRow.hidden = !v;
  });
  modeRow.hidden = s.read_show_bar === false;
  replace(playerSlot, rows(
    row("Show the player", showBar),
    modeRow,
    row("Where it opens", choice("read-player-position", POSITIONS, s.read_player_position ?? "bottom_center",
      (v) => api.changeReadPlayerPositionSetting(v)), null),
    row("Light the spoken word", toggle("read-follow-caption", s.read_follow_caption !== false,
      (v) => api.changeReadFollowCaptionSetting(v))),
    row("Hide from screen sharing", notHere(toggle("read-hide-from-capture", s.read_hide_from_capture === true,
      (v) => api.changeReadHideFromCaptureSetting(v)), NO_CAPTURE_EXCLUSION), NO_CAPTURE_EXCLUSION),
    row("Where you left it", button("Forget", async () => {
      await api.readResetPositions();
      (document.getElementById("read-player-position") as HTMLSelectElement).value = "bottom_center";
    }, { id: "read-reset-positions", title: "Forget where the player was dragged to" }),
      "Puts the player back at the bottom centre."),
  ));
  document.body.dataset.readPage = "ready";
}
