// The recording overlay's page: the core sends "show-overlay" with a state, "overlay-side"
// and "hide-overlay"; "mic-level" carries the microphone's level bars and
// "stream-text-event" the live preview's text. The "error" state shows the last
// "transcription-error", "recording-error", "paste-error" or "history-error", whichever arrived last.
import { on } from "../bridge/core";
import {
  barHeights,
  BAR_COUNT,
  dictationError,
  historyError,
  isOverlayState,
  isWide,
  keptAfter,
  labelFor,
  liveText,
  pasteError,
  workingLabel,
} from "./state";
import type { DictationError } from "./state";

const pill = document.getElementById("pill") as HTMLDivElement;
const label = document.getElementById("label") as HTMLSpanElement;
const live = document.getElementById("live") as HTMLSpanElement;
const bars = pill.querySelector(".bars") as HTMLDivElement;
for (let i = 0; i < BAR_COUNT; i++) bars.appendChild(document.createElement("span"));

function drawLevels(levels: unknown): void {
  const heights = barHeights(levels);
  bars.querySelectorAll("span").forEach((bar, i) => {
    (bar as HTMLSpanElement).style.height = `${heights[i]}px`;
  });
}

// The settled words as they are, the words the engine may still rewrite dimmed after them.
function drawLive(event: unknown): void {
  const text = liveText(event);
  if (!text) return;
  const settled = document.createElement("span");
  settled.className = "committed";
  settled.textContent = text.committed;
  const guess = document.createElement("span");
  guess.className = "tentative";
  guess.textContent = text.tentative;
  const line = document.createElement("span");
  line.append(settled, guess);
  live.replaceChildren(line);
}

let lastError: DictationError | null = null;

function drawError(): void {
  label.textContent = lastError?.title ?? labelFor("error");
  live.textContent = lastError?.reason ?? "";
}

function show(state: unknown): void {
  if (!isOverlayState(state)) return;
  pill.dataset.state = state;
  pill.classList.toggle("wide", isWide(state));
  label.textContent = labelFor(state);
  if (state === "error") drawError();
  else if (state !== "streaming") live.textContent = "";
}

function heardError(error: DictationError): void {
  lastError = error;
  if (pill.dataset.state === "error") drawError();
}

on("show-overlay", show);
on("hide-overlay", () => {
  pill.dataset.state = "hidden";
});
on("overlay-side", (side) => {
  pill.dataset.side = side === "top" ? "top" : "bottom";
});
on("mic-level", drawLevels);
on("stream-text-event", drawLive);
// With the live look the core reports the stop and the clean-up only here, never as a state.
on("stream-phase-event", (p) => {
  const text = workingLabel(p);
  if (!text || pill.dataset.state === "hidden" || pill.dataset.state === "error") return;
  pill.dataset.state = "working";
  pill.classList.remove("wide");
  label.textContent = text;
  live.textContent = "";
});
on("transcription-error", (p) => heardError(dictationError("transcription-error", p)));
on("recording-error", (p) => heardError(dictationError("recording-error", p)));
let kept = true;
on("history-update-payload", (p) => {
  kept = keptAfter(kept, "history-update-payload", p);
});
on("history-error", (p) => {
  kept = keptAfter(kept, "history-error", p);
  heardError(historyError(p));
});
on("paste-error", () => heardError(pasteError(kept)));
drawLevels([]);
