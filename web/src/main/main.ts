// The main window's page until the full interface replaces it: the product's name and
// version, read from the core's edition record.
import { invoke } from "../bridge/bridge";

interface EditionInfo {
  edition: string;
  app_name: string;
  piper_voices: boolean;
  updater: boolean;
  ui_languages: string[];
}

const VERSION = "1.9.2";

async function show(): Promise<void> {
  const name = document.getElementById("app-name");
  const version = document.getElementById("version");
  try {
    const info = await invoke<EditionInfo>("app_edition");
    if (name) name.textContent = info.app_name;
    if (version) version.textContent = `Version ${VERSION}`;
    document.body.dataset.edition = info.edition;
  } catch (e) {
    if (version) version.textContent = `Version ${VERSION} (no core: ${e instanceof Error ? e.message : String(e)})`;
  }
  document.body.dataset.ready = "1";
}

void show();
