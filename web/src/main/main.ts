// The main window: a sidebar of sections and the page of the chosen one, addressed by the
// location's hash ("#/history"). The theme follows the system unless the settings fix it.
import { api, Scope } from "./api";
import { h, replace } from "./dom";
import { PAGES, type PageId } from "./pages";
import { wantUpdateCheck } from "./pages/about";
import { listen } from "../bridge/bridge";
import { applyThemeChoice as applyTheme } from "./theme";
import { plainError, toast } from "./ui";

import { VERSION } from "./version";

const nav = document.getElementById("nav") as HTMLElement;
const content = document.getElementById("content") as HTMLElement;
let scope: Scope | null = null;

const RECORDING_ERRORS: Record<string, string> = {
  microphone_permission_denied: "The recording did not start: Brook Fen may not use the microphone.",
  no_input_device: "The recording did not start: no microphone was found.",
};


function current(): PageId {
  const id = location.hash.replace(/^#\/?/, "").split("?")[0] as PageId;
  return PAGES.some((p) => p.id === id) ? id : "home";
}

async function show(): Promise<void> {
  const id = current();
  scope?.end();
  scope = new Scope();
  const mine = scope;
  for (const a of nav.querySelectorAll("a")) {
    if (a.dataset.page === id) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  const page = PAGES.find((p) => p.id === id)!;
  document.title = `${page.title} · Brook Fen`;
  const root = h("div", { class: "page", "data-page": id });
  replace(content, root);
  content.scrollTop = 0;
  document.body.dataset.ready = "";
  try {
    await page.render(root, mine);
  } catch (e) {
    console.warn(e);
  }
  if (mine.alive) document.body.dataset.ready = id;
}

function buildNav(): void {
  replace(nav, PAGES.map((p) => h("a", { href: `#/${p.id}`, "data-page": p.id }, h("span", { class: "dot", "aria-hidden": "true" }), p.title)));
}

// What start-up repaired (a damaged file set aside), said once the window is in view and
// long enough to read the file's name: the core gives each text to the first asker only.
function tellRecoveries(): void {
  const tell = (): void => {
    api.takeRecoveryNotices().then((texts) => texts.forEach((t) => toast(t, "error", 20000))).catch(() => {});
  };
  if (document.visibilityState === "visible") return tell();
  const whenSeen = (): void => {
    if (document.visibilityState !== "visible") return;
    document.removeEventListener("visibilitychange", whenSeen);
    tell();
  };
  document.addEventListener("visibilitychange", whenSeen);
}

async function start(): Promise<void> {
  buildNav();
  const version = document.getElementById("version");
  if (version) version.textContent = `Version ${VERSION}`;
  window.addEventListener("hashchange", () => void show());
  // A dictation that ends in an error says so on whatever page is open.
  listen<string>("transcription-error", (text) =>
    toast(`The dictation was not transcribed: ${plainError(String(text ?? "unknown error"))}`, "error"));
  listen<{ error_type?: string; detail?: string | null }>("recording-error", (e) =>
    toast(RECORDING_ERRORS[e?.error_type ?? ""] ?? `The recording did not start: ${plainError(e?.detail ?? "unknown error")}`, "error"));
  // A setting the desktop did not follow (shortcuts it let go of, a login item it refused):
  // say which, and why.
  listen<{ setting?: string; error?: string } | null>("settings-changed", (p) => {
    if (p?.error) toast(p.error, "error", 20000);
  });
  // The history's own events say whether the dictation before the paste was kept.
  let kept = true;
  listen<{ action?: string } | null>("history-update-payload", (p) => {
    if (p?.action === "added") kept = true;
  });
  listen<string>("history-error", (text) => {
    kept = false;
    toast(plainError(String(text ?? "The dictation could not be kept in History.")), "error");
  });
  listen<null>("paste-error", () =>
    toast(kept ? "The text could not be pasted into the window; it is kept in History."
               : "The text could not be pasted into the window, and it could not be kept in History either.", "error"));
  // The tray's update item and trigger_update_check: the check runs where the user sees it.
  listen<null>("check-for-updates", () => {
    wantUpdateCheck();
    if (current() === "about") void show();
    else location.hash = "#/about";
  });
  try {
    const s = await api.getAppSettings();
    applyTheme(s.theme);
  } catch {
    // No core: the pages say so themselves.
  }
  // The main window sets up the keyboard once it is there (both calls are idempotent).
  api.initializeEnigo().catch(() => {});
  api.initializeShortcuts().catch(() => {});
  await show();
  tellRecoveries();
}

void start();
