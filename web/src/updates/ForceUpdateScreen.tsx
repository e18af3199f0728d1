// Covers the whole main window while the running version is below the one the web back end
// requires: installs the update at once and restarts. It cannot be dismissed.
import { useCallback, useEffect, useRef, useState } from "react";
import type { VersionRequirement } from "./updater";
import { BrandWordmark } from "../components/BrandWordmark";
import { Button } from "../components/Button";
import { ProgressBars } from "../components/ProgressBars";
import { installRequiredUpdate } from "./updater";

export const RESTART_FAILED_TEXT = "Update completed but failed to restart. Please restart manually.";
export const DOWNLOAD_FAILED_TEXT = "Failed to download update. Please check your internet connection and try again.";

export function ForceUpdateScreen({ requirement, currentVersion }: { requirement: VersionRequirement; currentVersion: string }) {
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const start = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setUpdating(true);
    setError(null);
    setProgress(0);
    try {
      await installRequiredUpdate(requirement, (p) => setProgress(Math.min(100, p)));
      setError(RESTART_FAILED_TEXT);
    } catch {
      setError(DOWNLOAD_FAILED_TEXT);
    } finally {
      running.current = false;
      setUpdating(false);
    }
  }, [requirement]);

  useEffect(() => {
    if (requirement.criticalUpdate && !running.current) void start();
  }, [requirement, start]);

  const message =
    requirement.message ||
    `An update is required to continue using Corvale. Your current version (${currentVersion}) needs to be updated to version ${requirement.minVersion} or higher.`;
  const stage = progress === 0 ? "Preparing..." : progress >= 100 ? "Installing..." : "Downloading...";
  const buttonText = updating
    ? progress >= 100
      ? "Installing Update..."
      : "Downloading Update..."
    : error
      ? "Retry Update"
      : "Update Now";

  return (
    <div className="force-update" role="dialog" aria-modal="true" aria-labelledby="force-update-heading">
      <div className="force-update__panel">
        <BrandWordmark />
        <h1 id="force-update-heading">A fresh start is ready.</h1>
        <p className="force-update__message">{message}</p>
        {updating && (
          <div className="force-update__progress">
            <div className="force-update__stage">
              <span>{stage}</span>
              <span className="force-update__percent">{progress}%</span>
            </div>
            <ProgressBars items={[{ id: "force-update", percentage: progress }]} size="large" />
          </div>
        )}
        {error && (
          <div className="force-update__error" role="alert">
            {error}
          </div>
        )}
        <Button className="force-update__button" disabled={updating} onClick={() => void start()}>
          {buttonText}
        </Button>
        <p className="force-update__note">The app will restart automatically after the update is installed.</p>
      </div>
    </div>
  );
}
