// The pages' small parts: cards, setting rows, switches, choices, buttons, notices and
// toasts, plus the formatting of sizes, times and durations.
import { errorText, isUnavailable } from "./api";
import { h, replace, type Child } from "./dom";
import { MEETING_CODES } from "../scribe/codes";
import type { ModelInfo } from "../bindings";

let nextId = 0;
export const uid = (p: string): string => `${p}-${++nextId}`;

export function card(title: string, desc: string | null, ...body: Child[]): HTMLElement {
  return h("section", { class: "card" }, h("h3", null, title), desc ? h("p", { class: "desc" }, desc) : null, ...body);
}

export function rows(...children: Child[]): HTMLElement {
  return h("div", { class: "rows" }, ...children);
}

export function row(label: string, control: HTMLElement | HTMLElement[], hint?: string | null, forId?: string): HTMLElement {
  const controls = Array.isArray(control) ? control : [control];
  const target = forId ?? controls.find((c) => c.id)?.id;
  return h(
    "div",
    { class: "row" },
    h("div", { class: "label" }, target ? h("label", { for: target }, label) : h("span", { class: "name" }, label),
      hint ? h("div", { class: "hint" }, hint) : null),
    h("div", { class: "control" }, ...controls),
  );
}

export function notice(text: string, kind: "info" | "error" | "warn" = "info"): HTMLElement {
  return h("div", { class: `notice ${kind === "info" ? "" : kind}`, role: kind === "error" ? "alert" : "status" }, text);
}

// What a page shows in place of a feature this build leaves out.
export function unavailable(e: unknown, what: string): HTMLElement {
  const text = errorText(e);
  return h("div", { class: "notice", "data-unavailable": "1", role: "status" },
    h("strong", null, what), h("div", null, text));
}

// The network library's and the system's own wording, said for people; the original stays
// in the element's title for a report.
const PLAIN: [RegExp, string][] = [
  [/could ?n[o']t resolve (host|proxy)/i, "The server's address could not be found. Check the internet connection."],
  [/failed to connect|could ?n[o']t connect|connection refused/i, "The server could not be reached. Check the internet connection."],
  [/timed? ?out|timeout was reached/i, "The server took too long to answer."],
  [/ssl|certificate|tls/i, "The server's identity could not be verified."],
  [/network is unreachable|no route to host/i, "There is no network connection."],
  [/no space left|disk is full/i, "The disk is full."],
];


export function plainError(text: string): string {
  const code = text.trim();
  if (MEETING_CODES[code]) return MEETING_CODES[code];
  for (const [re, plain] of PLAIN) if (re.test(text)) return plain;
  return withoutAddresses(text);
}

// An address in a message is said as its server's name, a local file as its path: the full
// download address of someone else's server, or a percent-encoded file URL, helps nobody.
export function withoutAddresses(text: string): string {
  return text.replace(/\b(?:https?|file):\/\/[^\s'"<>]+/gi, (u) => {
    const bare = u.replace(/[.,;:)]+$/, "");
    try {
      const url = new URL(bare);
      return (url.protocol === "file:" ? decodeURIComponent(url.pathname) : url.hostname) + u.slice(bare.length);
    } catch {
      return u;
    }
  });
}

export function failure(e: unknown, what: string): HTMLElement {
  if (isUnavailable(e)) return unavailable(e, what);
  const text = errorText(e);
  const n = notice(`${what}: ${plainError(text)}`, "error");
  if (plainError(text) !== text) n.title = text;
  return n;
}

// "1 transcript", "2 transcripts"; `many` where the plural is not the noun with an "s".
export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

export function toast(text: string, kind: "info" | "error" = "info", ms?: number): void {
  let box = document.querySelector(".toasts");
  if (!box) {
    box = h("div", { class: "toasts", "aria-live": "polite" });
    document.body.appendChild(box);
  }
  const t = h("div", { class: `toast ${kind}`, role: kind === "error" ? "alert" : "status" }, text);
  box.appendChild(t);
  window.setTimeout(() => t.remove(), ms ?? (kind === "error" ? 6000 : 3000));
}

export function button(
  label: string,
  onClick: () => unknown,
  // `disabled` as a function: asked again once a click's work is done, which may have changed it.
  opts: { kind?: "primary" | "danger" | "ghost"; title?: string; id?: string; disabled?: boolean | (() => boolean) } = {},
): HTMLButtonElement {
  const off = () => (typeof opts.disabled === "function" ? opts.disabled() : false);
  const b = h("button", {
    type: "button",
    class: [opts.kind ?? "", "btn"].join(" ").trim(),
    title: opts.title,
    id: opts.id,
    "aria-label": opts.title,
    disabled: typeof opts.disabled === "function" ? off() : opts.disabled,
  }, label);
  b.addEventListener("click", async () => {
    if (b.disabled) return;
    b.disabled = true;
    try {
      await onClick();
    } catch (e) {
      const said = plainError(errorText(e));
      // A sentence of its own needs no label before it.
      toast(isUnavailable(e) ? errorText(e) : said !== errorText(e) && MEETING_CODES[errorText(e).trim()] ? said : `${label}: ${said}`, "error");
    } finally {
      if (b.isConnected) b.disabled = off();
    }
  });
  return b;
}

// A control bound to a setter. A refusal says why beside it and puts back the value the core
// last took, but only once none of the control's changes is still out: a refusal answered after
// a later change must neither take that change back nor show a value that was refused. The
// reason is shown only for the change made last; an earlier one's is moot.
function bound<T>(el: HTMLElement, value: T, show: (v: T) => void): (v: T, p: Promise<unknown>) => void {
  let made = 0, taken = 0, kept = value, out = 0;
  return (v, p) => {
    const holder = el.closest(".row")?.querySelector(".label") ?? el.parentElement;
    const mine = ++made;
    out++;
    // Marked while a change is out, so that a redraw from the core's side waits for it.
    el.dataset.saving = "";
    holder?.querySelector(".field-error")?.remove();
    p.then(
      () => {
        if (mine > taken) [taken, kept] = [mine, v];
      },
      (e) => {
        if (mine === made) holder?.appendChild(h("div", { class: "field-error", role: "alert" }, errorText(e)));
        if (isUnavailable(e)) (el as HTMLInputElement).disabled = true;
      },
    ).finally(() => {
      if (--out > 0) return;
      delete el.dataset.saving;
      if (taken < made) show(kept);
    });
  };
}

export function toggle(id: string, checked: boolean, set: (v: boolean) => Promise<unknown>): HTMLInputElement {
  const el = h("input", { type: "checkbox", class: "switch", role: "switch", id });
  el.checked = checked;
  const settle = bound(el, checked, (v) => (el.checked = v));
  el.addEventListener("change", () => settle(el.checked, set(el.checked)));
  return el;
}

// A switch this desktop cannot honour: shown as stored, not changeable, the reason beside it.
export const NO_CAPTURE_EXCLUSION =
  "Not available on this desktop: X11 and Wayland let every screen capture see every window. Your choice is kept.";

export function notHere(el: HTMLInputElement, reason: string): HTMLInputElement {
  el.disabled = true;
  el.dataset.notHere = "";
  el.setAttribute("aria-description", reason);
  return el;
}

export function choice<T extends string>(
  id: string,
  options: [T, string][],
  value: T | null | undefined,
  set: (v: T) => Promise<unknown>,
): HTMLSelectElement {
  const el = h("select", { id }, options.map(([v, l]) => h("option", { value: v }, l)));
  if (value != null && !options.some(([v]) => v === value)) el.appendChild(h("option", { value }, value));
  el.value = value ?? "";
  const settle = bound(el, el.value as T, (v) => (el.value = v));
  el.addEventListener("change", () => {
    const v = el.value as T;
    settle(v, set(v));
  });
  return el;
}

export function numberField(
  id: string,
  value: number,
  range: { min?: number; max?: number; step?: number },
  set: (v: number) => Promise<unknown>,
): HTMLInputElement {
  const el = h("input", { type: "number", id, min: range.min, max: range.max, step: range.step ?? 1 });
  el.value = String(value);
  // What the field showed last, for an entry that is not a number.
  let last = value;
  const settle = bound(el, value, (v) => {
    el.value = String(v);
    last = v;
  });
  // The field's limits are the core's: an entry outside them is brought inside, and a whole
  // step wants a whole number, so that the field shows what is stored.
  const fit = (v: number) => {
    let x = v;
    if (range.min != null) x = Math.max(range.min, x);
    if (range.max != null) x = Math.min(range.max, x);
    return Number.isInteger(range.step ?? 1) ? Math.round(x) : x;
  };
  el.addEventListener("change", () => {
    const v = el.value.trim() === "" ? NaN : fit(Number(el.value));
    if (!Number.isFinite(v)) {
      el.value = String(last);
      return;
    }
    el.value = String(v);
    last = v;
    settle(v, set(v));
  });
  return el;
}

export function textField(id: string, value: string, set: (v: string) => Promise<unknown>, placeholder = ""): HTMLInputElement {
  const el = h("input", { type: "text", id, placeholder, spellcheck: "false" });
  el.value = value;
  const settle = bound(el, value, (v) => (el.value = v));
  el.addEventListener("change", () => {
    const v = el.value;
    settle(v, set(v));
  });
  return el;
}

export function keycaps(binding: string): HTMLElement {
  const parts = binding ? binding.split("+").map(keyName) : [];
  return h("span", { class: "kbd" }, parts.length ? parts.map((p) => h("kbd", null, p)) : h("span", { class: "muted" }, "Not set"));
}

const KEY_NAMES: Record<string, string> = {
  ctrl: "Ctrl", control: "Ctrl", ctrl_left: "Left Ctrl", ctrl_right: "Right Ctrl",
  option: "Alt", alt: "Alt", opt: "Alt", option_left: "Left Alt", option_right: "Right Alt", alt_right: "Right Alt",
  shift: "Shift", shift_left: "Left Shift", shift_right: "Right Shift",
  command: "Super", cmd: "Super", super: "Super", command_left: "Left Super", command_right: "Right Super",
  fn: "Fn", space: "Space", enter: "Enter", escape: "Esc", tab: "Tab", backspace: "Backspace",
};

export function keyName(part: string): string {
  const p = part.trim().toLowerCase();
  if (KEY_NAMES[p]) return KEY_NAMES[p];
  return p.length === 1 ? p.toUpperCase() : p.charAt(0).toUpperCase() + p.slice(1);
}

export function loading(): HTMLElement {
  return h("div", { class: "empty" }, "Loading…");
}

// The core answers commands side by side, so two reads of one view (one for an event, one
// for a click) can come back in either order. Each read takes a ticket as it asks; its answer
// may be shown only if no later ticket's answer has been, so an older read never paints over
// a newer one. Every change is followed by an event whose read is asked after the change, so
// the last answer shown is current.
export function answerOrder(): () => () => boolean {
  let shown = 0;
  let asked = 0;
  return () => {
    const ticket = ++asked;
    return () => {
      if (ticket < shown) return false;
      shown = ticket;
      return true;
    };
  };
}

// A ticket for one read that will be drawn into `slot`: true when its answer may be drawn.
const slotOrder = new WeakMap<HTMLElement, () => () => boolean>();
export function ticketFor(slot: HTMLElement): () => boolean {
  let order = slotOrder.get(slot);
  if (!order) slotOrder.set(slot, (order = answerOrder()));
  return order();
}

// Reads still out for a slot: it is marked busy until the last has answered, so that a screen
// reader waits for its content rather than reading the old or none.
const outstanding = new WeakMap<HTMLElement, number>();
async function whileBusy(slot: HTMLElement, read: () => Promise<void>): Promise<void> {
  outstanding.set(slot, (outstanding.get(slot) ?? 0) + 1);
  slot.setAttribute("aria-busy", "true");
  try {
    await read();
  } finally {
    const left = (outstanding.get(slot) ?? 1) - 1;
    outstanding.set(slot, left);
    if (left === 0) slot.removeAttribute("aria-busy");
  }
}

// Fills `slot` with what `build` makes, or with what `refused` makes of its failure, unless a
// later fill of the slot has been drawn.
async function fillWith(slot: HTMLElement, build: () => Promise<Child>, refused: (e: unknown) => Child): Promise<void> {
  const current = ticketFor(slot);
  await whileBusy(slot, async () => {
    try {
      const content = await build();
      if (current()) replace(slot, content);
    } catch (e) {
      if (current()) replace(slot, refused(e));
    }
  });
}

// Fills `slot` with what `build` makes, or with the reason it could not.
export function fill(slot: HTMLElement, what: string, build: () => Promise<Child>): Promise<void> {
  return fillWith(slot, build, (e) => failure(e, what));
}

// Decimal units throughout (1 MB = 1,000,000 bytes), as the desktop's file manager counts.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "—";
  const units = ["B", "kB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return `${n >= 100 || i === 0 ? Math.round(n) : n.toFixed(1)} ${units[i]}`;
}

export function formatWhen(seconds: number): string {
  const d = new Date(seconds * 1000);
  const now = new Date();
  const time = d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  if (d.toDateString() === now.toDateString()) return `Today, ${time}`;
  return `${d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: d.getFullYear() === now.getFullYear() ? undefined : "numeric" })}, ${time}`;
}

// Under ten seconds with a tenth, so a short wait does not read as none.
export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return "0 s";
  if (ms < 9950) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60 ? `${s % 60} s` : ""}`.trim();
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function score(value: number, of = 5): HTMLElement {
  const n = Math.max(0, Math.min(of, Math.round(value * of)));
  return h("span", { class: "score", title: `${Math.round(value * 100)}%` },
    Array.from({ length: of }, (_, i) => h("i", { class: i < n ? "on" : "" })));
}

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h("textarea", { class: "sr-only" });
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    document.execCommand("copy");
    ta.remove();
  }
  toast("Copied");
}

export function languageName(code: string): string {
  if (!code || code === "auto") return "Detect automatically";
  try {
    const n = new Intl.DisplayNames(["en"], { type: "language" }).of(code);
    return n && n !== code ? n : code;
  } catch {
    return code;
  }
}

// A button for an action that cannot be undone: the first press asks, in place.
export function confirmButton(label: string, question: string, action: () => unknown, title?: string): HTMLElement {
  const box = h("span", { class: "confirm" });
  const ask = () => {
    const yes = button(label, async () => {
      await action();
      if (box.isConnected) reset();
    }, { kind: "danger", title: `Confirm: ${title ?? label}` });
    const no = button("Keep", () => reset(), { kind: "ghost" });
    replace(box, h("span", { class: "small muted" }, question), " ", yes, no);
    yes.focus();
  };
  const reset = () => replace(box, button(label, ask, { kind: "danger", title }));
  reset();
  return box;
}

// As fill(), for a value inside a row: a refusal is one short line.
export function fillInline(slot: HTMLElement, build: () => Promise<Child>): Promise<void> {
  return fillWith(slot, build, (e) => h("span", { class: "small muted", title: errorText(e) },
    isUnavailable(e) ? "Not adjustable in this build" : errorText(e)));
}

// What a model is called on the pages. A catalog model's record is named after its languages
// ("English"), a name many rows share; its own name comes from the hub repository it is
// fetched from ("brookfen/whisper-large-v3-gguf" gives "Whisper Large v3"). A model added
// by hand keeps the name its file gives.
export function modelTitle(m: ModelInfo): string {
  if (typeof m.source !== "object" || m.is_custom) return m.name;
  const repo = m.source.HuggingFace.repo_id;
  const folder = repo.slice(repo.lastIndexOf("/") + 1).replace(/[-_.](gguf|ggml)$/i, "");
  const words = folder.split(/[-_\s]+/).flatMap((w) => (/^[a-z]+\.[a-z]+$/i.test(w) ? w.split(".") : [w])).filter(Boolean);
  if (!words.length) return m.name;
  return words.map((w) => {
    if (/[A-Z]/.test(w) || /^v\d/.test(w) || /^[\d.]+$/.test(w)) return w;
    if (/^\d+(\.\d+)?[bmk]$/.test(w)) return w.toUpperCase();
    if (/^[a-z]+$/.test(w) && !/[aeiouy]/.test(w)) return w.toUpperCase();
    if (w.length <= 3) return w.toUpperCase();
    return w.charAt(0).toUpperCase() + w.slice(1);
  }).join(" ");
}
