// "Set Offline Password": the password that will lock local notes after every start, checked
// against the local rules before it is sent.
import { useRef, useEffect, useState } from "react";
import { Button } from "../components/Button";
import { LockIcon } from "../components/icons";
import { setupOfflinePassword } from "../commands/offlinePassword";
import { errorText } from "../lib/errorText";
import { ModalPanel } from "./ModalPanel";
import { MISMATCH_TEXT, validateOfflinePassword } from "./offlinePassword";
import { PasswordField } from "./PasswordField";

export interface OfflinePasswordSetupDialogProps {
  onComplete: () => void;
  onCancel: () => void;
}

export function OfflinePasswordSetupDialog({ onComplete, onCancel }: OfflinePasswordSetupDialogProps) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const submit = async () => {
    setError(null);
    const rule = validateOfflinePassword(password);
    if (rule) return setError(rule);
    if (password !== confirm) return setError(MISMATCH_TEXT);
    setSubmitting(true);
    try {
      await setupOfflinePassword({ password, passwordConfirm: confirm });
      if (mounted.current) setSubmitting(false);
      onComplete();
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorText(failure));
      setSubmitting(false);
    }
  };

  return (
    <ModalPanel title="Set Offline Password" icon={<LockIcon />} onClose={onCancel}>
      <div className="offline-panel__notice">
        <strong>Store your password securely</strong>
        <p>
          This password encrypts your local notes and dictations. If you forget it, you&apos;ll need to reset and delete all
          local data. There is no recovery option.
        </p>
      </div>
      {error && (
        <div className="offline-panel__error" role="alert">
          {error}
        </div>
      )}
      <PasswordField label="Password" placeholder="Enter password" value={password} onChange={setPassword}
        hint="Minimum 8 characters, 1 number, 1 symbol" />
      <PasswordField label="Confirm Password" placeholder="Confirm password" value={confirm} onChange={setConfirm} />
      <div className="offline-panel__buttons">
        <Button variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
        <Button disabled={submitting || password === "" || confirm === ""} onClick={() => void submit()}>
          {submitting ? "Setting up..." : "Set Password"}
        </Button>
      </div>
    </ModalPanel>
  );
}
