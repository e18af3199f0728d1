// Stands in for the workspace while the account connects or after it failed; after 25 s without an
// answer it says so and offers Retry.
import { useEffect, useState } from "react";
import { BrandWordmark } from "../components/BrandWordmark";
import { Button } from "../components/Button";
import { STARTUP_NOTICE_MS, startupMessage } from "./signInLogic";

export interface StartupScreenProps {
  step?: string;
  error?: string | null;
  onRetry?: () => void;
}

export function StartupScreen({ step = "Opening your workspace…", error, onRetry }: StartupScreenProps) {
  const [timedOut, setTimedOut] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    setTimedOut(false);
    const timer = setTimeout(() => setTimedOut(true), STARTUP_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [attempt]);

  const message = startupMessage(step, error, timedOut);
  const retry = () => {
    setAttempt((n) => n + 1);
    if (onRetry) onRetry();
    else window.location.reload();
  };

  return (
    <main className="startup-screen" role={message ? "alert" : "status"} aria-live="polite">
      <BrandWordmark />
      <p className="startup-screen__title">{message ? "We couldn’t finish connecting." : "Getting Corvale ready…"}</p>
      <p className="startup-screen__detail">{message ?? step}</p>
      {message && (
        <Button onClick={retry} data-testid="startup-retry">
          Retry
        </Button>
      )}
    </main>
  );
}
