// Meetings: the recorder's state, the meetings the app did not finish, the recorded meetings
// and every meeting setting.
import type { InterruptedMeeting, MeetingListEntry, MeetingPackView, ScribeSettingsPatch, ScribeStateEvent } from "../../bindings";
import { api, errorText, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import {
  button, card, choice, failure, NO_CAPTURE_EXCLUSION, notHere, formatDuration, formatWhen, languageName, loading, modelTitle, notice, numberField, plural, row, rows, textField,
  ticketFor, toast, toggle, unavailable,
} from "../ui";
import { header } from "./common";

const patch = (p: Partial<ScribeSettingsPatch>) => api.scribeUpdateSettings(p as ScribeSettingsPatch);

const PHASES: Record<string, string> = {
  idle: "Not recording.",
  recording: "Recording",
  transcribing: "Making the transcript…",
  done: "The transcript is ready.",
  failed: "The transcript could not be made.",
};

// The title field lives as long as the page: a state event (every settings change sends one)
// redraws the recorder around it, never over what was typed.
function recorder(st: ScribeStateEvent, title: HTMLInputElement): HTMLElement[] {
  const line = st.phase === "recording" ? `Recording${st.title ? `: ${st.title}` : ""}${st.paused ? " (paused)" : ""}` : PHASES[st.phase] ?? st.phase;
  const out: HTMLElement[] = [h("p", { id: "meeting-phase" }, line)];
  if (st.phase === "failed" && st.error) out.push(notice(st.error, "error"));
  const bar = h("div", { class: "toolbar" });
  if (st.phase === "recording") {
    bar.append(
      button(st.paused ? "Resume" : "Pause", () => api.scribeTogglePause()),
      button("Mark", () => api.scribeMark(null)),
      button("Stop", () => api.scribeStop(), { kind: "primary" }),
      button("Discard", () => api.scribeCancel(), { kind: "ghost" }),
    );
  } else if (st.phase !== "transcribing") {
    bar.append(title, button("Start recording", () => api.scribeStart(title.value.trim() || null, null), { kind: "primary" }));
    if (st.phase === "done") bar.append(button("Open transcript", () => api.scribeOpenTranscript()));
  }
  out.push(bar);
  return out;
}

function interruptedList(list: InterruptedMeeting[], redraw: () => void): HTMLElement {
  if (!list.length) return h("p", { class: "muted small" }, "Nothing was interrupted.");
  const status: Record<string, string> = {
    failed: "No transcript could be made; the audio is kept.",
    ready: "Transcript ready.",
    transcribing: "Transcribing…",
    waiting: "Waiting to be transcribed.",
  };
  return h("div", { class: "list", id: "interrupted-list" }, list.map((m) => h("div", { class: "entry" },
    h("div", { class: "meta" }, h("span", null, formatWhen(Date.parse(m.started_at) / 1000)),
      h("span", null, m.reason === "quit" ? "the app was closed" : m.reason === "rerun" ? "stopped, never transcribed" : "the app stopped unexpectedly")),
    h("div", { class: "text" }, m.title ?? "Untitled meeting", " · ", status[m.status] ?? m.status),
    h("div", { class: "actions" },
      button("Open", () => api.scribeInterruptedOpen(m.id)),
      m.status === "failed" ? button("Try again", () => api.scribeInterruptedRerun(m.id).then(redraw)) : null,
      button("Dismiss", () => api.scribeInterruptedDismiss(m.id).then(redraw), { kind: "ghost" })))));
}

function languageRow(picker: HTMLSelectElement, hint: HTMLElement): HTMLElement {
  const r = row("Language spoken", picker);
  r.querySelector(".label")?.appendChild(hint);
  return r;
}

async function settingsRows(): Promise<HTMLElement> {
  const [s, devices, pack, fallback, models] = await Promise.all([
    api.getAppSettings(), api.scribeDevices().catch(() => ({ microphones: [], outputs: [] })),
    api.scribeMeetingPack(null).catch(() => null), api.scribeDefaultDestination(), api.getAvailableModels().catch(() => []),
  ]);
  // The model by its name: its id is the core's own.
  const packLine = (p: MeetingPackView | null) => {
    if (!p) return "";
    if (!p.pack_id) return "No model can transcribe this language.";
    const found = models.find((m) => m.id === p.pack_id);
    const name = found ? modelTitle(found) : "A model for this language";
    return `Transcribed with ${name}${p.installed ? "" : " (not downloaded yet: get it on the Models page)"}.`;
  };
  // The app's language, detection, or a language a meeting model knows.
  const codes = new Set<string>();
  for (const m of models) if (m.meeting_capable) for (const l of m.supported_languages) codes.add(l);
  const stored = (s.scribe_language ?? "").trim();
  if (stored && stored !== "auto") codes.add(stored);
  const languages: [string, string][] = [["", "The app's language"], ["auto", languageName("auto")],
    ...[...codes].sort((a, b) => languageName(a).localeCompare(languageName(b))).map((c): [string, string] => [c, languageName(c)])];
  const packHint = h("div", { class: "hint", id: "scribe-language-pack" }, packLine(pack));
  const language = choice("scribe-language", languages, stored, async (v) => {
    // Asked for the language just stored: a slower answer for one picked before is not drawn.
    const current = ticketFor(packHint);
    await patch({ language: v });
    const pack = await api.scribeMeetingPack(null).catch(() => null);
    if (current()) packHint.textContent = packLine(pack);
  });
  const dest = h("span", { class: "small muted path", id: "scribe-destination" }, s.scribe_destination || fallback);
  const moveNote = h("p", { class: "muted small", id: "move-note", "aria-live": "polite" });
  // The folder comes from the desktop's chooser; the note says only what was changed.
  const change = button("Change folder…", async () => {
    const picked = await api.chooseFolder("The folder for meeting transcripts");
    if (!picked) return;
    const plan = await api.scribeDestinationPlan(picked);
    const same = (a: string) => a.replace(/\/+$/, "");
    if (same(plan.old) === same(picked)) {
      moveNote.textContent = "That is already the transcript folder; nothing changed.";
      return;
    }
    const report = await api.scribeChangeDestination(picked, plan.count > 0);
    const now = (await api.getAppSettings()).scribe_destination ?? "";
    for (const e of report.errors) toast(e, "error");
    if (same(now) !== same(picked)) {
      moveNote.textContent = "The transcript folder was not changed.";
      return;
    }
    dest.textContent = now;
    const moved = plan.count > 0
      ? ` Moved ${plural(report.moved, "meeting")}${report.left ? `; ${report.left} left in ${plan.old}` : ""}.`
      : "";
    moveNote.textContent = `Transcripts now go to ${now}.${moved}`;
  }, { id: "scribe-change-folder" });
  const mic = choice("scribe-mic", [["", "System default"], ...devices.microphones.map((d) => [d.name, d.name] as [string, string])],
    s.scribe_microphone ?? "", (v) => patch(v ? { microphone: v } : { clear_microphone: true }));
  const out = choice("scribe-output", [["", "System default"], ...devices.outputs.map((d) => [d.name, d.name] as [string, string])],
    s.scribe_loopback_device ?? "", (v) => patch(v ? { loopback_device: v } : { clear_loopback_device: true }));
  return rows(
    row("Meetings", toggle("scribe-enabled", !!s.scribe_enabled, (v) => patch({ enabled: v }))),
    languageRow(language, packHint),
    row("Transcript folder", [dest, change], null, "scribe-destination"),
    h("div", null, moveNote),
    row("Microphone", mic, null, "scribe-mic"),
    row("Record the other side too", toggle("scribe-loopback", !!s.scribe_capture_loopback, (v) => patch({ capture_loopback: v }))),
    row("The other side plays on", out, null, "scribe-output"),
    row("Your name in transcripts", textField("scribe-me", s.scribe_label_me ?? "Me", (v) => patch({ label_me: v }))),
    row("The other side's name", textField("scribe-them", s.scribe_label_them ?? "Them", (v) => patch({ label_them: v }))),
    row("Tell the other speakers apart", toggle("scribe-speakers", !!s.scribe_separate_speakers, (v) => patch({ separate_speakers: v }))),
    row("Ask whether everyone was told", toggle("scribe-announce", !!s.scribe_announce_prompt, (v) => patch({ announce_prompt: v }))),
    row("Suggest recording when a call starts", toggle("scribe-suggest", !!s.scribe_suggest_on_meeting, (v) => patch({ suggest_on_meeting: v }))),
    row("Check in after (minutes, 0 = never)", numberField("scribe-check-in", s.scribe_check_in_minutes ?? 35, { min: 0, max: 600 },
      (v) => patch({ check_in_minutes: v }))),
    row("Keep meeting audio", choice("scribe-keep", [["14", "14 days"], ["30", "30 days"], ["0", "Forever"], ["-1", "Until the transcript is made"]],
      String(s.scribe_audio_keep_days ?? 14), (v) => patch({ audio_keep_days: Number(v) }))),
    row("Meeting pill", choice("scribe-pill", [["where_i_leave_it", "Where I leave it"], ["top", "Top"], ["bottom", "Bottom"]],
      s.scribe_pill_mode ?? "where_i_leave_it", (v) => patch({ pill_mode: v as ScribeSettingsPatch["pill_mode"] }))),
    row("Hide the pill from screen sharing", notHere(toggle("scribe-hide", !!s.scribe_hide_from_capture, (v) => patch({ hide_from_capture: v })),
      NO_CAPTURE_EXCLUSION), NO_CAPTURE_EXCLUSION),
  );
}

export async function renderMeetings(root: HTMLElement, scope: Scope): Promise<void> {
  const stateSlot = h("div", null, loading());
  const interruptedSlot = h("div", { id: "meetings-interrupted" }, loading());
  const listSlot = h("div", { id: "meetings-list" }, loading());
  const settingsSlot = h("div", { id: "meetings-settings" }, loading());
  root.append(header("Meetings", "Record a meeting and get its transcript with who said what."),
    card("Recorder", null, stateSlot), card("Interrupted meetings", null, interruptedSlot),
    card("Recorded meetings", null, listSlot), card("Settings", null, settingsSlot));
  let status: ScribeStateEvent;
  try {
    status = await api.scribeStatus();
  } catch (e) {
    replace(stateSlot, isUnavailable(e) ? unavailable(e, "Meeting recording") : failure(e, "The meeting recorder"));
    for (const slot of [interruptedSlot, listSlot, settingsSlot]) replace(slot);
    return;
  }
  let lastPhase = status.phase;
  const title = h("input", { type: "text", id: "meeting-title", placeholder: "Title (optional)", spellcheck: "false" });
  replace(stateSlot, ...recorder(status, title));
  const drawList = async () => {
    const current = ticketFor(listSlot);
    try {
      const list: MeetingListEntry[] = await api.scribeListMeetings(50);
      if (!current()) return;
      replace(listSlot, list.length
        ? h("div", { class: "list" }, list.map((m) => h("div", { class: "entry" },
          h("div", { class: "meta" }, h("span", null, formatWhen(m.timestamp)), h("span", { "data-duration": "" }, formatDuration((m.duration_min ?? 0) * 60000))),
          h("div", { class: "text", "data-meeting": "" }, m.title),
          // A meeting whose audio and records are kept opens in the Speakers window; after
          // that only its transcript page is left to open.
          h("div", { class: "actions" }, m.audio_dir
            ? button("Open", () => api.scribeSpeakersOpen(m.audio_dir!), { title: `Open ${m.title || "the meeting"} in the Speakers window` })
            : button("Open transcript", () => api.scribeOpenMeeting(m.id, false)),
          button("Show in folder", () => api.scribeOpenMeeting(m.id, true), { kind: "ghost" })))))
        : h("p", { class: "empty" }, "No meetings recorded yet."));
    } catch (e) {
      if (current()) replace(listSlot, failure(e, "The meetings"));
    }
  };
  const drawInterrupted = async () => {
    const current = ticketFor(interruptedSlot);
    try {
      const list = await api.scribeInterruptedList();
      if (current()) replace(interruptedSlot, interruptedList(list, () => void drawInterrupted()));
    } catch (e) {
      if (current()) replace(interruptedSlot, notice(errorText(e), "error"));
    }
  };
  scope.on<ScribeStateEvent>("scribe-state-event", (st) => {
    if (st.phase === "recording" && lastPhase !== "recording") title.value = "";
    const typing = document.activeElement === title;
    const [from, to] = [title.selectionStart, title.selectionEnd];
    replace(stateSlot, ...recorder(st, title));
    if (typing && title.isConnected) {
      title.focus();
      title.setSelectionRange(from, to);
    }
    if (st.phase !== lastPhase && st.phase === "done") void drawList();
    lastPhase = st.phase;
  });
  scope.on("scribe-interrupted-event", () => void drawInterrupted());
  await Promise.all([drawList(), drawInterrupted(), settingsRows().then((r) => replace(settingsSlot, r), (e) => replace(settingsSlot, failure(e, "The meeting settings")))]);
}
