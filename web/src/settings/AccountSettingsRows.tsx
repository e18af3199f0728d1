// The account rows of the settings page: the application version with the update control, the
// way to the privacy settings, and signing out.
import { useEffect, useState } from "react";
import { Button } from "../components/Button";
import { appVersion } from "../commands/plugins/app";
import { useAuthStore } from "../stores/authStore";
import { UpdateChecker } from "../updates/UpdateChecker";
import { SettingRow, SettingsGroup } from "../components/settings/SettingsControls";

export const BUNDLED_VERSION = "0.6.1";

export function getAppVersion(): Promise<string> {
  return appVersion();
}

export function SignOutButton({ visitActive = false }: { visitActive?: boolean }) {
  const user = useAuthStore((s) => s.user);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  if (!user) return null;
  const signOut = async () => {
    setMessage("");
    setBusy(true);
    try {
      await useAuthStore.getState().logout();
    } catch {
      setMessage("Couldn’t sign out. Try again.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="sign-out">
      {message && <div role="alert">{message}</div>}
      <Button
        variant="secondary"
        size="sm"
        disabled={busy || visitActive}
        title={visitActive ? "Finish the current visit before signing out" : undefined}
        onClick={() => void signOut()}
      >
        {busy ? "Signing out…" : "Sign out"}
      </Button>
    </div>
  );
}

export function AccountSettingsRows({ onPrivacy, visitActive }: { onPrivacy?: () => void; visitActive?: boolean }) {
  const [version, setVersion] = useState(BUNDLED_VERSION);
  useEffect(() => {
    let live = true;
    getAppVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <SettingsGroup>
      <SettingRow title="App updates" description={`Corvale ${version}`} grouped>
        <UpdateChecker />
      </SettingRow>
      {onPrivacy && (
        <SettingRow title="Privacy & storage" description="Manage offline processing and local notes." grouped>
          <Button variant="secondary" size="sm" onClick={onPrivacy}>
            Manage privacy
          </Button>
        </SettingRow>
      )}
      <SettingRow title="Sign out" description="Sign out of this account on this device." grouped>
        <SignOutButton visitActive={visitActive} />
      </SettingRow>
    </SettingsGroup>
  );
}
