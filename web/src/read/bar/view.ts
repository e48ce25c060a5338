// What the player shows for a reading state: the phase, the status line and which word of the
// sentence is being spoken. Pure, so the page and its tests agree.
import type { ReadStateEvent } from "../../bindings";

export type Phase = "idle" | "preparing" | "playing" | "paused" | "error";

export function phaseOf(st: ReadStateEvent): Phase {
  if (st.error_code && !st.playing && !st.paused) return "error";
  if (st.paused) return "paused";
  if (st.synthesizing) return "preparing";
  if (st.playing) return "playing";
  return "idle";
}

export function statusText(st: ReadStateEvent): string {
  const where = st.total > 0 && st.index >= 0 ? `${st.index + 1} of ${st.total}` : "";
  switch (phaseOf(st)) {
    case "preparing":
      return where ? `Preparing ${where}…` : "Preparing the voice…";
    case "playing":
      return where ? `Reading ${where}` : "Reading";
    case "paused":
      return where ? `Paused at ${where}` : "Paused";
    case "error":
      return "Reading stopped";
    default:
      return st.total > 0 ? "Finished" : "Ready to read";
  }
}

// The words of a sentence with the share of the sentence's time each one takes (its letters
// and the pause after it).
export function words(sentence: string): { text: string; from: number; to: number }[] {
  const parts = sentence.split(/(\s+)/).filter((p) => p.length > 0);
  const weights = parts.map((p) => (/^\s+$/.test(p) ? 0 : p.length + 1));
  const total = weights.reduce((a, b) => a + b, 0) || 1;
  let at = 0;
  return parts.map((text, i) => {
    const from = at / total;
    at += weights[i];
    return { text, from, to: at / total };
  });
}

// The index (into words()) of the word being spoken at `positionMs` of `sentenceMs`; -1 when
// nothing is audible yet.
export function spokenWord(sentence: string, positionMs: number, sentenceMs: number): number {
  if (!(sentenceMs > 0) || positionMs < 0) return -1;
  const f = Math.min(positionMs / sentenceMs, 0.9999);
  const ws = words(sentence);
  for (let i = 0; i < ws.length; i++) if (ws[i].to > ws[i].from && f < ws[i].to) return i;
  return -1;
}

export function speedText(speed: number): string {
  return `${(Number.isFinite(speed) ? speed : 1).toFixed(speed * 10 === Math.round(speed * 10) ? 1 : 2)}×`;
}
