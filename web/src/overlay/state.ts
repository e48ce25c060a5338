// What the overlay shows for each state the core sends.
export type OverlayState =
  | "recording"
  | "streaming"
  | "transcribing"
  | "processing"
  | "copied"
  | "paste-missed"
  | "error";

const LABELS: Record<OverlayState, string> = {
  recording: "Listening…",
  streaming: "Listening…",
  transcribing: "Transcribing…",
  processing: "Polishing…",
  copied: "Copied to the clipboard",
  "paste-missed": "Not pasted: the text is on the clipboard",
  error: "The dictation failed",
};

// A live dictation's work after the stop, which comes as "stream-phase-event" in place of a
// state: what the spinner says for each kind of work.
const WORK_LABELS: Record<string, string> = {
  transcribing: "Transcribing…",
  polishing: "Polishing…",
  translating: "Translating…",
  warming: "Getting the translation ready…",
};

// The label for a working phase; null for anything else (the core never sends "listening").
export function workingLabel(event: unknown): string | null {
  if (!event || typeof event !== "object") return null;
  const { phase, kind } = event as { phase?: unknown; kind?: unknown };
  if (phase !== "working") return null;
  return (typeof kind === "string" && WORK_LABELS[kind]) || "Working…";
}

export const BAR_COUNT = 16;

export function isOverlayState(s: unknown): s is OverlayState {
  return typeof s === "string" && s in LABELS;
}

export function labelFor(state: OverlayState): string {
  return LABELS[state];
}

// The large panel for live text and notices, the pill otherwise.
export function isWide(state: OverlayState): boolean {
  return state === "streaming" || state === "copied" || state === "paste-missed" || state === "error";
}

// Bar heights in pixels from the level event's 0..1 values; missing or bad values draw flat.
export function barHeights(levels: unknown, max = 24, min = 3): number[] {
  const list = Array.isArray(levels) ? levels : [];
  const out: number[] = [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const v = typeof list[i] === "number" && Number.isFinite(list[i]) ? Math.min(1, Math.max(0, list[i])) : 0;
    out.push(Math.round(min + v * (max - min)));
  }
  return out;
}

// The live preview's snapshot: the settled prefix and the suffix still open to change; the
// two together are the whole text heard so far. Anything else is not a snapshot.
export function liveText(event: unknown): { committed: string; tentative: string } | null {
  if (!event || typeof event !== "object") return null;
  const { committed, tentative } = event as { committed?: unknown; tentative?: unknown };
  if (typeof committed !== "string" || typeof tentative !== "string") return null;
  return { committed, tentative };
}

// What the error notice says about the last failed dictation: a heading and the reason, from
// "transcription-error" (the core's text) or "recording-error" (a type and the recorder's text).
export interface DictationError {
  title: string;
  reason: string;
}

const RECORDING_REASONS: Record<string, string> = {
  microphone_permission_denied: "Brook Fen may not use the microphone.",
  no_input_device: "No microphone was found.",
};

export function dictationError(event: "transcription-error" | "recording-error", payload: unknown): DictationError {
  if (event === "transcription-error") {
    const text = typeof payload === "string" && payload.trim() ? payload.trim() : "The reason is not known.";
    return { title: "Not transcribed", reason: text };
  }
  const { error_type, detail } = (payload && typeof payload === "object" ? payload : {}) as {
    error_type?: unknown;
    detail?: unknown;
  };
  const known = typeof error_type === "string" ? RECORDING_REASONS[error_type] : undefined;
  const reason = known ?? (typeof detail === "string" && detail.trim() ? detail.trim() : "The reason is not known.");
  return { title: "The recording did not start", reason };
}

// The notice after a paste that failed: whether the history kept the text decides what it says.
export function pasteError(keptInHistory: boolean): DictationError {
  return {
    title: "Not pasted",
    reason: keptInHistory ? "The text is kept in History." : "The text could not be kept in History either.",
  };
}

// The notice when the history could not store the dictation ("history-error", the reason in words).
export function historyError(payload: unknown): DictationError {
  const text = typeof payload === "string" && payload.trim() ? payload.trim() : "The reason is not known.";
  return { title: "Not kept in History", reason: text };
}

// Whether the last dictation reached the history, from the history's own events: an "added"
// entry says it did, a "history-error" that it did not. Both come before the paste's outcome.
export function keptAfter(kept: boolean, event: "history-update-payload" | "history-error", payload: unknown): boolean {
  if (event === "history-error") return false;
  const action = payload && typeof payload === "object" ? (payload as { action?: unknown }).action : undefined;
  return action === "added" ? true : kept;
}
