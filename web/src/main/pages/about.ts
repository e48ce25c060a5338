// About: the version and edition, updates, and where the data lives.
import { api, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, failure, fill, loading, notice, row, rows } from "../ui";
import { VERSION } from "../version";
import { header } from "./common";

type Edition = { edition: string; app_name: string; updater: boolean };

const EDITIONS: Record<string, [string, string]> = {
  direct: ["Direct", "Downloaded from Brook Fen's makers; it updates itself from their signed releases."],
  msstore: ["Store", "Installed from an app store, which delivers its updates."],
};

// The tray's "Check for Updates..." (the event "check-for-updates") opens this page and runs
// the check as the button would; the request waits here until the page is drawn.
let checkWanted = false;
export function wantUpdateCheck(): void {
  checkWanted = true;
}

export async function renderAbout(root: HTMLElement, scope: Scope): Promise<void> {
  const infoSlot = h("div", null, loading());
  const updSlot = h("div", null);
  const dataSlot = h("div", null, loading());
  root.append(header("About", "Dictation that stays on your computer."), card("Brook Fen", null, infoSlot),
    card("Updates", null, updSlot), card("Your data", null, dataSlot));
  const result = h("div", { id: "update-result", "aria-live": "polite" });
  // Progress after the install's own answer is stale and must not cover it.
  let answered = false;
  const install = async () => {
    answered = false;
    replace(result, notice("Downloading the update…"));
    try {
      await api.updatesInstall();
      // Only now: the download's end is followed by the signature check and the install.
      replace(result, notice("The update is installed; restart Brook Fen to use it."));
    } catch (e) {
      replace(result, failure(e, "The update was not installed"));
    } finally {
      answered = true;
    }
  };
  scope.on("update-progress", (p) => {
    if (answered) return;
    replace(result, notice(p.finished ? "Downloaded; checking its signature and installing…"
      : `Downloading the update… ${p.total ? Math.round((p.downloaded / p.total) * 100) : 0}%`));
  });
  const check = async () => {
    replace(result, notice("Checking for updates…"));
    try {
      const u = await api.updatesCheck();
      replace(result, u.available
        ? h("div", null, notice(`Version ${u.version ?? ""} is available.`), button("Install", install, { kind: "primary" }))
        : notice("Brook Fen is up to date."));
    } catch (e) {
      replace(result, isUnavailable(e) ? notice("This copy of Brook Fen does not update itself.") : failure(e, "The update check"));
    }
  };
  replace(updSlot, h("div", { class: "toolbar" }, button("Check for updates", check)), result);
  const edition = fill(infoSlot, "The edition", async () => {
    const e = (await api.appEdition()) as Edition;
    const [name, what] = EDITIONS[e.edition] ?? [e.edition, null];
    return rows(row("Version", h("span", { id: "about-version" }, VERSION)),
      row("Edition", h("span", { id: "about-edition" }, name), what));
  });
  const asked = checkWanted;
  checkWanted = false;
  await Promise.all([edition, asked ? check() : null, fill(dataSlot, "The data folder", async () => {
    const [dir, portable] = await Promise.all([api.getAppDirPath(), api.isPortable()]);
    return rows(row("Data folder", [h("span", { class: "small muted", id: "data-dir" }, dir), button("Open", () => api.openAppDataDir())],
      portable ? "Portable mode: everything is kept beside the program." : null));
  })]);
}
