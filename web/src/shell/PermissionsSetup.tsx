// The "Set up Corvale" page: microphone and Accessibility access, each asked for, its System
// Settings pane opened, and checked again on its own (at once, on focus, on visibility changes
// and every 1500 ms while visible) so the clinician only flips the switch and comes back.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { isCommandError } from "../bridge/commandError";
import { openAccessibilitySettings, requestAccessibilityTrust, requestMicrophonePermission } from "../commands/permissions";
import { openMicrophoneSettings } from "../commands/workspace";
import { BrandMark } from "../components/BrandMark";
import { Button } from "../components/Button";
import { ArrowRightIcon, CheckIcon, InsertIcon, MicrophoneIcon } from "../components/icons";
import { errorText } from "../lib/errorText";
import { isMacPlatform, permissionRowWords } from "../lib/platformWords";
import { RESUME_PERMISSIONS_KEY, restartApp } from "../lib/restartApp";
import { isPermissionSatisfied, useReadinessStore, type PermissionStatus } from "../stores/readinessStore";

export const RECHECK_INTERVAL_MS = 1500;
export const OPEN_SETTINGS_FAILED = "Couldn’t open system settings. Try the button again.";

export type PermissionKey = "microphone" | "accessibility";

interface RowText {
  key: PermissionKey;
  title: string;
  description: string;
  detail: string;
  icon: ReactNode;
}

function rows(platform?: string): RowText[] {
  const words = permissionRowWords(platform);
  return [
    {
      key: "microphone",
      title: "Microphone",
      description: "Hear your voice.",
      detail: words.microphoneDetail,
      icon: <MicrophoneIcon />,
    },
    {
      key: "accessibility",
      title: "Insert into other apps",
      description: "Send finished notes straight to your EMR.",
      detail: words.accessibilityDetail,
      icon: <InsertIcon />,
    },
  ];
}

/** The hint under the row last acted on, while it is not allowed yet. */
export function permissionInstruction(key: PermissionKey, status: PermissionStatus, platform?: string): string | null {
  if (isPermissionSatisfied(status)) return null;
  if (status === "restricted") return "Your device administrator controls this permission.";
  if (key === "accessibility") return permissionRowWords(platform).accessibilityInstruction;
  if (!isMacPlatform(platform)) return "Check your microphone in your desktop’s sound settings.";
  return "Turn on Corvale in the settings page that opens.";
}

/**
 * Opens a settings page. Where the desktop has none Corvale knows how to open, the row's
 * instruction says what to turn on, so the failure is not shown on Linux.
 */
async function openSettings(open: () => Promise<unknown>, mac: boolean): Promise<void> {
  if (mac) {
    await open();
    return;
  }
  await open().catch(() => undefined);
}

/** Re-reads the permissions while the page is open. */
function useAutomaticRecheck() {
  useEffect(() => {
    const refresh = () => void useReadinessStore.getState().refresh();
    refresh();
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") refresh();
    }, RECHECK_INTERVAL_MS);
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, []);
}

export function PermissionsSetup({ onDone }: { onDone: () => void }) {
  const readiness = useReadinessStore();
  const [busyRow, setBusyRow] = useState<PermissionKey | null>(null);
  const [currentRow, setCurrentRow] = useState<PermissionKey | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  const inFlight = useRef(false);
  useAutomaticRecheck();

  const shownRows = rows().filter((row) => readiness[row.key] !== "not_required");
  const allSatisfied = isPermissionSatisfied(readiness.microphone) && isPermissionSatisfied(readiness.accessibility);

  const act = async (key: PermissionKey) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusyRow(key);
    setCurrentRow(key);
    setError(null);
    // Any relaunch from here on (ours, one macOS forces, a crash) comes back to this page.
    localStorage.setItem(RESUME_PERMISSIONS_KEY, "true");
    try {
      const status = useReadinessStore.getState()[key];
      const mac = isMacPlatform();
      if (key === "microphone") {
        if (status === "not_determined") await requestMicrophonePermission();
        await openSettings(openMicrophoneSettings, mac);
      } else {
        // On Linux the request itself turns the desktop's accessibility on, as a screen reader
        // does: the settings open only when that did not do it.
        if (!isPermissionSatisfied(status)) await requestAccessibilityTrust();
        if (mac) await openAccessibilitySettings();
        else {
          await useReadinessStore.getState().refresh();
          if (!isPermissionSatisfied(useReadinessStore.getState().accessibility))
            await openSettings(openAccessibilitySettings, mac);
        }
      }
      await useReadinessStore.getState().refresh();
    } catch (failure) {
      setError(isCommandError(failure) || typeof failure === "string" ? errorText(failure) : OPEN_SETTINGS_FAILED);
    } finally {
      inFlight.current = false;
      setBusyRow(null);
    }
  };

  const restart = async () => {
    setRestarting(true);
    setError(null);
    try {
      await restartApp(true);
    } catch (failure) {
      setRestarting(false);
      setError(errorText(failure));
    }
  };

  const shownError = error ?? readiness.permissionError;

  return (
    <div className="permissions-setup">
      <BrandMark size={40} />
      <h2 className="permissions-setup__heading">
        {allSatisfied ? "Permission setup complete." : "A few quick permissions."}
      </h2>
      <p className="permissions-setup__description">
        {allSatisfied
          ? "No further app permission prompts are needed. Microphone recording has not been verified."
          : "Open each setting and turn on Corvale. We’ll check it off automatically."}
      </p>

      <ul className="permissions-setup__rows" aria-live="polite">
        {shownRows.map((row) => {
          const status = readiness[row.key];
          const satisfied = isPermissionSatisfied(status);
          const busy = busyRow === row.key;
          const instruction = currentRow === row.key ? permissionInstruction(row.key, status) : null;
          return (
            <li key={row.key} className={`permission-row${satisfied ? " permission-row--allowed" : ""}`}>
              <span className="permission-row__icon">{satisfied ? <CheckIcon /> : row.icon}</span>
              <div className="permission-row__text">
                <div className="permission-row__title">
                  {row.title}
                  {satisfied && <span className="permission-row__badge">Allowed</span>}
                </div>
                <p className="permission-row__description">{row.description}</p>
                <p className="permission-row__detail">{row.detail}</p>
                {instruction && <p className="permission-row__instruction">{instruction}</p>}
              </div>
              <Button
                variant={satisfied ? "secondary" : "primary"}
                size="sm"
                aria-label={`${satisfied ? "Open settings for" : "Enable"} ${row.title}`}
                disabled={busyRow !== null || restarting}
                onClick={() => void act(row.key)}
              >
                {busy ? (
                  <>
                    <span className="spinner" aria-hidden="true" /> Opening…
                  </>
                ) : satisfied ? (
                  "Open settings"
                ) : (
                  "Enable access"
                )}
              </Button>
            </li>
          );
        })}
      </ul>

      {shownError && (
        <div className="permissions-setup__error" role="alert">
          <span>{shownError}</span>
          {readiness.permissionError && (
            <Button variant="secondary" size="sm" onClick={() => void useReadinessStore.getState().refresh()}>
              Check again
            </Button>
          )}
        </div>
      )}

      <Button className="permissions-setup__continue" disabled={!readiness.checked || restarting} onClick={onDone}>
        Continue to Corvale <ArrowRightIcon size={16} />
      </Button>

      {currentRow !== null && readiness.mac && (
        <div className="permissions-setup__restart">
          <span>macOS asked you to quit and reopen?</span>
          <Button variant="secondary" size="sm" disabled={restarting || busyRow !== null} onClick={() => void restart()}>
            {restarting ? "Restarting…" : "Restart Corvale"}
          </Button>
        </div>
      )}

      {!allSatisfied && (
        <p className="permissions-setup__footnote">You can browse notes now and finish permissions whenever you’re ready.</p>
      )}
    </div>
  );
}
