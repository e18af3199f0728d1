// The settings page's tabs and how the keys move among them.

export type SettingsPageTab = "recording" | "privacy" | "appearance" | "account" | "advanced" | "debug";

export const SETTINGS_TABS: readonly { id: SettingsPageTab; label: string }[] = [
  { id: "recording", label: "Recording & notes" },
  { id: "privacy", label: "Privacy & storage" },
  { id: "appearance", label: "Appearance" },
  { id: "account", label: "Account" },
  { id: "advanced", label: "Advanced" },
  { id: "debug", label: "Debug" },
];

export const visibleTabs = (debug: boolean) => SETTINGS_TABS.filter((t) => debug || t.id !== "debug");

/** The tab a key moves to from `current`, or null for a key that does nothing. */
export function tabForKey(tabs: readonly { id: SettingsPageTab }[], current: SettingsPageTab, key: string): SettingsPageTab | null {
  const at = tabs.findIndex((t) => t.id === current);
  const n = tabs.length;
  if (n === 0) return null;
  switch (key) {
    case "ArrowLeft":
      return tabs[(at - 1 + n) % n].id;
    case "ArrowRight":
      return tabs[(at + 1) % n].id;
    case "Home":
      return tabs[0].id;
    case "End":
      return tabs[n - 1].id;
    default:
      return null;
  }
}

/** The tabs whose content a visit in progress locks. */
export const LOCKED_DURING_VISIT: ReadonlySet<SettingsPageTab> = new Set(["recording", "privacy", "advanced"]);
