// The meeting recorder's refusals are codes; each has its sentence.
export const MEETING_CODES: Record<string, string> = {
  meetings_not_enabled: "Meetings are turned off: switch them on on the Meetings page.",
  meetings_no_pack: "No model can transcribe meetings in this language.",
  meetings_pack_missing: "The model for meetings in this language is not downloaded yet: get it on the Models page.",
  meetings_busy: "A meeting is already being recorded or transcribed.",
  meetings_dictation_active: "A dictation is running: finish it first.",
  meetings_microphone_unavailable: "The microphone could not be opened.",
};

export function meetingErrorText(text: string): string {
  return MEETING_CODES[text.trim()] ?? text;
}
