// Meetings: the recorder's state, its settings and the list of recorded meetings.
import type { MeetingListEntry, ScribeStateEvent } from "../../bindings";
import { api, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, failure, fill, formatWhen, loading, row, rows, toggle, unavailable } from "../ui";
import { isUnavailable } from "../api";
import { header } from "./common";

export async function renderMeetings(root: HTMLElement, scope: Scope): Promise<void> {
  const stateSlot = h("div", null, loading());
  const listSlot = h("div", { id: "meetings-list" }, loading());
  root.append(header("Meetings", "Record a meeting and get its transcript with who said what."),
    card("Recorder", null, stateSlot), card("Recorded meetings", null, listSlot));
  let status: ScribeStateEvent;
  try {
    status = await api.scribeStatus();
  } catch (e) {
    replace(stateSlot, isUnavailable(e) ? unavailable(e, "Meeting recording") : failure(e, "The meeting recorder"));
    replace(listSlot, h("p", { class: "muted small" }, "Meetings you record will be listed here."));
    return;
  }
  const drawState = (st: ScribeStateEvent) => {
    const running = st.phase !== "idle" && st.phase !== "stopped";
    const s = fill(stateSlot, "The meeting recorder", async () => {
      const settings = await api.getAppSettings();
      return [
        h("p", null, running ? `Recording${st.title ? `: ${st.title}` : ""}` : "Not recording."),
        h("div", { class: "toolbar" }, running
          ? [button(st.paused ? "Resume" : "Pause", () => api.scribeTogglePause()), button("Stop", () => api.scribeStop(), { kind: "primary" })]
          : button("Start recording", () => api.scribeStart(null, null), { kind: "primary" })),
        rows(
          row("Meetings", toggle("scribe-enabled", !!settings.scribe_enabled, (v) => api.scribeUpdateSettings({ enabled: v } as never))),
          row("Record the other side too", toggle("scribe-loopback", !!settings.scribe_capture_loopback,
            (v) => api.scribeUpdateSettings({ capture_loopback: v } as never))),
          row("Suggest recording when a meeting starts", toggle("scribe-suggest", !!settings.scribe_suggest_on_meeting,
            (v) => api.scribeUpdateSettings({ suggest_on_meeting: v } as never))),
        ),
      ];
    });
    void s;
  };
  drawState(status);
  scope.on<ScribeStateEvent>("scribe-state-event", drawState);
  await fill(listSlot, "The meetings", async () => {
    const list: MeetingListEntry[] = await api.scribeListMeetings(50);
    if (!list.length) return h("p", { class: "empty" }, "No meetings recorded yet.");
    return h("div", { class: "list" }, list.map((m) => h("div", { class: "entry" },
      h("div", { class: "meta" }, h("span", null, formatWhen(m.timestamp)), h("span", null, `${m.duration_min} min`)),
      h("div", { class: "text" }, m.title),
      h("div", { class: "actions" }, button("Open", () => api.scribeOpenMeeting(m.id, false)),
        button("Show in folder", () => api.scribeOpenMeeting(m.id, true), { kind: "ghost" })))));
  });
}
