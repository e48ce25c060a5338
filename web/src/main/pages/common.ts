import { h } from "../dom";

export function header(title: string, lead: string): HTMLElement {
  return h("header", null, h("h2", null, title), h("p", null, lead));
}

// The text a history entry shows: the cleaned-up text when there is one.
export function shownText(e: { transcription_text: string; post_processed_text: string | null }): string {
  return e.post_processed_text && e.post_processed_text.trim() ? e.post_processed_text : e.transcription_text;
}
