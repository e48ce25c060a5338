// The meeting pill: the small window that follows the meeting recorder. The core sends
// "scribe-state-event" on every change (and sizes the window), "scribe-levels" sixteen times a
// second while recording, and "scribe-check-in" when it asks whether to go on.
import { core, on } from "../../bridge/core";
import { meetingErrorText } from "../codes";
import { checkInQuestion, clock, doneText, type PillState, speakersNote, stageText, warningText } from "./view";

const pill = document.getElementById("pill") as HTMLDivElement;
let state: PillState | null = null;
let checkIn: { reason: string; at: number } | null = null;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string | null, ...kids: (Node | string | null)[]) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

function button(label: string, action: () => Promise<unknown>, kind = "", title = ""): HTMLButtonElement {
  const b = el("button", `btn ${kind}`.trim(), label);
  b.type = "button";
  if (title) {
    b.title = title;
    b.setAttribute("aria-label", title);
  }
  b.addEventListener("click", () => {
    b.disabled = true;
    action()
      .catch((e) => showError(String(e instanceof Error ? e.message : e)))
      .finally(() => (b.disabled = false));
  });
  return b;
}

function showError(text: string): void {
  const line = pill.querySelector(".note") ?? pill.appendChild(el("div", "note"));
  line.textContent = text;
  line.classList.add("bad");
}

function meters(): HTMLElement {
  return el("div", "meters", el("span", "meter", el("i", "mic")), el("span", "meter", el("i", "far")));
}

function drawLevels(levels: unknown): void {
  if (!Array.isArray(levels)) return;
  const [mic, far] = levels.map((v) => Math.max(0, Math.min(1000, Number(v) || 0)));
  const set = (sel: string, v: number) => {
    const bar = pill.querySelector<HTMLElement>(sel);
    if (bar) bar.style.width = `${Math.round(Math.sqrt(v / 1000) * 100)}%`;
  };
  set(".meter .mic", mic);
  set(".meter .far", far);
}

function recording(st: PillState): Node[] {
  if (checkIn) {
    const c = checkIn;
    const reply = (keep: boolean) => async () => {
      checkIn = null;
      await core.scribeCheckInReply(keep);
      await core.scribePillCheckInResolved();
      if (state) draw(state);
    };
    return [
      el("div", "row", el("span", "dot rec"), el("span", "text", checkInQuestion(c.reason))),
      el("div", "row actions", button("Keep recording", reply(true), "primary"), button("Stop", reply(false))),
    ];
  }
  const top = el(
    "div",
    "row",
    el("span", st.paused ? "dot paused" : "dot rec"),
    el("span", "time", clock(st.recording_secs)),
    el("span", "text title", st.paused ? "Paused" : st.title ?? "Recording"),
    meters(),
    button(st.paused ? "▶" : "❚❚", () => core.scribeTogglePause(), "icon", st.paused ? "Resume" : "Pause"),
    button("⚑", () => core.scribeMark(null), "icon", st.marks ? `Mark (${st.marks} so far)` : "Mark this moment"),
    button("■", () => core.scribeStop(), "icon stop", "Stop and transcribe"),
    button("–", () => shrink(), "icon", "Shrink"),
  );
  const out: Node[] = [top];
  if (st.consent_card) {
    out.push(
      el("div", "card",
        el("div", "text strong", "Let everyone know you're recording"),
        el("div", "text muted", st.speakers_on ? "Their voices will be told apart after the meeting." : "It is only fair when they know."),
        el("div", "row actions",
          button("I told them", () => core.scribeConsentTold(), "primary"),
          button("Later", () => core.scribeConsentClose()),
          button("Stop", () => core.scribeConsentStop()))),
    );
  } else if (st.warning) {
    out.push(el("div", st.warning.startsWith("loopback_permission") ? "note warn tall" : "note warn", warningText(st.warning)));
  }
  return out;
}

function chips(st: PillState): HTMLElement {
  const row = el("div", "row chips", el("span", "text muted", "How many others?"));
  const pick = (n: number | null, label: string) => {
    const b = button(label, () => core.scribeSetSpeakerCount(n), st.speaker_count === n ? "chip on" : "chip");
    b.setAttribute("aria-pressed", String(st.speaker_count === n));
    row.append(b);
  };
  pick(null, "Auto");
  for (let n = 1; n <= 8; n++) pick(n, String(n));
  return row;
}

function transcribing(st: PillState): Node[] {
  const out: Node[] = [
    el("div", "row", el("span", "dot busy"), el("span", "text", stageText(st)),
      el("span", "time", clock(st.elapsed_secs)),
      button("×", () => core.scribePillDismiss(), "icon", "Hide until it is done")),
  ];
  if (st.speaker_chips) out.push(chips(st));
  if (st.consent_stopped) out.push(el("div", "note", "Stopped before everyone knew. You can delete it when it is done."));
  return out;
}

function finished(st: PillState): Node[] {
  if (st.consent_stopped) {
    return [
      el("div", "row", el("span", "dot done"), el("span", "text", "Recording stopped.")),
      el("div", "note", "Nobody was told about this recording. Delete it and its transcript?"),
      el("div", "row actions",
        button("Delete", () => core.scribeDeleteStoppedMeeting(), "danger"),
        button("Keep", () => core.scribeAcknowledge())),
    ];
  }
  if (st.phase === "failed") {
    return [
      el("div", "row", el("span", "dot bad"), el("span", "text", "The transcript could not be made."),
        button("×", () => core.scribeAcknowledge(), "icon", "Close")),
      el("div", "note bad", st.error ? meetingErrorText(st.error) : "Unknown error"),
    ];
  }
  const out: Node[] = [
    el("div", "row", el("span", "dot done"), el("span", "text", doneText(st)),
      button("Open", () => core.scribeOpenTranscript(), "primary"),
      button("×", () => core.scribeAcknowledge(), "icon", "Close")),
  ];
  if (st.speakers_offer) {
    out.push(
      el("div", "note", "Tell the other speakers apart in this and later meetings?"),
      el("div", "row actions",
        button("Yes", () => core.scribeSpeakersEnable(true, st.audio_dir), "primary"),
        button("No", () => core.scribeSpeakersEnable(false, null))),
    );
  } else if (speakersNote(st.speakers)) {
    out.push(el("div", "note", speakersNote(st.speakers)));
  }
  return out;
}

function idle(st: PillState): Node[] {
  if (!st.suggestion) return [];
  return [
    el("div", "row", el("span", "dot rec"), el("span", "text", `A meeting seems to be in progress (${st.suggestion}).`)),
    el("div", "row actions",
      button("Record it", () => core.scribeStart(null, null), "primary"),
      button("Not now", () => core.scribeDismissSuggestion())),
  ];
}

function draw(st: PillState): void {
  state = st;
  if (st.phase !== "recording") checkIn = null;
  pill.dataset.phase = st.phase;
  let kids: Node[];
  if (st.phase === "recording" && pillMinimized) {
    kids = [button("●", () => restore(), "icon mini", `Recording ${clock(st.recording_secs)}, click to open`)];
    pill.dataset.mini = "true";
  } else {
    delete pill.dataset.mini;
    kids =
      st.phase === "recording" ? recording(st)
      : st.phase === "transcribing" ? transcribing(st)
      : st.phase === "done" || st.phase === "failed" ? finished(st)
      : idle(st);
  }
  pill.replaceChildren(...kids);
  pill.hidden = kids.length === 0;
  pill.style.display = kids.length === 0 ? "none" : "";
  document.body.dataset.ready = "pill";
}

let pillMinimized = false;
async function shrink(): Promise<void> {
  pillMinimized = true;
  await core.scribePillSetMinimized(true);
  if (state) draw(state);
}
async function restore(): Promise<void> {
  pillMinimized = false;
  await core.scribePillSetMinimized(false);
  if (state) draw(state);
}
on("scribe-state-event", (st) => {
  if (st.phase !== "recording") pillMinimized = false;
  draw(st);
});
on("scribe-levels", drawLevels);
on("scribe-check-in", (c) => {
  checkIn = { reason: c.reason, at: c.auto_stop_at_ms };
  if (state) draw(state);
});
core.scribeStatus().then(draw, () => draw({ phase: "idle" } as PillState));
