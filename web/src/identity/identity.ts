// The identity service's client instances, one per page: `auth` (sign-in and identity tokens)
// and `db` (the document database). The page reads its configuration from the host's
// /app-config.json; a test configuration can point the sign-in client at a loopback emulator
// (identity.auth_emulator_origin) and select the `rest` document adapter
// (identity.document_store_origin). Vitest installs in-memory fakes with installIdentity.
import { readPageConfig } from "../bridge/pageConfig";
import type { AuthClient, PageConfig } from "./client";
import type { DocumentStore } from "./documentStore";

export {
  TOTP_FACTOR_ID,
  type AuthClient,
  type AuthUser,
  type IdentityWebConfig,
  type MfaHint,
  type MfaResolver,
  type PageConfig,
} from "./client";

let authImpl: AuthClient | null = null;
let dbImpl: DocumentStore | null = null;
let pageConfig: PageConfig | null = null;

function missing(name: string): never {
  throw new Error(`The identity client ${name} is not ready`);
}

/** The sign-in client of this page. */
export const auth: AuthClient = {
  get currentUser() {
    return authImpl ? authImpl.currentUser : null;
  },
  onAuthStateChanged: (cb, onError) => (authImpl ?? missing("auth")).onAuthStateChanged(cb, onError),
  onIdTokenChanged: (cb) => (authImpl ?? missing("auth")).onIdTokenChanged(cb),
  setPersistence: (remember) => (authImpl ?? missing("auth")).setPersistence(remember),
  signInWithEmailAndPassword: (email, password) =>
    (authImpl ?? missing("auth")).signInWithEmailAndPassword(email, password),
  getMultiFactorResolver: (error) => (authImpl ?? missing("auth")).getMultiFactorResolver(error),
  signInWithCustomToken: (token) => (authImpl ?? missing("auth")).signInWithCustomToken(token),
  signOut: () => (authImpl ?? missing("auth")).signOut(),
};

/** The document database of this page. */
export const db: DocumentStore = {
  get: (p) => (dbImpl ?? missing("db")).get(p),
  set: (p, d, o) => (dbImpl ?? missing("db")).set(p, d, o),
  update: (p, f) => (dbImpl ?? missing("db")).update(p, f),
  delete: (p) => (dbImpl ?? missing("db")).delete(p),
  onSnapshot: (p, n, e) => (dbImpl ?? missing("db")).onSnapshot(p, n, e),
  onQuery: (q, n, e) => (dbImpl ?? missing("db")).onQuery(q, n, e),
  runTransaction: (update) => (dbImpl ?? missing("db")).runTransaction(update),
};

export function installIdentity(parts: { auth: AuthClient; db: DocumentStore; config?: PageConfig }) {
  authImpl = parts.auth;
  dbImpl = parts.db;
  pageConfig = parts.config ?? pageConfig;
}

export function appConfig(): PageConfig | null {
  return pageConfig;
}

export function setAuthPersistence(remember: boolean): Promise<void> {
  return auth.setPersistence(remember);
}

function isLoopbackOrigin(origin: string | undefined): origin is string {
  if (!origin) return false;
  try {
    const u = new URL(origin);
    return (u.protocol === "http:" || u.protocol === "https:") && ["127.0.0.1", "[::1]", "localhost"].includes(u.hostname);
  } catch {
    return false;
  }
}

/** Reads the page configuration and creates `auth` and `db`; called once by each page before it renders. */
export async function initIdentity(): Promise<PageConfig> {
  const config = await readPageConfig<PageConfig>();
  // Known before the identity client exists: the platform name must not depend on it.
  pageConfig = config;
  const { createFirebaseClients } = await import("./firebaseClients");
  const clients = await createFirebaseClients(config, {
    authEmulator: isLoopbackOrigin(config.identity.auth_emulator_origin) ? config.identity.auth_emulator_origin : undefined,
  });
  let store: DocumentStore = clients.db;
  const docOrigin = config.identity.document_store_origin;
  if (isLoopbackOrigin(docOrigin)) {
    const { RestDocumentStore } = await import("./documentStore");
    store = new RestDocumentStore(docOrigin, async () => (clients.auth.currentUser ? clients.auth.currentUser.getIdToken() : null));
  }
  installIdentity({ auth: clients.auth, db: store, config });
  return config;
}
