// The fix box's page: shows what the core opened it on ("fix-box-show", or fix_box_current
// when the page loads after the event), sends the correction with fix_box_submit and closes
// with fix_box_cancel, giving the focus back to the application the words came from.
import type { FixBoxShow, FixMode } from "../../bindings";
import { core, on } from "../../bridge/core";
import { followThemeSetting } from "../../main/theme";

const box = document.getElementById("box") as HTMLFormElement;
const heading = document.getElementById("heading") as HTMLLabelElement;
const text = document.getElementById("text") as HTMLTextAreaElement;
const result = document.getElementById("result") as HTMLParagraphElement;
const cancelButton = document.getElementById("cancel") as HTMLButtonElement;

const headings: Record<FixMode, string> = {
  selection: "Fix the selected words",
  last: "Fix your last dictation",
  nothing: "Nothing to fix yet: select a word in any app, then press the fix shortcut",
};

function isShow(v: unknown): v is FixBoxShow {
  const s = v as FixBoxShow | null;
  return !!s && typeof s.text === "string" && (s.mode === "selection" || s.mode === "last" || s.mode === "nothing");
}

function show(v: unknown): void {
  if (!isShow(v)) return;
  box.dataset.mode = v.mode;
  heading.textContent = headings[v.mode];
  // With nothing to fix there is nothing to save: the one button only closes.
  cancelButton.textContent = v.mode === "nothing" ? "Close" : "Cancel";
  text.value = v.text.trim();
  result.textContent = "";
  text.focus();
  text.select();
}

async function submit(): Promise<void> {
  try {
    const learned = await core.fixBoxSubmit(text.value);
    result.textContent = learned.length ? `Learned: ${learned.map((f) => `${f.heard} → ${f.meant}`).join(", ")}` : "";
  } catch (e) {
    result.textContent = String(e);
  }
}

function cancel(): void {
  void core.fixBoxCancel(true);
}

box.addEventListener("submit", (e) => {
  e.preventDefault();
  void submit();
});
cancelButton.addEventListener("click", cancel);
text.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    void submit();
  } else if (e.key === "Escape") {
    e.preventDefault();
    cancel();
  }
});

followThemeSetting(() => core.getAppSettings(), on);
on("fix-box-show", show);
core.fixBoxCurrent().then((v) => v && show(v), () => {});
