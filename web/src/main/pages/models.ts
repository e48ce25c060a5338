// Models: the language you speak, the catalog and the installed models with download
// (progress, cancel), select and delete; models you add yourself; the language pack for
// your language.
import type { LanguagePackChoice, ModelInfo } from "../../bindings";
import { api, errorText, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import {
  button, card, choice, confirmButton, failure, fill, formatBytes, languageName, loading, modelTitle, notice, plainError, row, rows, score,
  ticketFor, toast,
} from "../ui";
import { header } from "./common";

type Progress = { model_id: string; downloaded: number; total: number; percentage: number };

export async function renderModels(root: HTMLElement, scope: Scope): Promise<void> {
  const speakSlot = h("div", null, loading());
  const installedSlot = h("div", { class: "list", id: "installed-models" }, loading());
  const catalogSlot = h("div", { class: "list", id: "catalog-models" }, loading());
  const catalogNote = h("div", { id: "catalog-note" });
  const customSlot = h("div", null);
  root.append(
    header("Models", "Speech recognition runs on this computer. Pick the model that suits your language and machine."),
    card("I speak", "The language you dictate in. Models that recognise it are listed first.", speakSlot),
    card("Installed", null, installedSlot),
    card("Available to download", null, catalogNote, catalogSlot),
    card("Add a model yourself", "A model file you put in the models folder is listed under “Installed” after a rescan.", customSlot),
  );

  let models: ModelInfo[] = [];
  let current = "";
  let language = "auto";
  const progress = new Map<string, Progress>();
  const verifying = new Set<string>();
  // The catalog models this copy can fetch (a verified source is known); the others get no
  // Download button, and the page says why once.
  let downloadable = new Set<string>();
  // Downloads started here: their failure is said by the button, not again by the event.
  const started = new Set<string>();
  let modelsDir = "";

  // False when a later read's answer is already drawn: this one's is older.
  const load = async (fresh = ticketFor(installedSlot)): Promise<boolean> => {
    const [list, cur, s, ids, dir] = await Promise.all([api.getAvailableModels(), api.getCurrentModel(), api.getAppSettings(),
      api.getDownloadableModels(), api.getModelsDirPath()]);
    if (!fresh()) return false;
    models = list;
    current = cur;
    language = s.selected_language ?? "auto";
    downloadable = new Set(ids);
    modelsDir = dir;
    return true;
  };

  const download = async (id: string, name: string, total: number) => {
    progress.set(id, { model_id: id, downloaded: 0, total, percentage: 0 });
    started.add(id);
    draw();
    try {
      await api.downloadModel(id);
    } catch (e) {
      progress.delete(id);
      draw();
      if (!errorText(e).toLowerCase().includes("cancel")) toast(`${name} was not downloaded: ${plainError(errorText(e))}`, "error");
    } finally {
      started.delete(id);
    }
  };

  const modelRow = (m: ModelInfo): HTMLElement => {
    const p = progress.get(m.id);
    const side: HTMLElement[] = [];
    const isCurrent = m.id === current;
    const title = modelTitle(m);
    if (m.is_downloading || p) {
      const pct = p ? Math.max(0, Math.min(100, p.percentage)) : 0;
      side.push(
        h("div", { class: "progress", role: "progressbar", "aria-label": `Downloading ${title}`, "aria-valuemin": 0,
          "aria-valuemax": 100, "aria-valuenow": pct.toFixed(1), "data-progress": m.id, "data-downloaded": p?.downloaded ?? 0 },
          h("div", { style: `width:${pct}%` })),
        h("span", { class: "small muted" }, verifying.has(m.id) ? "Checking…" : progressText(p)),
        button("Cancel", async () => {
          await api.cancelDownload(m.id);
        }, { title: `Cancel the download of ${title}` }),
      );
    } else if (m.is_downloaded) {
      if (isCurrent) side.push(h("span", { class: "badge accent" }, "In use"));
      else side.push(button("Use", async () => {
        await api.setActiveModel(m.id);
        toast(`${title} is now in use`);
        await refresh();
      }, { kind: "primary", title: `Use ${title}` }));
      side.push(confirmButton("Delete", "Delete from this computer?", async () => {
        await api.deleteModel(m.id);
        toast(`${title} deleted`);
        await refresh();
      }, `Delete ${title}`));
    } else if (downloadable.has(m.id)) {
      side.push(button(m.size_mb > 0 ? `Download (${formatBytes(m.size_mb * 1048576)})` : "Download",
        () => download(m.id, title, m.size_mb * 1048576), { kind: "primary", title: `Download ${title}` }));
    }
    // A model made for a few of the languages it knows says which.
    const primary = m.primary_languages.filter((l) => m.supported_languages.includes(l));
    const others = m.supported_languages.filter((l) => !primary.includes(l));
    const langs = primary.length && others.length
      ? `Made for ${primary.map(languageName).join(", ")}; also ${others.length > 6 ? `${others.length} other languages` : others.map(languageName).join(", ")}`
      : m.supported_languages.length > 6 ? `${m.supported_languages.length} languages`
        : m.supported_languages.map(languageName).join(", ");
    return h("div", { class: `model${isCurrent ? " current" : ""}`, "data-model": m.id },
      h("div", null,
        h("span", { class: "name" }, title),
        m.is_recommended ? h("span", { class: "badge accent" }, "Recommended") : null,
        m.is_custom ? h("span", { class: "badge" }, "Added by you") : null,
        m.supports_streaming ? h("span", { class: "badge" }, "Live preview") : null,
        !m.runs_here ? h("span", { class: "badge" }, "Too large for this computer") : null),
      h("div", { class: "side" }, side),
      h("div", { class: "facts" },
        m.description ? h("span", null, m.description) : null,
        langs ? h("span", null, langs) : null,
        modelFacts(m).map((f) => h("span", null, f)),
        m.size_mb > 0 ? h("span", null, formatBytes(m.size_mb * 1048576)) : null,
        m.accuracy_score > 0 ? h("span", null, "Accuracy ", score(m.accuracy_score)) : null,
        m.speed_score > 0 ? h("span", null, m.speed_measured ? "Speed here " : "Speed ", score(m.speed_score)) : null),
    );
  };

  const draw = () => {
    // Installed: every model on this computer, downloaded or added by hand.
    const installed = models.filter((m) => m.is_downloaded || m.is_custom);
    const rest = models.filter((m) => !m.is_downloaded && !m.is_custom);
    const fits = (m: ModelInfo) => language === "auto" || m.supported_languages.length === 0 || m.supported_languages.includes(language);
    rest.sort((a, b) => Number(downloadable.has(b.id)) - Number(downloadable.has(a.id)) || Number(fits(b)) - Number(fits(a))
      || Number(b.is_recommended) - Number(a.is_recommended));
    const none = rest.length > 0 && !rest.some((m) => downloadable.has(m.id));
    const some = !none && rest.some((m) => !downloadable.has(m.id));
    replace(installedSlot, installed.length ? installed.map(modelRow)
      : h("p", { class: "empty" }, none ? "No model yet. Add a model file yourself (below) to start dictating."
        : "No model yet. Download one below to start dictating."));
    replace(catalogNote, none
      ? notice("This copy of Brook Fen cannot download models: it carries no checksums to verify the files with. "
        + "The catalog below shows what each model offers; add a model file yourself to dictate.", "warn")
      : some ? notice("Some models below cannot be downloaded by this copy of Brook Fen: it carries no checksums to verify their files with.")
        : null);
    replace(catalogSlot, rest.length ? rest.map(modelRow) : h("p", { class: "empty" }, "Every model in the catalog is installed."));
    replace(customSlot,
      rows(row("Models folder", [h("span", { class: "small muted path", id: "models-dir" }, modelsDir),
        button("Open", () => api.openModelsFolder(), { id: "open-models-folder", title: "Open the models folder" })])),
      h("div", { class: "toolbar" },
        button("Add a model file…", async () => {
          const id = await api.addModelFile();
          if (!id) return;
          await refresh();
          const added = models.find((m) => m.id === id);
          toast(`${added ? modelTitle(added) : "The model"} is added`);
        }, { kind: "primary", id: "add-model-file" }),
        button("Rescan the models folder", async () => {
          await api.rescanLocalModels();
          await refresh();
        })));
  };

  const refresh = async () => {
    const fresh = ticketFor(installedSlot);
    try {
      if (await load(fresh)) draw();
    } catch (e) {
      // An older read's failure says nothing about the list a newer one drew.
      if (fresh()) replace(installedSlot, failure(e, "The model list"));
    }
  };

  const drawSpeak = async () => {
    const codes = new Set<string>();
    for (const m of models) for (const l of m.supported_languages) codes.add(l);
    const options: [string, string][] = [["auto", languageName("auto")],
      ...[...codes].sort((a, b) => languageName(a).localeCompare(languageName(b))).map((c): [string, string] => [c, languageName(c)])];
    const packSlot = h("div", null);
    const select = choice("i-speak", options, language, async (v) => {
      // A language picked later has been stored and drawn: this one is not taken up over it.
      const current = ticketFor(select);
      await api.changeSelectedLanguageSetting(v);
      if (!current()) return;
      language = v;
      draw();
      void drawPack();
    });
    // Drawn for the language it was asked for, and not over the answer for one picked later.
    const drawPack = () => fill(packSlot, "The suggested model", async () => {
      const lang = language;
      if (lang === "auto") return null;
      let pack: LanguagePackChoice | null;
      try {
        pack = await api.packForLanguage(lang);
      } catch (e) {
        if (isUnavailable(e)) return h("p", { class: "muted small" }, "No model is suggested in this build.");
        throw e;
      }
      if (!pack) return notice(`Any model that recognises ${languageName(lang)} will do.`);
      const m = models.find((x) => x.id === pack.pack_id);
      const name = m ? modelTitle(m) : "A model for this language";
      return rows(row(`Suggested model for ${languageName(lang)}`,
        pack.installed ? h("span", { class: "badge accent" }, "Installed")
          : downloadable.has(pack.pack_id)
            ? button(`Download (${formatBytes(pack.size_mb * 1048576)})`, () => download(pack.pack_id, name, pack.size_mb * 1048576),
              { kind: "primary", title: `Download ${name}` })
            : h("span", { class: "small muted" }, "Not downloadable here"),
        name));
    });
    replace(speakSlot, rows(row("Language", select, "“Detect automatically” works with models that recognise the language.")), packSlot);
    void drawPack();
  };

  scope.on<Progress>("model-download-progress", (p) => {
    progress.set(p.model_id, p);
    const bar = root.querySelector<HTMLElement>(`[data-progress="${CSS.escape(p.model_id)}"]`);
    if (bar) {
      bar.setAttribute("aria-valuenow", Math.max(0, Math.min(100, p.percentage)).toFixed(1));
      bar.setAttribute("data-downloaded", String(p.downloaded));
      (bar.firstElementChild as HTMLElement).style.width = `${Math.max(0, Math.min(100, p.percentage))}%`;
      const label = bar.nextElementSibling;
      if (label) label.textContent = progressText(p);
    } else {
      void refresh();
    }
  });
  scope.on<string>("model-verification-started", (id) => {
    verifying.add(id);
    draw();
  });
  const done = (id: string) => {
    progress.delete(id);
    verifying.delete(id);
    void refresh();
  };
  scope.on<string>("model-download-complete", (id) => {
    done(id);
    const m = models.find((x) => x.id === id);
    toast(`${m ? modelTitle(m) : "The model"} is ready`);
  });
  scope.on<string>("model-download-cancelled", done);
  scope.on<{ model_id?: string; error?: string }>("model-download-failed", (p) => {
    if (p?.model_id) done(p.model_id);
    if (p?.model_id && started.has(p.model_id)) return;
    const m = models.find((x) => x.id === p?.model_id);
    toast(`${m ? modelTitle(m) : "A model"} was not downloaded: ${plainError(p?.error ?? "the download failed")}`, "error");
  });
  scope.on("model-deleted", () => void refresh());
  scope.on("models-updated", () => void refresh());
  scope.on("model-state-changed", () => void refresh());

  try {
    await load();
    draw();
    await drawSpeak();
  } catch (e) {
    replace(installedSlot, failure(e, "The model list"));
    replace(catalogSlot);
    replace(speakSlot);
  }
}

function progressText(p: Progress | undefined): string {
  if (!p || (!p.downloaded && !p.total)) return "Starting…";
  return p.total ? `${formatBytes(p.downloaded)} of ${formatBytes(p.total)}` : formatBytes(p.downloaded);
}

// What a catalog record tells apart from its neighbours: the weights' precision and the
// parameter count (from the file's name), and what the model can do besides dictation.
export function modelFacts(m: ModelInfo): string[] {
  const out: string[] = [];
  const file = typeof m.source === "object" ? m.source.HuggingFace.file : m.filename;
  const stem = file.replace(/\.[a-z0-9]+$/i, "");
  const params = /(?:^|[-_.])(\d+(?:\.\d+)?)([bm])(?=$|[-_.])/i.exec(stem);
  if (params) out.push(`${params[1]} ${params[2].toLowerCase() === "b" ? "billion" : "million"} parameters`);
  const size = /(?:^|[-_.])(tiny|base|small|medium|large)(?=$|[-_.])/i.exec(stem);
  if (size) out.push(`${size[1].charAt(0).toUpperCase()}${size[1].slice(1).toLowerCase()} size`);
  const quant = /(?:^|[-_.])(q(\d)(?:_[0-9a-z]+)*|f(16|32)|bf16|int8)$/i.exec(stem);
  if (quant) {
    const bits = quant[2] ?? quant[3] ?? (/bf16/i.test(quant[1]) ? "16" : "8");
    out.push(`${bits}-bit weights`);
  }
  if (m.supports_translation) out.push("Translates to English");
  if (m.supports_language_detection) out.push("Detects the language");
  if (m.meeting_capable) out.push("Meetings");
  return out;
}
