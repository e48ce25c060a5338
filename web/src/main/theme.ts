// The theme: the system's unless the settings fix light or dark.
export function applyThemeChoice(theme: string | null | undefined): void {
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}
