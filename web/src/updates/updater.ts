// The main window's side of the signed self-updater: the check and the install of the updater
// plugin (commands/plugins/updater), whose download events arrive on a channel (the event
// "channel:{id}"), and the version requirement the web back end sets.
import { listen, type UnlistenFn } from "../events/socket";
import {
  updaterCheck,
  updaterDownloadAndInstall,
  type DownloadEvent,
  type UpdateInfo,
} from "../commands/plugins/updater";
import { getBackendOrigin, nativeFetch } from "../lib/nativeHttp";
import { restartApp } from "../lib/restartApp";
import { withTimeout } from "../lib/withTimeout";
import { compareVersions } from "../lib/versions";

/** The oldest version the web back end still serves, and how hard it asks for an update. */
export interface VersionRequirement {
  minVersion: string;
  forceUpdate: boolean;
  criticalUpdate: boolean;
  message: string;
}

export type { DownloadEvent, UpdateInfo };

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return updaterCheck();
}

/** How long a finished install waits for its last events after the answer came. */
export const FINISHED_EVENT_GRACE_MS = 2_000;

/** Downloads and installs the update; every event reaches `onEvent` before this resolves. */
export async function downloadAndInstall(update: UpdateInfo, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = Math.floor(Math.random() * 2 ** 31);
  let sawFinished: () => void = () => undefined;
  const finished = new Promise<void>((resolve) => (sawFinished = resolve));
  const unlisten: UnlistenFn = await listen<DownloadEvent>(`channel:${channel}`, (e) => {
    onEvent(e.payload);
    if (e.payload.event === "Finished") sawFinished();
  });
  let grace: ReturnType<typeof setTimeout> | undefined;
  try {
    await updaterDownloadAndInstall({ onEvent: channel, rid: update.rid });
    // The answer and the events travel on different sockets, and the answer often arrives first:
    // the back end sends "Finished" before a successful install answers, so wait for it a while.
    const waited = new Promise<void>((resolve) => (grace = setTimeout(resolve, FINISHED_EVENT_GRACE_MS)));
    await Promise.race([finished, waited]);
  } finally {
    if (grace !== undefined) clearTimeout(grace);
    unlisten();
  }
}

/** Turns download events into whole percentages; `report` is told each new figure. */
export function progressCounter(report: (percent: number) => void, capAt100 = true) {
  let total = 0;
  let received = 0;
  return (e: DownloadEvent) => {
    if (e.event === "Started") {
      total = e.data?.contentLength ?? 0;
      received = 0;
      report(0);
    } else if (e.event === "Progress") {
      received += e.data.chunkLength;
      if (total > 0) {
        const percent = Math.round((received / total) * 100);
        report(capAt100 ? Math.min(100, percent) : percent);
      }
    }
  };
}

export const VERSION_CHECK_TIMEOUT_MS = 10_000;
export const VERSION_BODY_TIMEOUT_MS = 2_000;

export function requirementFor(minVersion: string): VersionRequirement {
  return {
    minVersion,
    forceUpdate: true,
    criticalUpdate: true,
    message: `Please update to version ${minVersion} to continue using Corvale.`,
  };
}

/** The lowest version the web back end still allows, when the running one is below it; never rejects. */
export async function fetchVersionRequirement(currentVersion: string): Promise<VersionRequirement | null> {
  try {
    const origin = await getBackendOrigin();
    const response = await withTimeout(
      nativeFetch(`${origin}/api/version-requirements`, { method: "GET", connectTimeout: 8000 }),
      VERSION_CHECK_TIMEOUT_MS,
      "Version check timed out",
    );
    if (!response.ok) return null;
    const body = await withTimeout(response.json<{ minVersion?: unknown }>(), VERSION_BODY_TIMEOUT_MS, "Version response timed out");
    const minVersion = body?.minVersion;
    if (typeof minVersion !== "string" || !minVersion) return null;
    return compareVersions(currentVersion, minVersion) < 0 ? requirementFor(minVersion) : null;
  } catch {
    return null;
  }
}

/** Installs the release the requirement asks for and restarts; resolves only when the restart did not end the process. */
export async function installRequiredUpdate(
  _requirement: VersionRequirement,
  onProgress: (percent: number) => void,
): Promise<void> {
  const update = await checkForUpdate();
  if (!update) throw new Error("No update available despite force update requirement");
  // Held to 100: a server that sends more than it announced must not show more than all of it.
  await downloadAndInstall(update, progressCounter(onProgress, true));
  await restartApp(false);
}
