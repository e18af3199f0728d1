// What the pages know of the OS: the platform name the host reports in /app-config.json (the
// readiness checks and the shortcut editor read it), and the root element's platform attribute,
// read from the user agent, which only picks fonts.
import { appConfig } from "../identity/identity";

export function platformOf(userAgent: string): "windows" | "macos" | "other" {
  const ua = userAgent.toLowerCase();
  if (ua.includes("win")) return "windows";
  if (ua.includes("mac")) return "macos";
  return "other";
}

export function markPlatform(root: HTMLElement = document.documentElement, userAgent = navigator.userAgent) {
  root.dataset.platform = platformOf(userAgent);
}

/** "macos", "linux", ... as the host reports it; "unknown" before the page configuration is read. */
export function platformName(): string {
  const name = appConfig()?.platform;
  return typeof name === "string" && name ? name : "unknown";
}

/** The OS type: the same report as `platformName` (the host names one OS by one word). */
export function osType(): string {
  return platformName();
}
