// Statistics: the usage overview as charts (words per day, time saved, languages) and the
// storage report with its clean-up actions.
import type { LiveUsage, StorageCategory, StorageReport, UsageOverview, UsageRange } from "../../bindings";
import { api, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, choice, confirmButton, failure, fill, formatBytes, formatDuration, languageName, loading, plural, row, rows, toast } from "../ui";
import { header } from "./common";

// What each category holds, and how it is cleared: here with its question, or (models,
// voices, meetings) one by one where they are listed, as the core clears those only so.
type Clear = { ask: (r: StorageReport) => string } | { elsewhere: string };
const CATEGORY: Record<StorageCategory, { name: string; what: string; clear: Clear }> = {
  packs: { name: "Speech models", what: "Downloaded speech models.", clear: { elsewhere: "Remove a model on the Models page." } },
  voices: { name: "Read-aloud voices", what: "Downloaded voices.", clear: { elsewhere: "Remove a voice on the Read aloud page." } },
  recordings: { name: "Recordings", what: "The audio of your dictations.",
    clear: { ask: () => "Delete the recording of every dictation? The transcripts stay in History." } },
  meetings: { name: "Meetings", what: "The audio of your meetings.", clear: { elsewhere: "Remove a meeting's audio from the meetings folder." } },
  history: { name: "History", what: "The transcript database.",
    clear: { ask: (r) => `Clear your whole history (${plural(r.history_entries, "dictation")})?` } },
  words: { name: "Words", what: "Custom words and learned fixes.",
    clear: { ask: () => "Forget every custom word and learned fix, the kept copy included?" } },
  logs: { name: "Logs", what: "Diagnostic logs.", clear: { ask: () => "Empty the log files?" } },
  cache: { name: "Cache", what: "Temporary files; safe to remove.", clear: { ask: () => "Remove the cache and Brook Fen's temporary files?" } },
};

// Exactly what removing everything does; models, voices, meetings, history, logs, the cache
// and the usage statistics are not touched.
const REMOVE_EVERYTHING = "Forget every custom word and learned fix (the kept copy included) and put every setting back to its default? "
  + "Your history, models, voices, meetings, logs and statistics stay.";
const REMOVE_RECORDINGS_TOO = "And delete the recording of every dictation? The transcripts stay in History.";
const LIVE_EVERY_MS = 2000;

export async function renderStats(root: HTMLElement, scope: Scope): Promise<void> {
  let range: UsageRange = "week";
  let wpm = 40;
  const usageSlot = h("div", { id: "usage" }, loading());
  const storageSlot = h("div", { id: "storage" }, loading());
  // Busy until its first answer: that one waits out a short sample.
  const liveSlot = h("div", { id: "live-usage", "aria-busy": "true" }, loading());
  const picker = choice("usage-range", [["today", "Today"], ["week", "This week"], ["month", "This month"], ["all", "All time"]],
    range, async (v) => {
      range = v;
      await drawUsage();
    });
  root.append(
    header("Statistics", "How much you dictate, and what Brook Fen keeps on disk."),
    card("Usage", null, h("div", { class: "toolbar" }, h("label", { for: "usage-range" }, "Period"), picker), usageSlot),
    card("Storage", null, h("h3", { class: "small" }, "In use now"), liveSlot, h("h3", { class: "small" }, "On disk"), storageSlot),
  );
  try {
    wpm = (await api.getAppSettings()).typing_wpm ?? 40;
  } catch {
    // The default typing speed serves.
  }

  const drawUsage = (): Promise<void> => fill(usageSlot, "The usage statistics", async () => {
    const u: UsageOverview = await api.usageOverview(range);
    const typedMs = (u.totals.words / Math.max(1, wpm)) * 60000;
    const saved = Math.max(0, typedMs - u.totals.audio_ms);
    const max = Math.max(1, ...u.buckets.map((b) => b.words));
    const label = (ms: number) => {
      const d = new Date(ms);
      if (u.bucket_kind === "hour") return `${d.getHours()}`;
      if (u.bucket_kind === "month") return d.toLocaleDateString(undefined, { month: "short" });
      return d.toLocaleDateString(undefined, { weekday: u.buckets.length <= 7 ? "short" : undefined, day: "numeric" });
    };
    const every = Math.ceil(u.buckets.length / 12);
    return [
      h("div", { class: "stats" },
        stat(u.totals.words.toLocaleString(), u.totals.words === 1 ? "word" : "words"),
        stat(String(u.totals.sessions), u.totals.sessions === 1 ? "dictation" : "dictations"),
        stat(formatDuration(saved), "saved over typing"),
        stat(u.speaking_wpm ? `${Math.round(u.speaking_wpm)}` : "—", "words per minute spoken")),
      h("h3", { class: "small" }, `Words per ${u.bucket_kind}`),
      u.buckets.some((b) => b.words > 0) ? [
        h("div", { class: "chart", role: "img", "aria-label": `Words per ${u.bucket_kind}` },
          u.buckets.map((b) => h("div", { class: `bar${b.words ? "" : " zero"}`, style: `height:${(b.words / max) * 100}%`,
            title: `${label(b.start_ms)}: ${plural(b.words, "word")}, ${plural(b.sessions, "dictation")}` }))),
        h("div", { class: "chart-axis", "aria-hidden": "true" }, u.buckets.map((b, i) => h("span", null, i % every ? "" : label(b.start_ms)))),
      ] : h("p", { class: "empty" }, "No dictations in this period."),
      u.languages.length ? [h("h3", { class: "small" }, "Languages"), u.languages.map((l) => h("div", { class: "hbar" },
        h("span", null, languageName(l.code)), h("div", { class: "track" }, h("div", { style: `width:${Math.round(l.share * 100)}%` })),
        h("span", { class: "num" }, plural(l.words, "word"))))] : null,
      rows(
        row("Days used", h("span", null, `${u.days_used} of ${u.days_in_range}`)),
        row("Current streak", h("span", { id: "usage-streak" }, `${plural(u.current_streak, "day")} (longest ${plural(u.longest_streak, "day")})`)),
        row("Average dictation", h("span", null, formatDuration(u.avg_session_ms))),
        row("Average wait for text", h("span", null, formatDuration(u.avg_wait_ms))),
        u.misdirected ? row("Landed in the wrong place", h("span", null, String(u.misdirected))) : null,
      ),
      h("div", { class: "toolbar" }, confirmButton("Clear statistics", "Forget all usage statistics?", async () => {
        await api.usageClear();
        toast("Usage statistics cleared");
        await drawUsage();
      })),
    ];
  });

  const drawStorage = (refresh: boolean): Promise<void> => fill(storageSlot, "The storage report", async () => {
    const r = await api.resourcesStorage(refresh);
    const includeRec = h("input", { type: "checkbox", id: "include-recordings" });
    const clearButton = (c: StorageCategory, name: string, ask: string) => confirmButton("Remove", ask, async () => {
      await api.resourcesRemove(c);
      toast(`${name} removed`);
      await drawStorage(true);
    }, `Remove ${name}`);
    return [
      h("div", { class: "stats" }, stat(formatBytes(r.total_bytes), "in total"), stat(String(r.history_entries), r.history_entries === 1 ? "transcript" : "transcripts"),
        stat(String(r.custom_words), r.custom_words === 1 ? "custom word" : "custom words"),
        stat(String(r.learned_fixes), r.learned_fixes === 1 ? "learned fix" : "learned fixes")),
      rows(r.categories.map((c) => {
        const k = CATEGORY[c.category];
        const name = k?.name ?? c.category;
        const size = h("span", { class: "small muted" }, `${formatBytes(c.bytes)}${c.count ? ` · ${plural(c.count, c.category === "meetings" ? "meeting" : "file")}` : ""}`);
        const controls: HTMLElement[] = [size];
        if (k && "ask" in k.clear && c.bytes > 0) controls.push(clearButton(c.category, name, k.clear.ask(r)));
        if (c.category === "meetings") controls.push(button("Open folder", () => api.resourcesOpenFolder("meetings"), { id: "open-meetings-folder", title: "Open the meetings folder" }));
        if (c.category === "words" && r.keep_path) controls.push(button("Open folder", () => api.resourcesOpenFolder("keep"), { id: "open-keep-folder", title: "Open the keep folder" }));
        let hint = k?.what ?? "";
        if (k && "elsewhere" in k.clear) hint += ` ${k.clear.elsewhere}`;
        if (c.category === "words" && r.keep_path) hint += ` A copy is kept in ${r.keep_path}, so they survive a reinstall.`;
        return h("div", { "data-category": c.category }, row(name, controls, hint));
      })),
      r.keep_write_failure ? h("p", { class: "field-error" }, `The kept copy is out of date: ${r.keep_write_failure}`) : null,
      h("div", { class: "toolbar" },
        button("Measure again", () => drawStorage(true)),
        h("label", { class: "small" }, includeRec, " Including recordings"),
        removeEverything(() => includeRec.checked, async (withRecordings) => {
          await api.resourcesRemoveEverything(withRecordings);
          toast(withRecordings ? "Words, fixes, settings and recordings removed" : "Words, fixes and settings removed");
          await drawStorage(true);
        })),
    ];
  });

  // Live use while the page is shown: the first answer covers a short sample, each later one
  // the time since the poll before; a slow answer is not asked again over itself.
  let polling = false;
  const drawLive = async () => {
    if (polling || document.hidden) return;
    polling = true;
    try {
      const u = await api.resourcesLiveUsage();
      if (scope.alive) replace(liveSlot, liveRows(u));
    } catch (e) {
      if (scope.alive) replace(liveSlot, failure(e, "The live use"));
    } finally {
      polling = false;
      liveSlot.removeAttribute("aria-busy");
    }
  };
  scope.every(LIVE_EVERY_MS, () => void drawLive());
  void drawLive();

  // The stored report first, at once; then a fresh measure, as the files may have changed.
  await Promise.all([drawUsage(), drawStorage(false)]);
  void drawStorage(true);
}

function liveRows(u: LiveUsage): HTMLElement {
  const pct = (v: number) => `${v < 10 ? v.toFixed(1) : Math.round(v)} %`;
  const cpu = u.cpu_percent == null || u.cpu_cores == null ? "Measuring…"
    : `${pct(u.cpu_percent)} (${u.cpu_cores.toFixed(1)} of ${plural(u.logical_cores, "core")})`;
  return rows(
    row("Processor", h("span", { id: "live-cpu" }, cpu), u.processes > 1 ? `Brook Fen and ${plural(u.processes - 1, "helper")}.` : "Brook Fen."),
    row("Memory", h("span", { id: "live-memory" }, u.memory_bytes == null ? "—" : formatBytes(u.memory_bytes))),
    row("Graphics", h("span", { id: "live-gpu" }, u.gpu_percent == null ? "Not measured here" : pct(u.gpu_percent))),
  );
}

// Removing everything asks once what it does; with the recordings, a second time for them.
function removeEverything(withRecordings: () => boolean, action: (withRecordings: boolean) => Promise<void>): HTMLElement {
  const box = h("span", { class: "confirm", id: "remove-everything" });
  const ask = (question: string, yesLabel: string, next: () => unknown) => {
    const yes = button(yesLabel, next, { kind: "danger", title: `Confirm: ${yesLabel}` });
    replace(box, h("span", { class: "small muted", "data-question": "" }, question), " ", yes, button("Keep", () => reset(), { kind: "ghost" }));
    yes.focus();
  };
  const done = async (rec: boolean) => {
    await action(rec);
    if (box.isConnected) reset();
  };
  const reset = () => replace(box, button("Remove everything", () => {
    const rec = withRecordings();
    ask(REMOVE_EVERYTHING, "Remove everything", () => rec ? ask(REMOVE_RECORDINGS_TOO, "Delete the recordings too", () => done(true)) : done(false));
  }, { kind: "danger" }));
  reset();
  return box;
}

function stat(value: string, what: string): HTMLElement {
  return h("div", { class: "stat" }, h("span", { class: "value" }, value), h("span", { class: "what" }, what));
}
