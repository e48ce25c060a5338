// Settings: the language the text is written in, the second shortcut's languages, the local
// translation pack (its model, install, progress and removal) and the automatic fixes it makes.
import type { AppSettings, TranslatorProgress, TranslatorStatus } from "../../bindings";
import { api, type Scope } from "../api";
import { h, replace } from "../dom";
import {
  button, card, choice, confirmButton, failure, formatBytes, languageName, notice, plainError, row, rows, ticketFor, toggle,
} from "../ui";

// The install's failure codes, said for people; an unknown one is said by its own text.
const INSTALL_FAILURES: Record<string, string> = {
  blocked: "The translation engine could not be started: it is missing or was blocked from running.",
  busy: "Another translation engine is still running. Close it and try again.",
  network: "The download server could not be reached. Check the internet connection.",
  unavailable: "The download server refused the translation pack. Try again later.",
  rate_limited: "The download server has had too many requests. Try again in a few minutes.",
  checksum: "The downloaded pack was damaged and was not used. Try again.",
  disk_space: "There is not enough free disk space for the translation pack.",
  permission: "Brook Fen may not write to the translation pack's folder.",
  engine: "The translation engine could not start on this computer.",
};

const STAGES: Record<string, string> = { engine: "Getting the engine", pack: "Downloading the pack", verify: "Checking that it runs" };

export function installFailure(st: Pick<TranslatorStatus, "error" | "error_code">): string | null {
  if (!st.error && !st.error_code) return null;
  return INSTALL_FAILURES[st.error_code ?? ""] ?? plainError(st.error ?? st.error_code ?? "");
}

function withHint(r: HTMLElement, hint: HTMLElement): HTMLElement {
  r.querySelector(".label")?.append(hint);
  return r;
}

// The languages the installed and offered speech models know, and any already chosen.
async function languageCodes(s: AppSettings): Promise<string[]> {
  const codes = new Set<string>();
  try {
    for (const m of await api.getAvailableModels()) for (const l of m.supported_languages) codes.add(l);
  } catch {
    // The lists still offer what is stored.
  }
  for (const v of [s.selected_language, s.output_language, s.alt_input_language, s.alt_output_language]) codes.add(v);
  for (const special of ["auto", "follow", "spoken", ""]) codes.delete(special);
  return [...codes].sort((a, b) => languageName(a).localeCompare(languageName(b)));
}

export async function languageCard(s: AppSettings, scope: Scope): Promise<HTMLElement> {
  const codes = (await languageCodes(s)).map((c): [string, string] => [c, languageName(c)]);
  const outputs: [string, string][] = [["follow", "The language I speak"], ["spoken", "As spoken, never translated"], ...codes];
  const learn = toggle("learn-auto-fixes", !!s.learn_from_auto_fixes, (v) => api.changeLearnFromAutoFixesSetting(v));
  learn.disabled = !s.auto_fix_transcripts;
  const autoFix = toggle("auto-fix", !!s.auto_fix_transcripts, async (v) => {
    await api.changeAutoFixTranscriptsSetting(v);
    learn.disabled = !v;
  });

  const modelSlot = h("div", { class: "control" }, h("span", { class: "small muted" }, "—"));
  const modelHint = h("div", { class: "hint" });
  // The pack's state is said under the row's name; its buttons or progress sit beside it,
  // and a failed install is said below the rows.
  const packState = h("div", { class: "hint", id: "translator-pack-state", "aria-live": "polite" });
  const packSlot = h("div", { class: "control", "data-translator-pack": "" });
  const packError = h("div", { id: "translator-pack-error" });
  let shown: TranslatorStatus | null = null;
  let progressBar: HTMLElement | null = null;

  const showProgress = (p: Pick<TranslatorProgress, "stage" | "percentage" | "downloaded" | "total"> | null) => {
    if (!progressBar) return;
    const pct = p && Number.isFinite(p.percentage) ? Math.max(0, Math.min(100, p.percentage)) : 0;
    progressBar.setAttribute("aria-valuenow", pct.toFixed(1));
    progressBar.dataset.stage = p?.stage ?? "";
    progressBar.dataset.downloaded = String(p?.downloaded ?? 0);
    (progressBar.firstElementChild as HTMLElement).style.width = `${pct}%`;
    const stage = p?.stage ? STAGES[p.stage] ?? p.stage : "Starting";
    packState.textContent = p && p.total > 0
      ? `${stage}: ${formatBytes(p.downloaded)} of ${formatBytes(p.total)} (${Math.round(pct)}%)`
      : `${stage}…`;
  };

  const drawPack = (st: TranslatorStatus) => {
    shown = st;
    progressBar = null;
    const failed = !st.installing ? installFailure(st) : null;
    if (st.installing) {
      progressBar = h("div", { class: "progress", role: "progressbar", id: "translator-progress",
        "aria-label": "Installing the translation pack", "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": 0 }, h("div"));
      replace(packSlot, progressBar,
        button("Cancel", () => api.translatorCancel(), { title: "Cancel the install of the translation pack" }));
      showProgress(st.stage ? { stage: st.stage, percentage: st.percentage, downloaded: st.downloaded, total: st.total } : null);
    } else if (st.installed) {
      packState.textContent = `Installed: ${st.model}, ${formatBytes(st.size_bytes)}.`;
      replace(packSlot, confirmButton("Remove", "Remove the translation pack?", async () => {
        await api.translatorRemove();
        drawPack(await api.translatorStatus());
      }, "Remove the translation pack"));
    } else {
      packState.textContent = st.supported
        ? `Not installed: ${st.model}, ${formatBytes(st.size_bytes)} to download.`
        : "The translation engine (llama-server) was not found beside Brook Fen, so no pack can be installed.";
      replace(packSlot, button("Install", async () => {
        await api.translatorInstall();
        // Its progress and outcome come as events; until the first, it is starting.
        if (shown && !shown.installing && !shown.installed) drawPack({ ...shown, installing: true, stage: null, error: null, error_code: null });
      }, { kind: "primary", title: "Install the translation pack", disabled: !st.supported }));
    }
    if (failed) {
      const cancelled = st.error_code === "cancelled";
      const n = notice(cancelled ? "The install was cancelled." : `The translation pack was not installed: ${failed}`, cancelled ? "info" : "error");
      n.id = "translator-error";
      if (st.error) n.title = st.error;
      replace(packError, n);
    } else {
      replace(packError);
    }
  };

  const drawModel = (st: TranslatorStatus) => {
    const auto = st.models.find((m) => m.id === st.auto_model_id);
    const options: [string, string][] = [["auto", auto ? `Chosen for my languages (${auto.label})` : "Chosen for my languages"],
      ...st.models.map((m): [string, string] => [m.id, `${m.label}, ${formatBytes(m.size_bytes)}`])];
    const note = (id: string) => (modelHint.textContent = st.models.find((m) => m.id === (id === "auto" ? st.auto_model_id : id))?.note ?? "");
    const select = choice("translator-model", options, s.translator_model, async (v) => {
      await api.changeTranslatorModelSetting(v);
      s.translator_model = v;
      note(v);
      // The pack to install follows the choice; a later status is drawn over an older one.
      const current = ticketFor(packSlot);
      const fresh = await api.translatorStatus();
      if (current() && !fresh.installing) drawPack(fresh);
    });
    note(s.translator_model);
    replace(modelSlot, select);
  };

  const read = async () => {
    const current = ticketFor(packSlot);
    try {
      const st = await api.translatorStatus();
      if (!current()) return;
      drawModel(st);
      drawPack(st);
    } catch (e) {
      if (current()) replace(packError, failure(e, "The translation pack"));
    }
  };
  scope.on<TranslatorStatus>("translator-status", (st) => {
    ticketFor(packSlot)();
    drawPack(st);
  });
  scope.on<TranslatorProgress>("translator-progress", (p) => {
    if (!progressBar && shown && !shown.installed) drawPack({ ...shown, installing: true, error: null, error_code: null });
    showProgress(p);
  });
  await read();

  return card("Language and translation", "Brook Fen can write your words in another language, translated on this computer.", rows(
    row("Write my words in", choice("output-language", outputs, s.output_language, (v) => api.changeOutputLanguageSetting(v)),
      "Another language than the one you speak needs the translation pack below."),
    row("Second shortcut: I speak", choice("alt-input-language", [["auto", languageName("auto")], ...codes], s.alt_input_language,
      (v) => api.changeAltInputLanguageSetting(v)), "The language of the “Transcribe (second language)” shortcut."),
    row("Second shortcut: write in", choice("alt-output-language", outputs, s.alt_output_language,
      (v) => api.changeAltOutputLanguageSetting(v))),
    row("I am", choice("translation-speaker", [["unset", "Not said"], ["female", "A woman"], ["male", "A man"]],
      s.translation_speaker, (v) => api.changeTranslationSpeakerSetting(v)),
      "Translations into Hebrew say verbs and adjectives about you in your gender."),
    row("Fix misheard words", autoFix, "After each dictation the translation pack corrects what was heard wrong."),
    row("Learn from the fixes", learn, "A correction made twice is made from then on without the pack. Only while fixing is on."),
    withHint(row("Translation model", modelSlot, null, "translator-model"), modelHint),
    withHint(row("Translation pack", packSlot), packState),
  ), packError);
}
