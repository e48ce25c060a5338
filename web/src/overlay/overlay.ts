// The recording overlay's page: the core sends "show-overlay" with a state, "overlay-side"
// and "hide-overlay"; "mic-level" carries the microphone's level bars and
// "stream-text-event" the live preview's text.
import { listen } from "../bridge/bridge";
import { barHeights, BAR_COUNT, isOverlayState, isWide, labelFor } from "./state";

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

function show(state: unknown): void {
  if (!isOverlayState(state)) return;
  pill.dataset.state = state;
  pill.classList.toggle("wide", isWide(state));
  label.textContent = labelFor(state);
  if (state !== "streaming") live.textContent = "";
}

listen<string>("show-overlay", show);
listen<null>("hide-overlay", () => {
  pill.dataset.state = "hidden";
});
listen<string>("overlay-side", (side) => {
  pill.dataset.side = side === "top" ? "top" : "bottom";
});
listen<unknown>("mic-level", drawLevels);
listen<{ text?: string }>("stream-text-event", (e) => {
  if (e && typeof e.text === "string") live.textContent = e.text;
});
drawLevels([]);
