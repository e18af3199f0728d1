// The platform attribute on the root element; style rules use it to pick fonts.
export function platformOf(userAgent: string): "windows" | "macos" | "other" {
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "other";
}

export function markPlatform(root: HTMLElement = document.documentElement, userAgent = navigator.userAgent) {
  root.dataset.platform = platformOf(userAgent);
}
