// An identity client for page tests: the test decides when notifications arrive and how each
// sign-in call and token request ends.
import type { AuthClient, AuthUser, MfaResolver } from "../identity/identity";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeUser implements AuthUser {
  /** Answers each getIdToken; the default answers `token:<uid>:<n>`. */
  tokenAnswer: (force: boolean) => Promise<string>;
  tokenRequests: boolean[] = [];
  constructor(
    public uid: string,
    public email: string | null = `${uid}@example.test`,
    public displayName: string | null = null,
  ) {
    this.tokenAnswer = async () => `token:${uid}:${this.tokenRequests.length}`;
  }
  getIdToken(forceRefresh = false): Promise<string> {
    this.tokenRequests.push(forceRefresh);
    return this.tokenAnswer(forceRefresh);
  }
}

export class FakeAuth implements AuthClient {
  currentUser: AuthUser | null = null;
  persistence: boolean[] = [];
  stateListeners: Array<(u: AuthUser | null) => void> = [];
  errorListeners: Array<(e: Error) => void> = [];
  tokenListeners: Array<(u: AuthUser | null) => void> = [];
  failInstall = false;
  passwordSignIn: (email: string, password: string) => Promise<AuthUser> = async () => {
    throw Object.assign(new Error("Firebase: Error (auth/invalid-credential)."), { code: "auth/invalid-credential" });
  };
  customTokenSignIn: (token: string) => Promise<AuthUser> = async (token) => new FakeUser(`custom-${token}`);
  signOutAnswer: () => Promise<void> = async () => undefined;
  resolver: MfaResolver | null = null;

  onAuthStateChanged(cb: (u: AuthUser | null) => void, onError?: (e: Error) => void) {
    if (this.failInstall) throw new Error("persistence unavailable");
    this.stateListeners.push(cb);
    if (onError) this.errorListeners.push(onError);
    return () => undefined;
  }
  onIdTokenChanged(cb: (u: AuthUser | null) => void) {
    this.tokenListeners.push(cb);
    return () => undefined;
  }
  /** The identity service reports its current user. */
  notify(user: AuthUser | null) {
    this.currentUser = user;
    for (const l of this.stateListeners) l(user);
  }
  renewToken() {
    for (const l of this.tokenListeners) l(this.currentUser);
  }
  failListener(error: Error) {
    for (const l of this.errorListeners) l(error);
  }
  async setPersistence(remember: boolean) {
    this.persistence.push(remember);
  }
  async signInWithEmailAndPassword(email: string, password: string) {
    const user = await this.passwordSignIn(email, password);
    this.notify(user);
  }
  getMultiFactorResolver(): MfaResolver {
    if (!this.resolver) throw new Error("no challenge");
    return this.resolver;
  }
  async signInWithCustomToken(token: string) {
    const user = await this.customTokenSignIn(token);
    this.notify(user);
    return user;
  }
  async signOut() {
    await this.signOutAnswer();
    this.notify(null);
  }
}
