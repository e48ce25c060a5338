// Home: the model in use and its state, the dictation shortcut and the last transcript.
import type { HistoryEntry, ModelInfo } from "../../bindings";
import { api, errorText, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, copyText, failure, formatWhen, keycaps, loading, modelTitle, ticketFor } from "../ui";
import { header, shownText } from "./common";

type ModelState = { event_type?: string; model_id?: string | null; model_name?: string | null; error?: string | null };

export async function renderHome(root: HTMLElement, scope: Scope): Promise<void> {
  const modelSlot = h("div", null, loading());
  const keySlot = h("div", null, loading());
  const lastSlot = h("div", { id: "last-transcript" }, loading());
  root.append(
    header("Home", "Press your shortcut anywhere, speak, and your words land where you type."),
    h("div", { class: "hero" }, card("Speech model", null, modelSlot), card("Dictation shortcut", null, keySlot)),
    card("Last transcript", null, lastSlot),
  );

  let models: ModelInfo[] = [];
  const drawModel = async (state?: ModelState) => {
    const current = ticketFor(modelSlot);
    try {
      const [id, status] = await Promise.all([api.getCurrentModel(), api.getModelLoadStatus()]);
      if (!models.length) models = await api.getAvailableModels();
      if (!current()) return;
      const m = models.find((x) => x.id === id);
      let line = status.is_loaded ? "Loaded and ready" : "Loads when you start dictating";
      if (state?.event_type === "loading_started") line = "Loading…";
      if (state?.event_type === "loading_failed") line = `Could not load: ${state.error ?? "unknown error"}`;
      replace(
        modelSlot,
        h("div", { class: "stat" }, h("span", { class: "value", id: "home-model" }, m ? modelTitle(m) : id || "No model chosen"),
          h("span", { class: "what", id: "home-model-state" }, id ? line : "Pick one on the Models page to start.")),
        h("p", null, h("a", { href: "#/models" }, id ? "Change model" : "Choose a model")),
      );
    } catch (e) {
      if (current()) replace(modelSlot, failure(e, "The model state"));
    }
  };
  scope.on<ModelState>("model-state-changed", (p) => void drawModel(p));
  await drawModel();

  try {
    const s = await api.getAppSettings();
    const b = s.bindings?.["transcribe"];
    replace(keySlot,
      h("div", { class: "stat" }, h("span", { class: "value" }, keycaps(b?.current_binding ?? "")),
        h("span", { class: "what" }, activationText(s.shortcut_activation ?? "toggle"))),
      h("p", null, h("a", { href: "#/shortcuts" }, "Change shortcuts")));
  } catch (e) {
    replace(keySlot, failure(e, "The shortcut"));
  }

  const drawLast = async () => {
    const current = ticketFor(lastSlot);
    try {
      const page = await api.getHistoryEntries(null, 1);
      if (!current()) return;
      const e: HistoryEntry | undefined = page.entries[0];
      if (!e) {
        replace(lastSlot, h("p", { class: "empty" }, "Nothing dictated yet. Your transcripts will show up here."));
        return;
      }
      const text = shownText(e);
      replace(lastSlot,
        h("div", { class: "muted small" }, formatWhen(e.timestamp)),
        h("p", { class: "transcript", "data-transcript": "1" }, text),
        h("div", { class: "toolbar" }, button("Copy", () => copyText(text)), h("a", { href: "#/history" }, "All transcripts")));
    } catch (err) {
      if (!current()) return;
      replace(lastSlot, failure(err, "The history"));
      console.debug(errorText(err));
    }
  };
  scope.on("history-update-payload", () => void drawLast());
  await drawLast();
}

function activationText(a: string): string {
  switch (a) {
    case "push_to_talk": return "Hold to talk";
    case "hold_or_toggle": return "Hold to talk, or tap to start and stop";
    case "hold_or_double_tap": return "Hold to talk, or double-tap to keep recording";
    default: return "Press to start, press again to stop";
  }
}
