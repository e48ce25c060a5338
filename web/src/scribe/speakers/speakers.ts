// The Speakers window: who the other side was, with a sample of each voice, the lines they
// said, and the edits (name, merge, move a line, sort again). The core tells it of every
// change with "speakers-changed"; each edit answers with the new view.
import type { SpeakersView } from "../../bindings";
import { core, on } from "../../bridge/core";
import { followThemeSetting } from "../../main/theme";
import { answerOrder, formatDuration } from "../../main/ui";

const root = document.getElementById("root") as HTMLElement;
let audio: HTMLAudioElement | null = null;
// Each edit answers with the view, and its event asks for the view again: draw in asking order.
const views = answerOrder();

function el<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> | null, ...kids: (Node | string | null)[]) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) e.setAttribute(k, v);
  for (const k of kids) if (k != null) e.append(k);
  return e;
}

function button(label: string, action: () => Promise<unknown>, cls = ""): HTMLButtonElement {
  const b = el("button", { type: "button", class: `btn ${cls}`.trim() }, label);
  b.addEventListener("click", () => {
    b.disabled = true;
    action().catch((e) => say(String(e instanceof Error ? e.message : e), true)).finally(() => (b.disabled = false));
  });
  return b;
}

function say(text: string, bad = false): void {
  const n = document.getElementById("message");
  if (n) {
    n.textContent = text;
    n.className = bad ? "message bad" : "message";
  }
}

const ERRORS: Record<string, string> = {
  speakers_name_chars: "A name cannot hold “:”, “**”, “[”, “]” or a line break.",
  speakers_name_me: "That is your own label.",
  speakers_busy: "Sorting again is still running; try once it is done.",
  speakers_audio_gone: "The audio of this meeting was removed.",
  speakers_line_missing: "That line cannot be moved.",
};

async function play(stream: string, t0: number | null, t1: number | null): Promise<void> {
  if (t0 == null || t1 == null) return;
  const b64 = await core.scribeSpeakersSample(stream, t0, t1);
  audio?.pause();
  audio = new Audio(`data:audio/wav;base64,${b64}`);
  await audio.play().catch(() => undefined);
}

async function edit(change: () => Promise<SpeakersView>): Promise<void> {
  const current = views();
  try {
    const v = await change();
    if (current()) draw(v);
  } catch (e) {
    const code = String(e instanceof Error ? e.message : e);
    say(ERRORS[code] ?? code, true);
  }
}

function statusLine(v: SpeakersView): string {
  if (v.resorting) return "Sorting the voices again…";
  switch (v.status) {
    case "done": return `${v.people.filter((p) => p.merged_into == null).length} people on the other side.`;
    case "skipped-edited": return "You edited the transcript, so these names are not in it yet.";
    case "failed": return `The voices could not be told apart${v.error ? `: ${v.error}` : "."}`;
    case "running": return "Telling the voices apart…";
    default: return "The voices of this meeting were not told apart.";
  }
}

function draw(v: SpeakersView): void {
  const live = v.people.filter((p) => p.merged_into == null);
  const people = el("section", { class: "people" }, el("h2", null, "People"),
    el("div", { class: "person me" }, el("span", { class: "label" }, v.me_label),
      el("span", { class: "muted" }, `${Math.round(v.me_seconds)} s`),
      v.audio_kept && v.me_sample_t0 != null ? button("▶ Sample", () => play("mic", v.me_sample_t0, v.me_sample_t1)) : null),
    ...v.people.map((p) => {
      if (p.merged_into != null)
        return el("div", { class: "person merged" }, el("span", { class: "muted" }, `${p.default_label} is part of ${v.people.find((q) => q.n === p.merged_into)?.label ?? p.merged_into}`),
          button("Undo", () => edit(() => core.scribeSpeakersUnmerge(p.n)), "ghost"));
      const name = el("input", { type: "text", value: p.name ?? "", placeholder: p.default_label, "aria-label": `Name of ${p.default_label}` }) as HTMLInputElement;
      name.addEventListener("change", () => void edit(() => core.scribeSpeakersRename(p.n, name.value || null)));
      const into = el("select", { "aria-label": `Merge ${p.label} into` }, el("option", { value: "" }, "Merge into…"),
        ...live.filter((q) => q.n !== p.n).map((q) => el("option", { value: String(q.n) }, q.label))) as HTMLSelectElement;
      into.addEventListener("change", () => into.value && void edit(() => core.scribeSpeakersMerge(p.n, Number(into.value))));
      return el("div", { class: "person", "data-person": String(p.n) }, name,
        el("span", { class: "muted" }, `${Math.round(p.seconds)} s`),
        v.can_resort && p.sample_t0 != null ? button("▶ Sample", () => play("loopback", p.sample_t0, p.sample_t1)) : null, into);
    }));
  const lines = el("section", { class: "lines" }, el("h2", null, "Transcript"),
    ...v.lines.map((l) => {
      const row = el("div", { class: "line" }, el("span", { class: "time" }, clock(l.t)), el("span", { class: "who" }, l.label),
        el("span", { class: "said" }, l.text));
      if (l.person != null && live.length > 0) {
        const to = el("select", { "aria-label": "This line was said by" }, el("option", { value: "" }, "Said by…"),
          ...live.map((q) => el("option", { value: String(q.n) }, q.label)),
          el("option", { value: String(Math.max(0, ...v.people.map((q) => q.n)) + 1) }, "Someone else")) as HTMLSelectElement;
        to.addEventListener("change", () => to.value && void edit(() => core.scribeSpeakersMoveLine(l.t, Number(to.value))));
        row.append(to);
      }
      return row;
    }));
  const count = el("select", { "aria-label": "How many others" }, el("option", { value: "" }, "Auto"),
    ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => el("option", { value: String(n) }, String(n)))) as HTMLSelectElement;
  count.value = v.count_hint != null ? String(v.count_hint) : "";
  const tools = el("div", { class: "tools" },
    v.can_resort ? count : null,
    v.can_resort ? button(v.resorting ? "Sorting…" : "Sort again", () => core.scribeSpeakersRerun(count.value ? Number(count.value) : null)) : null,
    v.status === "skipped-edited" ? button("Apply anyway", () => edit(() => core.scribeSpeakersApplyAnyway())) : null,
    button("Open transcript", () => core.scribeSpeakersOpenTranscript()));
  root.replaceChildren(
    el("header", null, el("h1", null, v.title), el("p", { class: "muted" }, `${v.started} · ${formatDuration(v.duration_min * 60000)}`)),
    el("p", { class: "status" }, statusLine(v)), tools, el("p", { id: "message", class: "message" }), people, lines);
  document.body.dataset.ready = "speakers";
}

function clock(t: number): string {
  const s = Math.max(0, Math.floor(t));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

async function load(): Promise<void> {
  const current = views();
  try {
    const v = await core.scribeSpeakersView();
    if (current()) draw(v);
  } catch (e) {
    if (!current()) return;
    root.replaceChildren(el("p", { class: "message bad" }, String(e instanceof Error ? e.message : e)));
    document.body.dataset.ready = "speakers";
  }
}
followThemeSetting(() => core.getAppSettings(), on);
on("speakers-changed", () => void load());
on("speakers-resorted", (err) => say(err ? `Sorting again failed: ${err}` : "Sorted again."));
void load();
