// "Unlock Data": the offline password that opens the local notes for this run, and the way out
// when it is forgotten (reset and delete every local note, after two confirmations).
import { useEffect, useRef, useState } from "react";
import { Button } from "../components/Button";
import { LockIcon, WarningIcon } from "../components/icons";
import { resetOfflineData, unlockOfflineSession } from "../commands/offlinePassword";
import { errorText } from "../lib/errorText";
import { ModalPanel } from "./ModalPanel";
import { FINAL_CONFIRM_TEXT, FORGOT_CONFIRM_TEXT } from "./offlinePassword";
import { PasswordField } from "./PasswordField";

export interface OfflineUnlockDialogProps {
  onUnlock: () => void;
  onCancel?: () => void;
  onReset?: () => void;
  showCancel?: boolean;
  /** The panel alone, for a caller that frames it itself. */
  bare?: boolean;
}

export function OfflineUnlockDialog({ onUnlock, onCancel, onReset, showCancel = true, bare }: OfflineUnlockDialogProps) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    input.current?.focus();
    // Again once a surrounding frame has taken the focus for itself.
    const timer = setTimeout(() => mounted.current && input.current?.focus(), 0);
    return () => {
      mounted.current = false;
      clearTimeout(timer);
    };
  }, []);
  const cancellable = showCancel && onCancel !== undefined;

  const unlock = async () => {
    setError(null);
    setBusy(true);
    try {
      await unlockOfflineSession(password);
      if (mounted.current) setBusy(false);
      onUnlock();
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorText(failure));
      setBusy(false);
    }
  };

  const forgot = async () => {
    if (!window.confirm(FORGOT_CONFIRM_TEXT)) return;
    if (!window.confirm(FINAL_CONFIRM_TEXT)) return;
    setError(null);
    setBusy(true);
    try {
      await resetOfflineData();
      if (mounted.current) setBusy(false);
      (onReset ?? onCancel)?.();
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorText(failure));
      setBusy(false);
    }
  };

  return (
    <ModalPanel title="Unlock Data" icon={<LockIcon />} onClose={cancellable ? onCancel : undefined} bare={bare}>
      <p className="offline-panel__notice">Your local notes and dictations are encrypted. Enter your password to access them.</p>
      {error && (
        <div className="offline-panel__error" role="alert">
          <WarningIcon /> {error}
        </div>
      )}
      <PasswordField label="Password" placeholder="Enter your password" value={password} onChange={setPassword}
        inputRef={input} disabled={busy}
        onKeyDown={(e) => {
          if (e.key === "Enter" && password !== "" && !busy) {
            e.preventDefault();
            void unlock();
          }
        }} />
      <div className="offline-panel__buttons">
        {cancellable && (
          <Button variant="secondary" onClick={onCancel}>
            Cancel
          </Button>
        )}
        <Button disabled={busy || password === ""} onClick={() => void unlock()}>
          {busy ? "Unlocking..." : "Unlock"}
        </Button>
      </div>
      <hr className="offline-panel__divider" />
      <button type="button" className="offline-danger-link" disabled={busy} onClick={() => void forgot()}>
        Forgot Password? Reset &amp; Delete All Data
      </button>
    </ModalPanel>
  );
}
