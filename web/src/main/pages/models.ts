// Models: the language you speak, the catalog and the installed models with download
// (progress, cancel), select and delete; models you add yourself; the language pack for
// your language.
import type { ModelInfo } from "../../bindings";
import { api, errorText, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, choice, confirmButton, failure, formatBytes, languageName, loading, notice, row, rows, score, toast } from "../ui";
import { header } from "./common";

type Progress = { model_id: string; downloaded: number; total: number; percentage: number };

export async function renderModels(root: HTMLElement, scope: Scope): Promise<void> {
  const speakSlot = h("div", null, loading());
  const installedSlot = h("div", { class: "list", id: "installed-models" }, loading());
  const catalogSlot = h("div", { class: "list", id: "catalog-models" }, loading());
  const customSlot = h("div", null);
  root.append(
    header("Models", "Speech recognition runs on this computer. Pick the model that suits your language and machine."),
    card("I speak", "The language you dictate in. Models and language packs are suggested for it.", speakSlot),
    card("Installed", null, installedSlot),
    card("Available to download", null, catalogSlot),
    card("Your own models", "Model files you put in the models folder appear here after a rescan.", customSlot),
  );

  let models: ModelInfo[] = [];
  let current = "";
  let language = "auto";
  const progress = new Map<string, Progress>();
  const verifying = new Set<string>();

  const load = async () => {
    const [list, cur, s] = await Promise.all([api.getAvailableModels(), api.getCurrentModel(), api.getAppSettings()]);
    models = list;
    current = cur;
    language = s.selected_language ?? "auto";
  };

  const modelRow = (m: ModelInfo): HTMLElement => {
    const p = progress.get(m.id);
    const side: HTMLElement[] = [];
    const isCurrent = m.id === current;
    if (m.is_downloading || p) {
      const pct = p ? Math.max(0, Math.min(100, p.percentage)) : 0;
      side.push(
        h("div", { class: "progress", role: "progressbar", "aria-label": `Downloading ${m.name}`, "aria-valuemin": 0,
          "aria-valuemax": 100, "aria-valuenow": pct.toFixed(1), "data-progress": m.id, "data-downloaded": p?.downloaded ?? 0 },
          h("div", { style: `width:${pct}%` })),
        h("span", { class: "small muted" }, verifying.has(m.id) ? "Checking…" : progressText(p)),
        button("Cancel", async () => {
          await api.cancelDownload(m.id);
        }, { title: `Cancel the download of ${m.name}` }),
      );
    } else if (m.is_downloaded) {
      if (isCurrent) side.push(h("span", { class: "badge accent" }, "In use"));
      else side.push(button("Use", async () => {
        await api.setActiveModel(m.id);
        toast(`${m.name} is now in use`);
        await refresh();
      }, { kind: "primary", title: `Use ${m.name}` }));
      side.push(confirmButton("Delete", "Delete from this computer?", async () => {
        await api.deleteModel(m.id);
        toast(`${m.name} deleted`);
        await refresh();
      }, `Delete ${m.name}`));
    } else {
      side.push(button(`Download`, async () => {
        progress.set(m.id, { model_id: m.id, downloaded: 0, total: m.size_mb * 1024 * 1024, percentage: 0 });
        draw();
        try {
          await api.downloadModel(m.id);
        } catch (e) {
          progress.delete(m.id);
          draw();
          if (!errorText(e).toLowerCase().includes("cancel")) throw e;
        }
      }, { kind: "primary", title: `Download ${m.name}` }));
    }
    const langs = m.supported_languages.length > 6
      ? `${m.supported_languages.length} languages`
      : m.supported_languages.map(languageName).join(", ");
    return h("div", { class: `model${isCurrent ? " current" : ""}`, "data-model": m.id },
      h("div", null,
        h("span", { class: "name" }, m.name),
        m.is_recommended ? h("span", { class: "badge accent" }, "Recommended") : null,
        m.is_custom ? h("span", { class: "badge" }, "Custom") : null,
        m.supports_streaming ? h("span", { class: "badge" }, "Live preview") : null,
        !m.runs_here ? h("span", { class: "badge" }, "Too large for this computer") : null),
      h("div", { class: "side" }, side),
      h("div", { class: "facts" },
        m.description ? h("span", null, m.description) : null,
        langs ? h("span", null, langs) : null,
        m.size_mb > 0 ? h("span", null, formatBytes(m.size_mb * 1024 * 1024)) : null,
        m.accuracy_score > 0 ? h("span", null, "Accuracy ", score(m.accuracy_score)) : null,
        m.speed_score > 0 ? h("span", null, m.speed_measured ? "Speed here " : "Speed ", score(m.speed_score)) : null),
    );
  };

  const draw = () => {
    const installed = models.filter((m) => m.is_downloaded && !m.is_custom);
    const custom = models.filter((m) => m.is_custom);
    const rest = models.filter((m) => !m.is_downloaded && !m.is_custom);
    const fits = (m: ModelInfo) => language === "auto" || m.supported_languages.length === 0 || m.supported_languages.includes(language);
    rest.sort((a, b) => Number(fits(b)) - Number(fits(a)) || Number(b.is_recommended) - Number(a.is_recommended));
    replace(installedSlot, installed.length ? installed.map(modelRow)
      : h("p", { class: "empty" }, custom.length ? "No model from the catalog yet. Yours are listed under “Your own models”."
        : "No model yet. Download one below to start dictating."));
    replace(catalogSlot, rest.length ? rest.map(modelRow) : h("p", { class: "empty" }, "Every model in the catalog is installed."));
    replace(customSlot,
      h("div", { class: "list", id: "custom-models" }, custom.length ? custom.map(modelRow)
        : h("p", { class: "muted small" }, "None found.")),
      h("div", { class: "toolbar" },
        button("Rescan the models folder", async () => {
          await api.rescanLocalModels();
          await refresh();
        })));
  };

  const refresh = async () => {
    try {
      await load();
      draw();
    } catch (e) {
      replace(installedSlot, failure(e, "The model list"));
    }
  };

  const drawSpeak = async () => {
    const codes = new Set<string>();
    for (const m of models) for (const l of m.supported_languages) codes.add(l);
    const options: [string, string][] = [["auto", languageName("auto")],
      ...[...codes].sort((a, b) => languageName(a).localeCompare(languageName(b))).map((c): [string, string] => [c, languageName(c)])];
    const packSlot = h("div", null);
    const select = choice("i-speak", options, language, async (v) => {
      await api.changeSelectedLanguageSetting(v);
      language = v;
      draw();
      void drawPack();
    });
    const drawPack = async () => {
      if (language === "auto") {
        replace(packSlot);
        return;
      }
      try {
        const pack = await api.packForLanguage(language);
        if (!pack) {
          replace(packSlot, notice(`No language pack is needed for ${languageName(language)}.`));
          return;
        }
        const m = models.find((x) => x.id === pack.pack_id);
        replace(packSlot, rows(row(`Language pack for ${languageName(language)}`,
          pack.installed ? h("span", { class: "badge accent" }, "Installed")
            : button(`Download (${formatBytes(pack.size_mb * 1024 * 1024)})`, async () => {
              progress.set(pack.pack_id, { model_id: pack.pack_id, downloaded: 0, total: pack.size_mb * 1048576, percentage: 0 });
              draw();
              await api.downloadModel(pack.pack_id);
            }, { kind: "primary" }),
          m ? m.name : pack.pack_id)));
      } catch (e) {
        replace(packSlot, isUnavailable(e) ? h("p", { class: "muted small" }, "Language packs are not part of this build.")
          : failure(e, "The language pack"));
      }
    };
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
    toast(`${m ? m.name : id} is ready`);
  });
  scope.on<string>("model-download-cancelled", done);
  scope.on<{ model_id?: string; error?: string }>("model-download-failed", (p) => {
    if (p?.model_id) done(p.model_id);
    toast(`Download failed: ${p?.error ?? "unknown error"}`, "error");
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
