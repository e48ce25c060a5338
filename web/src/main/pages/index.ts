import type { Scope } from "../api";
import { renderAbout } from "./about";
import { renderHistory } from "./history";
import { renderHome } from "./home";
import { renderMeetings } from "./meetings";
import { renderModels } from "./models";
import { renderRead } from "./read";
import { renderSettings } from "./settings";
import { renderShortcuts } from "./shortcuts";
import { renderStats } from "./stats";

export type PageId = "home" | "models" | "shortcuts" | "settings" | "history" | "stats" | "meetings" | "read" | "about";

export interface Page {
  id: PageId;
  title: string;
  render(root: HTMLElement, scope: Scope): Promise<void>;
}

export const PAGES: Page[] = [
  { id: "home", title: "Home", render: renderHome },
  { id: "models", title: "Models", render: renderModels },
  { id: "shortcuts", title: "Shortcuts", render: renderShortcuts },
  { id: "settings", title: "Settings", render: renderSettings },
  { id: "history", title: "History", render: renderHistory },
  { id: "stats", title: "Statistics", render: renderStats },
  { id: "meetings", title: "Meetings", render: renderMeetings },
  { id: "read", title: "Read aloud", render: renderRead },
  { id: "about", title: "About", render: renderAbout },
];
