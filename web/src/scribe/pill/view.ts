// What the meeting pill shows for a state: pure functions of the state event, so the page
// and its tests agree on the words.
import type { ScribeStateEvent } from "../../bindings";

// The pill draws the recorder's state event as the core sends it.
export type PillState = ScribeStateEvent;

// 0:07, 12:34, 1:02:03.
export function clock(secs: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number.isFinite(secs as number) ? (secs as number) : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}

export function warningText(code: string | null): string | null {
  if (!code) return null;
  if (code === "loopback_unavailable") return "Recording your microphone only: the other side could not be captured.";
  if (code.startsWith("loopback_permission")) return "No sound from the other side yet. Is the call playing on this computer?";
  if (code === "microphone_silent") return "Your microphone has been silent for three minutes.";
  if (code === "microphone_stalled" || code.startsWith("microphone_lost")) return "Microphone lost. Reconnecting…";
  if (code.startsWith("microphone_resumed:")) return `Microphone back on ${code.slice("microphone_resumed:".length)}.`;
  if (code.startsWith("loopback_lost")) return "The other side's audio stopped.";
  return "Something is wrong with the recording.";
}

const STAGES: Record<string, string> = {
  prepare: "Getting ready",
  mic: "Transcribing you",
  loopback: "Transcribing the others",
  write: "Writing the transcript",
  speakers: "Telling the speakers apart",
};

export function stageText(st: PillState): string {
  const what = STAGES[st.stage ?? ""] ?? "Transcribing";
  if (st.eta_secs != null && Number.isFinite(st.eta_secs) && st.eta_secs > 0) return `${what}, about ${clock(st.eta_secs)} left`;
  return `${what}…`;
}

export function doneText(st: PillState): string {
  const lines = st.lines ?? 0;
  let text = `Transcript ready, ${lines} line${lines === 1 ? "" : "s"}`;
  if (st.speakers === "done" && st.people) text += `, ${st.people} other${st.people === 1 ? "" : "s"}`;
  return `${text}.`;
}

export function speakersNote(speakers: string | null): string | null {
  if (speakers === "skipped-edited") return "You edited the transcript, so the speakers were not written into it.";
  if (speakers === "failed") return "The speakers could not be told apart.";
  return null;
}

export function checkInQuestion(reason: string): string {
  return reason === "call-ended" ? "It has been quiet for a while. Did the call end?" : "Still recording this meeting?";
}
