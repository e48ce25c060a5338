// The theme: the system's unless the settings fix light or dark.
export function applyThemeChoice(theme: string | null | undefined): void {
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}

// A window besides the main one: the stored theme at load, then every "theme-changed".
export function followThemeSetting(
  settings: () => Promise<{ theme?: string | null }>,
  on: (name: "theme-changed", cb: (theme: string) => void) => unknown,
): void {
  settings().then((s) => applyThemeChoice(s.theme), () => {});
  on("theme-changed", (t) => applyThemeChoice(t));
}
