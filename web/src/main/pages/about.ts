// About: the version and edition, updates, and where the data lives.
import { api, isUnavailable, type Scope } from "../api";
import { h, replace } from "../dom";
import { button, card, failure, fill, loading, notice, row, rows, toast } from "../ui";
import { VERSION } from "../version";
import { header } from "./common";

type Edition = { edition: string; app_name: string; updater: boolean };

export async function renderAbout(root: HTMLElement, scope: Scope): Promise<void> {
  const infoSlot = h("div", null, loading());
  const updSlot = h("div", null);
  const dataSlot = h("div", null, loading());
  root.append(header("About", "Dictation that stays on your computer."), card("Brook Fen", null, infoSlot),
    card("Updates", null, updSlot), card("Your data", null, dataSlot));
  await fill(infoSlot, "The edition", async () => {
    const e = (await api.appEdition()) as Edition;
    return rows(row("Version", h("span", { id: "about-version" }, VERSION)),
      row("Edition", h("span", null, e.edition.charAt(0).toUpperCase() + e.edition.slice(1))));
  });
  const result = h("div", { "aria-live": "polite" });
  scope.on<{ downloaded: number; total: number | null; finished: boolean }>("update-progress", (p) => {
    replace(result, notice(p.finished ? "The update is installed; restart Brook Fen to use it."
      : `Downloading the update… ${p.total ? Math.round((p.downloaded / p.total) * 100) : 0}%`));
  });
  replace(updSlot, h("div", { class: "toolbar" }, button("Check for updates", async () => {
    try {
      const u = await api.updatesCheck();
      replace(result, u.available
        ? h("div", null, notice(`Version ${u.version ?? ""} is available.`), button("Install", () => api.updatesInstall(), { kind: "primary" }))
        : notice("Brook Fen is up to date."));
    } catch (e) {
      replace(result, isUnavailable(e) ? notice("Updates are not part of this build.") : failure(e, "The update check"));
    }
  })), result);
  await fill(dataSlot, "The data folder", async () => {
    const [dir, portable] = await Promise.all([api.getAppDirPath(), api.isPortable()]);
    return rows(row("Data folder", [h("span", { class: "small muted", id: "data-dir" }, dir), button("Open", () => api.openAppDataDir())],
      portable ? "Portable mode: everything is kept beside the program." : null));
  });
  void toast;
}
