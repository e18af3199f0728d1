// What the identity service's clients are to the page: the page configuration they read, the
// signed-in user, the second-factor step and the sign-in client's interface. The production
// adapters (firebaseClients.ts) and the in-memory fakes implement it; identity.ts holds the
// instances.
export interface IdentityWebConfig {
  apiKey: string;
  authDomain: string;
  databaseURL: string;
  projectId: string;
  storageBucket: string;
  messagingSenderId: string;
  appId: string;
  measurementId: string;
}

export interface PageConfig {
  backend_origin: string;
  /** The OS the pages run on, as the host reports it ("macos" on the simulated platform, "linux"). */
  platform?: string;
  identity: {
    web: IdentityWebConfig;
    auth_emulator_origin?: string;
    document_store_origin?: string;
  };
}

export interface AuthUser {
  uid: string;
  email?: string | null;
  displayName?: string | null;
  getIdToken(forceRefresh?: boolean): Promise<string>;
}

/** The factor id of an authenticator-app (TOTP) second factor. */
export const TOTP_FACTOR_ID = "totp";

export interface MfaHint {
  factorId: string;
  uid: string;
  phoneNumber?: string | null;
}

/** The open second-factor step of a password sign-in. */
export interface MfaResolver {
  readonly hints: readonly MfaHint[];
  /** Completes the sign-in with an authenticator code for the TOTP enrolment `enrollmentId`. */
  resolveWithTotp(enrollmentId: string, code: string): Promise<void>;
}

export interface AuthClient {
  readonly currentUser: AuthUser | null;
  onAuthStateChanged(cb: (user: AuthUser | null) => void, onError?: (error: Error) => void): () => void;
  onIdTokenChanged(cb: (user: AuthUser | null) => void): () => void;
  /** true: the web view's local storage; false: memory only. */
  setPersistence(remember: boolean): Promise<void>;
  signInWithEmailAndPassword(email: string, password: string): Promise<void>;
  /** The resolver of an "auth/multi-factor-auth-required" failure. */
  getMultiFactorResolver(error: unknown): MfaResolver;
  signInWithCustomToken(token: string): Promise<AuthUser>;
  signOut(): Promise<void>;
}
