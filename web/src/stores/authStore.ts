// The main window's account: signs the clinician in with the identity service and keeps the back
// end's user session in step with it. A user counts as signed in only once the back end has
// verified a fresh identity token (set_current_user). Account transitions (each auth-state
// notification's verification, a sign-out, the clean-up after a listener failure) run one at a
// time through `runSerially`; `authGeneration` makes a task that a newer notification overtook do
// nothing, and the checks after each awaited step keep a slow answer from installing a user who
// is no longer current.
//
// States: verifying (isLoading, no user), failed (initializationError), signed out, signed in
// (user, isAuthenticated), signing out (isLoading). Texts the start-up screen shows:
//   "Connecting your account timed out. Check your connection and retry."  (10 s for a token)
//   "Account verification timed out. Please retry."                        (12 s for the back end)
//   "Account cleanup timed out"                                             (3 s for clear_current_user)
//   "Couldn’t connect your account. Please retry."  (a refused token, a failed listener)
//   "Couldn’t initialize your account. Please retry." (the listeners could not be installed)
import { create } from "zustand";
import { isCommandError } from "../bridge/commandError";
import { cancelBrowserSignin, startBrowserSignin } from "../commands/desktopAuth";
import {
  beginLogout,
  clearCurrentUser,
  commitLogout,
  resumeSessionAfterFailedLogout,
  setCurrentUser,
  type LogoutContext,
} from "../commands/userSession";
import { auth, setAuthPersistence, TOTP_FACTOR_ID, type AuthUser, type MfaResolver } from "../identity/identity";
import { withTimeout } from "../lib/withTimeout";
import { useChartContextStore } from "./chartContextStore";
import { clearPrompts } from "./promptsStore";
import { useScribesStore } from "./scribesStore";

export const TOKEN_TIMEOUT_MS = 10_000;
export const VERIFY_TIMEOUT_MS = 12_000;
export const CLEANUP_TIMEOUT_MS = 3_000;
export const TOKEN_TIMEOUT_TEXT = "Connecting your account timed out. Check your connection and retry.";
export const VERIFY_TIMEOUT_TEXT = "Account verification timed out. Please retry.";
export const CLEANUP_TIMEOUT_TEXT = "Account cleanup timed out";
export const CONNECT_FAILED_TEXT = "Couldn’t connect your account. Please retry.";
export const INIT_FAILED_TEXT = "Couldn’t initialize your account. Please retry.";
export const NO_TOTP_CHALLENGE_TEXT = "No authenticator challenge is active.";
export const BROWSER_FAILED_TEXT = "Browser sign-in failed";
export const MFA_REQUIRED_CODE = "auth/multi-factor-auth-required";

export interface PendingMfa {
  resolver: MfaResolver;
  email: string;
  rememberMe: boolean;
  totpHintUid: string | null;
  phoneHint: string | null;
}

export type { LogoutContext };

export interface AuthState {
  user: AuthUser | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  initializationError: string | null;
  pendingMfa: PendingMfa | null;
  initialize(): void;
  retryInitialization(): void;
  signIn(email: string, password: string, remember: boolean): Promise<void>;
  verifyTotpMfa(code: string): Promise<void>;
  signInWithBrowser(remember: boolean, email?: string | null): Promise<void>;
  cancelBrowserSignIn(): Promise<void>;
  clearPendingMfa(): void;
  logout(): Promise<void>;
}

let authGeneration = 0;
let listenersInstalled = false;
let tokenListenerInstalled = false;
let authStateHandler: ((user: AuthUser | null) => void) | null = null;
let queue: Promise<unknown> = Promise.resolve();

/** Starts `task` once every earlier queued task has settled; answers the task's own outcome. */
export function runSerially<T>(task: () => Promise<T>): Promise<T> {
  const run = queue.then(task);
  queue = run.catch(() => undefined);
  return run;
}

const userScopeResets = new Set<() => void>();

/**
 * Registers what keeps a user's state above the stores (the recording road: note generation,
 * streaming sessions, the streamed paste queue), cleared whenever the account changes; answers the
 * unregistration.
 */
export function onUserScopeReset(reset: () => void): () => void {
  userScopeResets.add(reset);
  return () => void userScopeResets.delete(reset);
}

/** The window's per-user state reset, in the order a new account needs it: the recording road, the notes, the chart context. */
function clearUserScopedState(): void {
  for (const reset of [...userScopeResets]) reset();
  useScribesStore.getState().clear();
  useChartContextStore.getState().clear();
}

function clearTemplatesStore(): void {
  clearPrompts();
}

/** Completes at once; the sign-out path awaits it. */
async function asyncNoop(): Promise<void> {}

export function currentAuthGeneration(): number {
  return authGeneration;
}

function cleanUp(): Promise<unknown> {
  return withTimeout(clearCurrentUser(), CLEANUP_TIMEOUT_MS, CLEANUP_TIMEOUT_TEXT);
}

function codeOf(error: unknown): string | undefined {
  return typeof error === "object" && error !== null ? (error as { code?: string }).code : undefined;
}

function hasMessage(error: unknown): error is Error {
  return error instanceof Error && error.message.length > 0;
}

export const useAuthStore = create<AuthState>()((set, get) => {
  const current = (generation: number) => generation === authGeneration;
  const signedOut = () => set({ user: null, isAuthenticated: false, isLoading: false });

  const verify = (user: AuthUser | null) => {
    const generation = ++authGeneration;
    clearUserScopedState();
    set({ user: null, isAuthenticated: false, isLoading: true, initializationError: null });
    void runSerially(async () => {
      if (!current(generation)) return;
      try {
        if (!user) {
          clearTemplatesStore();
          await cleanUp();
          if (current(generation)) signedOut();
          return;
        }
        const token = await withTimeout(user.getIdToken(), TOKEN_TIMEOUT_MS, TOKEN_TIMEOUT_TEXT);
        if (!current(generation) || auth.currentUser?.uid !== user.uid) return;
        await withTimeout(
          setCurrentUser({ userId: user.uid, authToken: token }),
          VERIFY_TIMEOUT_MS,
          VERIFY_TIMEOUT_TEXT,
        );
        if (!current(generation) || auth.currentUser?.uid !== user.uid) {
          // The back end accepted a user who is no longer wanted: undo its side.
          await cleanUp().catch(() => undefined);
          return;
        }
        set({ user, isAuthenticated: true, isLoading: false });
      } catch (error) {
        if (!current(generation)) return;
        // A refusal from the back end is not shown; local failures (a time limit, the identity
        // client) are.
        set({ initializationError: hasMessage(error) && !isCommandError(error) ? error.message : CONNECT_FAILED_TEXT });
        clearUserScopedState();
        clearTemplatesStore();
        await cleanUp().catch(() => undefined);
        if (current(generation)) signedOut();
      }
    });
  };

  const listenerFailed = (error: unknown) => {
    listenersInstalled = false;
    set({ initializationError: hasMessage(error) ? error.message : CONNECT_FAILED_TEXT });
    const generation = ++authGeneration;
    clearUserScopedState();
    clearTemplatesStore();
    void runSerially(async () => {
      if (!current(generation)) return;
      await cleanUp().catch(() => undefined);
      if (current(generation)) signedOut();
    });
  };

  const pushToken = (user: AuthUser | null) => {
    if (!user?.uid || !get().isAuthenticated || auth.currentUser?.uid !== user.uid) return;
    void (async () => {
      try {
        const token = await user.getIdToken();
        if (auth.currentUser?.uid !== user.uid) return;
        await setCurrentUser({ userId: user.uid, authToken: token });
      } catch {
        // The next renewal tries again.
      }
    })();
  };

  const initialize = () => {
    if (listenersInstalled) return;
    listenersInstalled = true;
    try {
      if (!tokenListenerInstalled) {
        try {
          auth.onIdTokenChanged(pushToken);
          tokenListenerInstalled = true;
        } catch {
          // Without renewals the back end keeps the token it verified at sign-in.
        }
      }
      authStateHandler = verify;
      auth.onAuthStateChanged(verify, listenerFailed);
    } catch {
      listenersInstalled = false;
      set({ initializationError: INIT_FAILED_TEXT, user: null, isAuthenticated: false, isLoading: false });
    }
  };

  return {
    user: null,
    isLoading: true,
    isAuthenticated: false,
    initializationError: null,
    pendingMfa: null,
    initialize,

    retryInitialization() {
      set({ initializationError: null, isLoading: true });
      if (authStateHandler && listenersInstalled) authStateHandler(auth.currentUser);
      else initialize();
    },

    async signIn(email, password, remember) {
      set({ pendingMfa: null });
      await setAuthPersistence(remember);
      try {
        await auth.signInWithEmailAndPassword(email, password);
      } catch (error) {
        if (codeOf(error) !== MFA_REQUIRED_CODE) throw error;
        const resolver = auth.getMultiFactorResolver(error);
        const totp = resolver.hints.find((h) => h.factorId === TOTP_FACTOR_ID);
        const phone = resolver.hints.find((h) => h.factorId === "phone");
        set({
          pendingMfa: {
            resolver,
            email,
            rememberMe: remember,
            totpHintUid: totp?.uid ?? null,
            phoneHint: phone?.phoneNumber ?? null,
          },
        });
      }
    },

    async verifyTotpMfa(code) {
      const pending = get().pendingMfa;
      if (!pending?.totpHintUid) throw new Error(NO_TOTP_CHALLENGE_TEXT);
      const digits = code.replace(/\s+/g, "");
      await setAuthPersistence(pending.rememberMe);
      await pending.resolver.resolveWithTotp(pending.totpHintUid, digits);
      if (get().pendingMfa === pending) set({ pendingMfa: null });
    },

    async signInWithBrowser(remember, email) {
      try {
        await setAuthPersistence(remember);
        const trimmed = (email ?? "").trim();
        const token = await startBrowserSignin(trimmed ? trimmed : null);
        await auth.signInWithCustomToken(token);
        set({ pendingMfa: null });
      } catch (error) {
        throw new Error(hasMessage(error) ? error.message : BROWSER_FAILED_TEXT);
      }
    },

    async cancelBrowserSignIn() {
      await cancelBrowserSignin().catch(() => undefined);
    },

    clearPendingMfa() {
      set({ pendingMfa: null });
    },

    logout() {
      return runSerially(async () => {
        const generation = ++authGeneration;
        const previous = auth.currentUser;
        clearUserScopedState();
        set({ user: null, isAuthenticated: false, isLoading: true });
        const context = await beginLogout();
        try {
          await auth.signOut();
        } catch (signOutError) {
          let recovered = false;
          if (previous && context.userId === previous.uid) {
            try {
              const token = await previous.getIdToken(true);
              await resumeSessionAfterFailedLogout({ userId: previous.uid, authToken: token });
              recovered = true;
            } catch {
              recovered = false;
            }
          }
          if (recovered && current(generation)) {
            set({ user: previous, isAuthenticated: true, isLoading: false });
          } else {
            clearUserScopedState();
            clearTemplatesStore();
            signedOut();
          }
          throw signOutError;
        }
        await commitLogout(context.ticket);
        if (current(generation)) {
          clearTemplatesStore();
          await asyncNoop();
          if (current(generation)) set({ isLoading: false });
        }
      });
    },
  };
});

/** For tests: a fresh page's module state. */
export function resetAuthStoreForTests(): void {
  authGeneration = 0;
  listenersInstalled = false;
  tokenListenerInstalled = false;
  authStateHandler = null;
  queue = Promise.resolve();
  useAuthStore.setState({
    user: null,
    isLoading: true,
    isAuthenticated: false,
    initializationError: null,
    pendingMfa: null,
  });
}
