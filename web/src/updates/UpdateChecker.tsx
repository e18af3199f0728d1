// The "App updates" control: a silent check when shown, a manual check on request (the button or
// the `check-for-updates` event), and the install with its progress, ending in a restart.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { ProgressBars } from "../components/ProgressBars";
import { listenGuarded, type UnlistenFn } from "../events/socket";
import { restartApp } from "../lib/restartApp";
import { checkForUpdate, downloadAndInstall, progressCounter } from "./updater";

export const UP_TO_DATE_MS = 3000;

export interface UpdateCheckerState {
  checking: boolean;
  available: boolean;
  installing: boolean;
  upToDate: boolean;
  progress: number;
}

/** The control's text; the first match wins. */
export function updateLabel(s: UpdateCheckerState): string {
  if (s.installing && s.progress > 0 && s.progress < 100) return `Downloading... ${String(s.progress).padStart(3, " ")}%`;
  if (s.installing && s.progress === 100) return "Installing...";
  if (s.installing) return "Preparing...";
  if (s.checking) return "Checking...";
  if (s.upToDate) return "Up to date";
  if (s.available) return "Update available";
  return "Check for updates";
}

export function isUpdateButton(s: UpdateCheckerState): boolean {
  return !s.checking && !s.installing && (s.available || !s.upToDate);
}

export function UpdateChecker() {
  const [checking, setChecking] = useState(false);
  const [available, setAvailable] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [upToDate, setUpToDate] = useState(false);
  const [progress, setProgress] = useState(0);
  const checkingRef = useRef(false);
  const manual = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const check = useCallback(async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    try {
      const update = await checkForUpdate();
      if (update) {
        setAvailable(true);
        setUpToDate(false);
      } else {
        setAvailable(false);
        if (manual.current) {
          setUpToDate(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => {
            timer.current = null;
            setUpToDate(false);
          }, UP_TO_DATE_MS);
        }
      }
    } catch {
      // A failed check leaves the control as it was.
    } finally {
      checkingRef.current = false;
      manual.current = false;
      setChecking(false);
    }
  }, []);

  const manualCheck = useCallback(() => {
    if (checkingRef.current) return;
    manual.current = true;
    void check();
  }, [check]);

  const install = useCallback(async () => {
    setInstalling(true);
    setProgress(0);
    try {
      const update = await checkForUpdate();
      if (!update) return;
      const count = progressCounter(setProgress, true);
      await downloadAndInstall(update, (e) => {
        count(e);
        if (e.event === "Finished") setProgress(100);
      });
      await restartApp(false);
    } catch {
      // Dropped: the control returns to "Update available".
    } finally {
      setInstalling(false);
      setProgress(0);
    }
  }, []);

  useEffect(() => {
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    void check();
    listenGuarded("check-for-updates", () => manualCheck(), () => stopped, (fn) => (unlisten = fn));
    return () => {
      stopped = true;
      unlisten?.();
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [check, manualCheck]);

  const state = { checking, available, installing, upToDate, progress };
  const label = updateLabel(state);
  return (
    <div className="update-checker">
      {installing && progress > 0 && progress < 100 && (
        <ProgressBars items={[{ id: "update", percentage: progress }]} size="large" />
      )}
      {isUpdateButton(state) ? (
        <Button
          variant={available ? "primary" : "secondary"}
          size="sm"
          className="update-checker__button tabular"
          onClick={() => (available ? void install() : manualCheck())}
        >
          {label}
        </Button>
      ) : (
        <span className="update-checker__label tabular">{label}</span>
      )}
    </div>
  );
}
