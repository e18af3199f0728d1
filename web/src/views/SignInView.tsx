// The sign-in view: e-mail and password, the browser road (MFA or SSO), and the second-factor
// challenge of a password sign-in. All account work is the account store's; this view keeps only
// what is typed, the error shown and whether it is submitting or waiting for the browser.
import { useEffect, useState, type FormEvent } from "react";
import { listenGuarded } from "../events/socket";
import { clipboardWriteText } from "../commands/plugins/clipboardManager";
import { BrandWordmark } from "../components/BrandWordmark";
import { Button } from "../components/Button";
import { TextInput } from "../components/TextInput";
import { BROWSER_FAILED_TEXT, useAuthStore } from "../stores/authStore";
import { browserFailureToShow, codeDigits, failureMessage } from "./signInLogic";

export function SignInView() {
  const pendingMfa = useAuthStore((s) => s.pendingMfa);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [waiting, setWaiting] = useState(false);
  // Where no browser opens, the back end offers the sign-in address to open in one by hand.
  const [address, setAddress] = useState<{ url: string; message: string } | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!waiting) {
      setAddress(null);
      setCopied(false);
      return;
    }
    let unlisten: (() => void) | null = null;
    let stopped = false;
    listenGuarded<{ url?: unknown; message?: unknown }>(
      "browser-signin-address",
      (e) => {
        const { url, message } = e.payload ?? {};
        if (typeof url === "string" && typeof message === "string") setAddress({ url, message });
      },
      () => stopped,
      (fn) => (unlisten = fn),
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, [waiting]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    setSubmitting(true);
    try {
      await useAuthStore.getState().signIn(email, password, remember);
    } catch (failure) {
      setError(failureMessage(failure, "Authentication failed"));
    } finally {
      setSubmitting(false);
    }
  };

  const browserRoad = async (withEmail: string, withRemember: boolean) => {
    setError("");
    setWaiting(true);
    try {
      await useAuthStore.getState().signInWithBrowser(withRemember, withEmail);
    } catch (failure) {
      const shown = browserFailureToShow(failureMessage(failure, BROWSER_FAILED_TEXT));
      if (shown) setError(shown);
    } finally {
      setWaiting(false);
    }
  };

  const cancelBrowser = async () => {
    await useAuthStore.getState().cancelBrowserSignIn();
    setWaiting(false);
  };

  const verify = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    setSubmitting(true);
    try {
      await useAuthStore.getState().verifyTotpMfa(code);
    } catch (failure) {
      setError(failureMessage(failure, "Invalid verification code. Please try again."));
    } finally {
      setSubmitting(false);
    }
  };

  const backToSignIn = async () => {
    if (waiting) {
      await useAuthStore.getState().cancelBrowserSignIn();
      setWaiting(false);
    }
    setCode("");
    setError("");
    useAuthStore.getState().clearPendingMfa();
  };

  const errorBox = error ? (
    <div className="sign-in__error" role="alert">
      {error}
    </div>
  ) : null;

  const cancelLine = (text: string) => (
    <div className="sign-in__waiting">
      {address ? (
        <div className="sign-in__address" role="alert">
          <p>{address.message} Open this address in a web browser to sign in:</p>
          <input className="sign-in__address-url" readOnly value={address.url} aria-label="Sign-in address" onFocus={(e) => e.currentTarget.select()} />
          <Button
            variant="secondary"
            size="sm"
            onClick={() =>
              void clipboardWriteText(address.url).then(
                () => setCopied(true),
                () => undefined,
              )
            }
          >
            {copied ? "Copied" : "Copy address"}
          </Button>
        </div>
      ) : (
        <p>{text}</p>
      )}
      <Button variant="secondary" size="sm" onClick={() => void cancelBrowser()}>
        Cancel
      </Button>
    </div>
  );

  let body;
  if (pendingMfa && pendingMfa.totpHintUid) {
    body = (
      <form className="sign-in__form" onSubmit={(e) => void verify(e)}>
        <h2>Enter verification code</h2>
        <p>Enter the 6-digit code from your authenticator app.</p>
        <TextInput
          type="text"
          inputMode="numeric"
          autoComplete="one-time-code"
          aria-label="6-digit verification code"
          placeholder="000000"
          value={code}
          // No maxLength: the browser would cut a pasted text before its digits are picked out.
          onChange={(e) => setCode(codeDigits(e.target.value))}
        />
        {errorBox}
        <Button type="submit" disabled={submitting || waiting || code.length < 6}>
          {submitting ? "Verifying..." : "Verify"}
        </Button>
        {pendingMfa.phoneHint && (
          <button
            type="button"
            className="sign-in__text-button"
            disabled={waiting}
            onClick={() => void browserRoad(pendingMfa.email, pendingMfa.rememberMe)}
          >
            {waiting ? "Waiting for browser..." : "Verify with SMS in browser instead"}
          </button>
        )}
        <button type="button" className="sign-in__text-button" onClick={() => void backToSignIn()}>
          Back to sign in
        </button>
      </form>
    );
  } else if (pendingMfa) {
    body = (
      <div className="sign-in__form">
        <h2>Verify your sign-in</h2>
        <p>
          {pendingMfa.phoneHint
            ? `SMS verification is required for ${pendingMfa.phoneHint}. Complete verification in your browser to continue.`
            : "Multi-factor verification is required. Complete verification in your browser to continue."}
        </p>
        <Button
          className="cv-button--full"
          disabled={waiting}
          onClick={() => void browserRoad(pendingMfa.email, pendingMfa.rememberMe)}
        >
          {waiting ? "Waiting for browser..." : "Verify in browser"}
        </Button>
        {waiting && cancelLine("Finish SMS verification in your browser tab. You will return here automatically.")}
        {errorBox}
        <button type="button" className="sign-in__text-button" onClick={() => void backToSignIn()}>
          Back to sign in
        </button>
      </div>
    );
  } else {
    body = (
      <form className="sign-in__form" onSubmit={(e) => void submit(e)}>
        <TextInput
          type="email"
          aria-label="Email address"
          placeholder="Email address"
          autoComplete="email"
          required
          disabled={waiting}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <TextInput
          type="password"
          aria-label="Password"
          placeholder="Password"
          autoComplete="current-password"
          required
          disabled={waiting}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <label className="sign-in__remember">
          <input
            type="checkbox"
            checked={remember}
            disabled={waiting}
            onChange={(e) => setRemember(e.target.checked)}
          />
          Remember me on this device
        </label>
        {errorBox}
        <Button type="submit" disabled={submitting || waiting}>
          {submitting ? "Loading..." : "Sign In"}
        </Button>
        {waiting ? (
          cancelLine("Finish signing in in your browser.")
        ) : (
          <button
            type="button"
            className="sign-in__text-button"
            disabled={submitting}
            onClick={() => void browserRoad(email, remember)}
          >
            Sign in with browser (MFA or SSO)
          </button>
        )}
      </form>
    );
  }

  return (
    <main className="sign-in">
      <header className="sign-in__header">
        <BrandWordmark />
        <h1>Welcome to a little less admin.</h1>
        <p>Sign in. Settle in. Make room for the conversation.</p>
      </header>
      {body}
    </main>
  );
}
