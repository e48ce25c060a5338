// Statistics: the usage overview as charts (words per day, time saved, languages) and the
// storage report with its clean-up actions.
import type { StorageCategory, UsageOverview, UsageRange } from "../../bindings";
import { api, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, choice, confirmButton, failure, fill, formatBytes, formatDuration, languageName, loading, plural, row, rows, toast } from "../ui";
import { header } from "./common";

const CATEGORY: Record<StorageCategory, [string, string]> = {
  packs: ["Speech models", "Downloaded speech models."],
  voices: ["Read-aloud voices", "Downloaded voices."],
  recordings: ["Recordings", "The audio of your dictations."],
  meetings: ["Meetings", "Meeting recordings and transcripts."],
  history: ["History", "The transcript database."],
  words: ["Words", "Custom words and learned fixes."],
  logs: ["Logs", "Diagnostic logs."],
  cache: ["Cache", "Temporary files; safe to remove."],
};

export async function renderStats(root: HTMLElement, _scope: Scope): Promise<void> {
  let range: UsageRange = "week";
  let wpm = 40;
  const usageSlot = h("div", { id: "usage" }, loading());
  const storageSlot = h("div", { id: "storage" }, loading());
  const picker = choice("usage-range", [["today", "Today"], ["week", "This week"], ["month", "This month"], ["all", "All time"]],
    range, async (v) => {
      range = v;
      await drawUsage();
    });
  root.append(
    header("Statistics", "How much you dictate, and what Brook Fen keeps on disk."),
    card("Usage", null, h("div", { class: "toolbar" }, h("label", { for: "usage-range" }, "Period"), picker), usageSlot),
    card("Storage", null, storageSlot),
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
    return [
      h("div", { class: "stats" }, stat(formatBytes(r.total_bytes), "in total"), stat(String(r.history_entries), r.history_entries === 1 ? "transcript" : "transcripts"),
        stat(String(r.custom_words), r.custom_words === 1 ? "custom word" : "custom words"),
        stat(String(r.learned_fixes), r.learned_fixes === 1 ? "learned fix" : "learned fixes")),
      rows(r.categories.map((c) => row(CATEGORY[c.category]?.[0] ?? c.category,
        [h("span", { class: "small muted" }, `${formatBytes(c.bytes)}${c.count ? ` · ${plural(c.count, "file")}` : ""}`),
          c.bytes > 0 ? confirmButton("Remove", "Remove these files?", async () => {
            await api.resourcesRemove(c.category);
            toast(`${CATEGORY[c.category]?.[0] ?? c.category} removed`);
            await drawStorage(true);
          }, `Remove ${CATEGORY[c.category]?.[0] ?? c.category}`) : h("span")],
        CATEGORY[c.category]?.[1]))),
      r.keep_write_failure ? h("p", { class: "field-error" }, r.keep_write_failure) : null,
      h("div", { class: "toolbar" },
        button("Measure again", () => drawStorage(true)),
        h("label", { class: "small" }, includeRec, " Including recordings"),
        confirmButton("Remove everything", "Remove all downloaded and stored data?", async () => {
          await api.resourcesRemoveEverything(includeRec.checked);
          toast("Removed");
          await drawStorage(true);
        })),
    ];
  });

  // The stored report first, at once; then a fresh measure, as the files may have changed.
  await Promise.all([drawUsage(), drawStorage(false)]);
  void drawStorage(true);
  void failure;
}

function stat(value: string, what: string): HTMLElement {
  return h("div", { class: "stat" }, h("span", { class: "value" }, value), h("span", { class: "what" }, what));
}
