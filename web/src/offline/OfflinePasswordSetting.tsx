// The privacy tab's row for the offline password: whether one is set and whether local notes are
// unlocked for this run, with Set Up, Lock, Unlock and the guarded "Reset & Delete Data". The
// status is read again after every action and whenever the row is shown; a failed read keeps the
// last state.
import "./offline.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { LockIcon, WarningIcon } from "../components/icons";
import { SettingRow } from "../components/settings/SettingsControls";
import {
  getOfflinePasswordStatus,
  lockOfflineSession,
  resetOfflineData,
  type OfflinePasswordStatus,
} from "../commands/offlinePassword";
import { errorText } from "../lib/errorText";
import { OfflinePasswordSetupDialog } from "./OfflinePasswordSetupDialog";
import { OfflineUnlockDialog } from "./OfflineUnlockDialog";
import { RESET_DONE_TEXT, RESET_FAILED_PREFIX } from "./offlinePassword";

export const OFFLINE_PASSWORD_DESCRIPTION =
  "Add additional protection for local data by setting your own password. Recommended for shared devices. Password is stored in memory only and required each time you restart the app.";

export interface OfflinePasswordSettingProps {
  descriptionMode?: "tooltip" | "text";
  grouped?: boolean;
}

export function OfflinePasswordSetting({ descriptionMode = "tooltip", grouped }: OfflinePasswordSettingProps) {
  const [status, setStatus] = useState<OfflinePasswordStatus | null>(null);
  const [setupOpen, setSetupOpen] = useState(false);
  const [unlockOpen, setUnlockOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const mounted = useRef(true);

  const reload = useCallback(async () => {
    try {
      const next = await getOfflinePasswordStatus();
      if (mounted.current) setStatus(next);
    } catch {
      // The row keeps what it showed.
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
  }, [reload]);

  if (setupOpen) {
    return (
      <OfflinePasswordSetupDialog
        onComplete={() => {
          setSetupOpen(false);
          void reload();
        }}
        onCancel={() => setSetupOpen(false)}
      />
    );
  }
  if (unlockOpen) {
    const close = () => {
      setUnlockOpen(false);
      void reload();
    };
    return <OfflineUnlockDialog onUnlock={close} onCancel={() => setUnlockOpen(false)} onReset={close} />;
  }

  const mode = descriptionMode === "text" ? "inline" : "tooltip";
  if (!status) {
    return (
      <SettingRow title="Local Encryption Password (Recommended)" description="" descriptionMode="inline" grouped={grouped}>
        <span className="offline-row__loading">Loading...</span>
      </SettingRow>
    );
  }
  if (!status.is_set) {
    return (
      <SettingRow title="Local Encryption Password (Recommended)" description={OFFLINE_PASSWORD_DESCRIPTION}
        descriptionMode={mode} grouped={grouped}>
        <Button size="sm" onClick={() => setSetupOpen(true)}>
          Set Up Password
        </Button>
      </SettingRow>
    );
  }

  const lock = async () => {
    try {
      await lockOfflineSession();
    } catch {
      return; // Nothing is shown, and the status stays as it was.
    }
    await reload();
  };

  const reset = async () => {
    setConfirmOpen(false);
    setResetting(true);
    try {
      await resetOfflineData();
      await reload();
      window.alert(RESET_DONE_TEXT);
    } catch (failure) {
      window.alert(RESET_FAILED_PREFIX + errorText(failure));
    } finally {
      if (mounted.current) setResetting(false);
    }
  };

  return (
    <>
      <SettingRow title="Local Encryption Password" description={OFFLINE_PASSWORD_DESCRIPTION} descriptionMode={mode} grouped={grouped}>
        <div className="offline-row">
          <span className="offline-row__status">
            <LockIcon size={14} /> Status: {status.is_unlocked ? "Unlocked" : "Locked"}
          </span>
          {status.is_unlocked ? (
            <Button size="sm" variant="secondary" onClick={() => void lock()}>
              Lock
            </Button>
          ) : (
            <Button size="sm" onClick={() => setUnlockOpen(true)}>
              Unlock
            </Button>
          )}
          <button type="button" className="offline-danger-link" disabled={resetting} onClick={() => setConfirmOpen(true)}>
            {resetting ? "Resetting..." : "Reset & Delete Data"}
          </button>
        </div>
      </SettingRow>
      {confirmOpen && (
        <div className="offline-backdrop">
          <div className="offline-panel" role="alertdialog" aria-modal="true" aria-label="Delete All Offline Data?">
            <header className="offline-panel__header">
              <WarningIcon />
              <h2>Delete All Offline Data?</h2>
            </header>
            <p className="offline-panel__notice">
              This will permanently delete all local notes, dictations, and your encryption password.
            </p>
            <p className="offline-panel__danger">This action cannot be undone.</p>
            <div className="offline-panel__buttons">
              <Button variant="secondary" onClick={() => setConfirmOpen(false)}>
                Cancel
              </Button>
              <Button className="cv-button--danger" onClick={() => void reset()}>
                Delete Everything
              </Button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
