// The read-aloud player: the sentence being read with the spoken word lit, where reading is,
// and the controls. The core sends "read-state-event" on every change of the engine,
// "read-player-held" while the pointer rests on the window, "read-follow-caption" when that
// setting changes, and notices ("read-selection-empty", "read-region-unavailable").
import type { ReadStateEvent } from "../../bindings";
import { core as api, on } from "../../bridge/core";
import { phaseOf, speedText, spokenWord, statusText, words } from "./view";

const player = document.getElementById("player") as HTMLDivElement;

let state: ReadStateEvent | null = null;
let receivedAt = 0;
let followCaption = true;
let notice: { text: string; bad: boolean } | null = null;
let lastFit = "";

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string | null, ...kids: (Node | string | null)[]) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

// Small drawn icons: the desktop's fonts lack most media glyphs.
const ICONS: Record<string, string> = {
  prev: "M6 5h2v14H6zM20 5v14L9 12z",
  next: "M16 5h2v14h-2zM4 5v14l11-7z",
  play: "M7 5v14l12-7z",
  pause: "M6 5h4v14H6zM14 5h4v14h-4z",
  stop: "M6 6h12v12H6z",
  replay: "M12 5V2L7 6l5 4V7a5 5 0 1 1-5 5H5a7 7 0 1 0 7-7z",
  close: "M7.4 6 6 7.4 10.6 12 6 16.6 7.4 18l4.6-4.6 4.6 4.6 1.4-1.4-4.6-4.6L18 7.4 16.6 6 12 10.6z",
};
function icon(name: string): SVGSVGElement {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", ICONS[name]);
  svg.append(path);
  return svg;
}

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

function button(label: string | SVGSVGElement, title: string, action: () => Promise<unknown>, kind = ""): HTMLButtonElement {
  const b = el("button", `btn ${kind}`.trim());
  b.append(label);
  b.type = "button";
  b.title = title;
  b.setAttribute("aria-label", title);
  b.addEventListener("click", () => {
    b.disabled = true;
    action()
      .then(() => {
        if (notice?.bad) setNotice(null);
      })
      .catch((e) => setNotice({ text: errorText(e), bad: true }))
      .finally(() => (b.disabled = false));
  });
  return b;
}

function setNotice(n: typeof notice): void {
  notice = n;
  draw();
}

// Where the audio is now: the last event's position, moved on by the time since while playing.
function positionNow(st: ReadStateEvent): number {
  if (phaseOf(st) !== "playing") return st.position_ms;
  return Math.min(st.sentence_ms, st.position_ms + (performance.now() - receivedAt));
}

function caption(st: ReadStateEvent): HTMLElement {
  const line = el("div", "caption");
  if (!st.sentence) {
    line.classList.add("muted");
    line.textContent = st.total > 0 ? "Done. Replay to hear it again." : "Select text anywhere and press the read shortcut.";
    return line;
  }
  const lit = followCaption ? spokenWord(st.sentence, positionNow(st), st.sentence_ms) : -1;
  words(st.sentence).forEach((w, i) => {
    const span = el("span", i === lit ? "word lit" : "word", w.text);
    line.append(span);
  });
  return line;
}

function progress(st: ReadStateEvent): HTMLElement {
  const bar = el("div", "progress", el("i", null));
  const f = st.sentence_ms > 0 ? Math.min(1, positionNow(st) / st.sentence_ms) : 0;
  (bar.firstChild as HTMLElement).style.width = `${Math.round(f * 1000) / 10}%`;
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuenow", String(Math.round(f * 100)));
  return bar;
}

const NOTHING_SELECTED = "Nothing is selected. Select some text, then press Play or the read shortcut.";

// Play: go on after a pause, pause while reading, read the text again once it has ended, or
// read the selection when there is no text yet. An empty selection answers "empty" and
// reads nothing, which the player must say as the shortcut's notice does.
function play(phase: string, st: ReadStateEvent): Promise<unknown> {
  if (phase === "paused") return api.readResume();
  if (phase === "playing" || phase === "preparing") return api.readToggle();
  if (st.total > 0) return api.readReplay();
  return api.readSpeakSelection().then((r) => {
    if (r === "empty") setNotice({ text: NOTHING_SELECTED, bad: false });
  });
}

function controls(st: ReadStateEvent): HTMLElement {
  const phase = phaseOf(st);
  const active = phase === "playing" || phase === "preparing";
  const step = (d: number) => Math.round(Math.min(2, Math.max(0.5, (st.speed || 1) + d)) * 100) / 100;
  return el(
    "div",
    "row controls",
    button(icon("prev"), "Previous sentence", () => api.readSkip(-1), "icon"),
    button(icon(active ? "pause" : "play"), active ? "Pause" : "Play", () => play(phase, st), "icon primary"),
    button(icon("next"), "Next sentence", () => api.readSkip(1), "icon"),
    button(icon("stop"), "Stop", () => api.readStop(), "icon"),
    button(icon("replay"), "Read again from the start", () => api.readReplay(), "icon"),
    el("span", "spacer"),
    button("−", "Slower", () => api.readSetSpeed(step(-0.1)), "icon small"),
    el("span", "speed", speedText(st.speed)),
    button("+", "Faster", () => api.readSetSpeed(step(0.1)), "icon small"),
  );
}

function draw(): void {
  const st = state ?? idleState();
  const phase = phaseOf(st);
  player.dataset.phase = phase;
  const kids: Node[] = [
    el("div", "row head",
      el("span", `dot ${phase}`),
      el("span", "status", statusText(st)),
      button(icon("close"), "Close the player", () => api.readDismissPlayer(), "icon close")),
    caption(st),
    progress(st),
    controls(st),
  ];
  const problem = st.error_detail && (phase === "error" || st.error_code) ? st.error_detail : null;
  if (notice) kids.push(el("div", notice.bad ? "note bad" : "note", notice.text));
  else if (problem) kids.push(el("div", "note bad", problem));
  player.replaceChildren(...kids);
  document.body.dataset.ready = "read-bar";
  fit();
}

// Asks the core for a window the size of the card (points); the core ignores a pixel or less.
function fit(): void {
  const r = player.getBoundingClientRect();
  const want = `${Math.ceil(r.width)}x${Math.ceil(r.height)}`;
  if (want === lastFit || r.width === 0) return;
  lastFit = want;
  api.readPlayerFit(Math.ceil(r.width), Math.ceil(r.height)).catch(() => {});
}

function idleState(): ReadStateEvent {
  return {
    playing: false, paused: false, synthesizing: false, index: -1, total: 0, sentence: null, speed: 1, voice: null,
    audio_stop_ms: -1, resume_pos_ms: 0, error_code: null, error_detail: null, sentence_ms: 0, position_ms: 0,
  };
}

function onState(st: ReadStateEvent): void {
  // A new reading clears a notice of the last one.
  if (st.playing && !state?.playing) notice = null;
  state = st;
  receivedAt = performance.now();
  draw();
}

// Lights the next word while the audio plays, without waiting for the next event.
function tick(): void {
  if (state && phaseOf(state) === "playing") {
    const line = player.querySelector(".caption");
    const bar = player.querySelector<HTMLElement>(".progress i");
    if (line) line.replaceWith(caption(state));
    if (bar && state.sentence_ms > 0)
      bar.style.width = `${Math.round(Math.min(1, positionNow(state) / state.sentence_ms) * 1000) / 10}%`;
  }
  window.setTimeout(tick, 120);
}

on("read-state-event", onState);
on("read-player-held", (held) => {
  if (held) player.dataset.held = "true";
  else delete player.dataset.held;
});
on("read-follow-caption", (follow) => {
  followCaption = follow !== false;
  draw();
});
on("read-selection-empty", () => setNotice({ text: NOTHING_SELECTED, bad: false }));
on("read-region-unavailable", () => setNotice({ text: "Reading a region of the screen is not available on this desktop.", bad: false }));

api.getAppSettings().then((s) => {
  followCaption = s.read_follow_caption !== false;
}, () => {});
api.readStatus().then(onState, () => draw());
tick();
