// History: every transcript, newest first, with search, play, copy, star, delete, export and
// retry; and the fixes Brook Fen has learned.
import type { HistoryEntry, HistoryUpdatePayload, LearnedFix } from "../../bindings";
import { api, errorText, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, confirmButton, copyText, failure, fill, formatWhen, loading, plural, ticketFor, toast } from "../ui";
import { header, shownText } from "./common";

export async function renderHistory(root: HTMLElement, scope: Scope): Promise<void> {
  const search = h("input", { type: "search", id: "history-search", placeholder: "Search transcripts", "aria-label": "Search transcripts" });
  const starredOnly = h("input", { type: "checkbox", id: "starred-only" });
  const count = h("span", { class: "small muted", id: "history-count", "aria-live": "polite" });
  const list = h("div", { class: "list", id: "history-list" }, loading());
  const fixesSlot = h("div", null, loading());
  root.append(
    header("History", "Your transcripts stay on this computer."),
    card("Transcripts", null,
      h("div", { class: "toolbar" }, h("div", { class: "grow" }, search),
        h("label", { class: "small" }, starredOnly, " Starred only"), count,
        button("Open recordings folder", () => api.openRecordingsFolder(), { kind: "ghost" })),
      list),
    card("Learned fixes", "Words Brook Fen writes your way after you corrected them.", fixesSlot),
  );

  let entries: HistoryEntry[] = [];
  const audio = new Audio();
  let playing: number | null = null;
  audio.addEventListener("ended", () => {
    playing = null;
    draw();
  });

  const loadAll = async (): Promise<HistoryEntry[]> => {
    const all: HistoryEntry[] = [];
    let cursor: number | null = null;
    for (let i = 0; i < 100; i++) {
      const page = await api.getHistoryEntries(cursor, 100);
      all.push(...page.entries);
      if (!page.has_more || !page.entries.length) break;
      cursor = page.entries[page.entries.length - 1].id;
    }
    return all;
  };
  // A change heard while the list is read may be in its answer or not: the list is read
  // again, and an older read's answer is not drawn over the newer one's.
  let reading = 0;
  const load = async () => {
    const current = ticketFor(list);
    reading++;
    try {
      const all = await loadAll();
      if (!current()) return;
      entries = all;
      draw();
    } catch (e) {
      if (current()) replace(list, failure(e, "The history"));
    } finally {
      reading--;
    }
  };

  // Where to save comes from the desktop's chooser; a cancelled chooser saves nothing. The open
  // export row outlives a redraw (a new dictation, a theme change) until it is closed or used.
  const day = (e: HistoryEntry) => new Date(e.timestamp * 1000).toISOString().slice(0, 10);
  let exporting: number | null = null;
  const closeExport = (slot: HTMLElement) => {
    exporting = null;
    replace(slot);
  };
  const exportForm = (e: HistoryEntry, slot: HTMLElement) => {
    exporting = e.id;
    replace(slot, h("div", { class: "inline-form" },
      button("Save text…", async () => {
        const to = await api.chooseSaveFile("Save the transcript", `transcript-${day(e)}.txt`);
        if (!to) return;
        await api.exportHistoryText(e.id, to);
        toast(`Transcript saved to ${to}`);
        closeExport(slot);
      }, { id: `export-text-${e.id}` }),
      e.file_name ? button("Save recording…", async () => {
        const to = await api.chooseSaveFile("Save the recording", e.file_name);
        if (!to) return;
        await api.exportHistoryAudio(e.id, to);
        toast(`Recording saved to ${to}`);
        closeExport(slot);
      }, { id: `export-audio-${e.id}` }) : null,
      button("Close", () => closeExport(slot), { kind: "ghost" })));
  };

  const entryView = (e: HistoryEntry): HTMLElement => {
    const text = shownText(e);
    const extra = h("div");
    if (exporting === e.id) exportForm(e, extra);
    const original = e.post_processed_text && e.post_processed_text !== e.transcription_text
      ? h("details", null, h("summary", { class: "small muted" }, "As heard"), h("div", { class: "text small" }, e.transcription_text))
      : null;
    return h("article", { class: "entry", "data-entry": e.id },
      h("div", { class: "meta" }, h("span", null, formatWhen(e.timestamp)),
        e.saved ? h("span", { class: "star on", "aria-label": "Starred" }, "★") : null),
      h("div", { class: "text", "data-transcript": "1" }, text || h("span", { class: "muted" }, "(nothing heard)")),
      original,
      h("div", { class: "actions" },
        e.file_name ? button(playing === e.id ? "Stop" : "Play", async () => {
          if (playing === e.id) {
            audio.pause();
            playing = null;
            draw();
            return;
          }
          // The app serves its recordings folder to its own pages, and nothing else there. The
          // file is read whole and played from memory: WebKit's media player takes no stream
          // from a scheme of the app's own.
          playing = e.id;
          draw();
          await fetch(`/recordings/${encodeURIComponent(e.file_name)}`).then(async (r) => {
            if (!r.ok) throw new Error(`HTTP ${r.status}`);
            const blob = await r.blob();
            // Stopped, or another one started, while the file was read.
            if (playing !== e.id) return;
            if (audio.src.startsWith("blob:")) URL.revokeObjectURL(audio.src);
            audio.src = URL.createObjectURL(blob);
            await audio.play();
          }).catch((err) => {
            playing = null;
            draw();
            console.debug(`the recording ${e.file_name} does not play: ${errorText(err)}`);
            toast("This recording cannot be played: its file is missing or damaged", "error");
          });
        }, { title: playing === e.id ? "Stop playing" : "Play the recording" }) : null,
        button("Copy", () => copyText(text), { title: "Copy the transcript" }),
        button(e.saved ? "★ Starred" : "☆ Star", async () => {
          await api.toggleHistoryEntrySaved(e.id);
        }, { title: e.saved ? "Unstar" : "Star (starred transcripts are kept)" }),
        button("Export…", () => exportForm(e, extra), { kind: "ghost" }),
        e.file_name ? button("Transcribe again", async () => {
          await api.retryHistoryEntryTranscription(e.id);
          toast("Transcribed again");
        }, { kind: "ghost" }) : null,
        confirmButton("Delete", "Delete this transcript and its recording?", async () => {
          await api.deleteHistoryEntry(e.id);
        }, "Delete transcript")),
      extra);
  };

  const draw = () => {
    const q = search.value.trim().toLocaleLowerCase();
    const shown = entries.filter((e) => (!starredOnly.checked || e.saved) &&
      (!q || `${e.transcription_text}\n${e.post_processed_text ?? ""}\n${e.title}`.toLocaleLowerCase().includes(q)));
    count.textContent = q || starredOnly.checked ? `${shown.length} of ${entries.length}` : plural(entries.length, "transcript");
    if (!entries.length) replace(list, h("p", { class: "empty" }, "No transcripts yet. Dictate something and it shows up here."));
    else if (!shown.length) replace(list, h("p", { class: "empty" }, "Nothing matches your search."));
    else replace(list, shown.map(entryView));
  };
  search.addEventListener("input", draw);
  starredOnly.addEventListener("change", draw);

  scope.on<HistoryUpdatePayload>("history-update-payload", (p) => {
    if (reading) {
      void load();
      return;
    }
    switch (p.action) {
      case "added":
        entries = [p.entry, ...entries.filter((e) => e.id !== p.entry.id)];
        break;
      case "updated":
        entries = entries.map((e) => (e.id === p.entry.id ? p.entry : e));
        break;
      case "deleted":
        entries = entries.filter((e) => e.id !== p.id);
        break;
      case "toggled":
        entries = entries.map((e) => (e.id === p.id ? { ...e, saved: !e.saved } : e));
        break;
      case "cleared":
        entries = [];
        break;
    }
    draw();
  });

  await load();
  await fixes(fixesSlot, scope);
}

async function fixes(slot: HTMLElement, scope: Scope): Promise<void> {
  const draw = async () => fill(slot, "Learned fixes", async () => {
    const list: LearnedFix[] = await api.learnedFixesList();
    const heard = h("input", { type: "text", placeholder: "Heard", "aria-label": "Heard" });
    const meant = h("input", { type: "text", placeholder: "Meant", "aria-label": "Meant" });
    return [
      list.length ? h("div", { class: "list", id: "learned-fixes" }, list.map((f) => h("div", { class: "entry" },
        h("div", { class: "meta" }, h("span", { class: "text" }, f.heard), "→", h("strong", { class: "text" }, f.meant),
          f.auto ? h("span", { class: "badge" }, "automatic") : null,
          h("span", { class: "grow" }),
          button("Forget", async () => {
            await api.learnedFixRemove(f.heard);
            await draw();
          }, { kind: "ghost", title: `Forget the fix for ${f.heard}` })))))
        : h("p", { class: "muted small" }, "No fixes yet. Use the “Fix a word” shortcut on a word Brook Fen got wrong."),
      h("div", { class: "inline-form" }, heard, meant, button("Add fix", async () => {
        if (!heard.value.trim() || !meant.value.trim()) return;
        await api.learnedFixAdd(heard.value.trim(), meant.value.trim());
        await draw();
      })),
    ];
  });
  scope.on("learned-fixes-changed", () => void draw());
  await draw();
}
