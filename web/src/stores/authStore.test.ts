import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
const cleared = vi.hoisted(() => ({ log: [] as string[] }));
vi.mock("./promptsStore", async (original) => ({
  ...(await original<typeof import("./promptsStore")>()),
  clearPrompts: () => cleared.log.push("templates"),
}));
vi.mock("./chartContextStore", () => ({
  useChartContextStore: { getState: () => ({ clear: () => cleared.log.push("chart context") }) },
}));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity, TOTP_FACTOR_ID, type MfaResolver } from "../identity/identity";
import { deferred, FakeAuth, FakeUser } from "../testing/fakeAuth";
import {
  CONNECT_FAILED_TEXT,
  INIT_FAILED_TEXT,
  NO_TOTP_CHALLENGE_TEXT,
  onUserScopeReset,
  resetAuthStoreForTests,
  runSerially,
  TOKEN_TIMEOUT_TEXT,
  useAuthStore,
  VERIFY_TIMEOUT_TEXT,
} from "./authStore";

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler>;
let fake: FakeAuth;
let resets: string[];
let stopResets: () => void;
const calls = () => invoke.mock.calls.map(([cmd, args]) => [cmd, args ?? {}]);
const commands = () => invoke.mock.calls.map(([cmd]) => cmd);
const state = () => useAuthStore.getState();
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeAuth();
  installIdentity({ auth: fake, db: new MemoryDocumentStore() });
  resetAuthStoreForTests();
  resets = cleared.log = [];
  stopResets = onUserScopeReset(() => resets.push("cancel"));
  handlers = { begin_logout: () => ({ userId: "u1", ticket: 7 }) };
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => handlers[cmd]?.(args) ?? null);
});

afterEach(() => {
  stopResets();
  vi.useRealTimers();
});

async function signedInAs(uid: string) {
  state().initialize();
  const user = new FakeUser(uid);
  fake.notify(user);
  await settle();
  expect(state().user?.uid).toBe(uid);
  invoke.mockClear();
  return user;
}

describe("runSerially", () => {
  it("runs tasks in order, one at a time, and a failure does not stop the next", async () => {
    const order: string[] = [];
    const first = deferred<void>();
    const a = runSerially(async () => {
      order.push("a start");
      await first.promise;
      order.push("a end");
      throw new Error("a failed");
    });
    const b = runSerially(async () => {
      order.push("b");
      return 2;
    });
    await settle();
    expect(order).toEqual(["a start"]);
    first.resolve();
    await expect(a).rejects.toThrow("a failed");
    await expect(b).resolves.toBe(2);
    expect(order).toEqual(["a start", "a end", "b"]);
  });
});

describe("the verification of an auth-state notification", () => {
  it("accepts the user only after the back end verified the token", async () => {
    state().initialize();
    const verified = deferred<null>();
    handlers.set_current_user = () => verified.promise;
    const user = new FakeUser("u1");
    fake.notify(user);
    await settle();
    expect(calls()).toEqual([["set_current_user", { userId: "u1", authToken: "token:u1:1" }]]);
    expect(state()).toMatchObject({ user: null, isLoading: true, isAuthenticated: false });
    verified.resolve(null);
    await settle();
    expect(state()).toMatchObject({ user, isLoading: false, isAuthenticated: true, initializationError: null });
    expect(resets.slice(0, 2)).toEqual(["cancel", "chart context"]);
  });

  it("a signed-out notification clears the back end and the templates", async () => {
    state().initialize();
    fake.notify(null);
    await settle();
    expect(commands()).toEqual(["clear_current_user"]);
    expect(resets).toContain("templates");
    expect(state()).toMatchObject({ user: null, isLoading: false, initializationError: null });
  });

  it("a token of an older generation that arrives late changes nothing", async () => {
    state().initialize();
    const first = new FakeUser("u1");
    const lateToken = deferred<string>();
    first.tokenAnswer = () => lateToken.promise;
    fake.notify(first);
    await settle();
    const second = new FakeUser("u2");
    fake.notify(second);
    lateToken.resolve("old-token");
    await settle();
    expect(calls()).toEqual([["set_current_user", { userId: "u2", authToken: "token:u2:1" }]]);
    expect(state().user?.uid).toBe("u2");
  });

  it("a verification that succeeds after a newer notification is undone", async () => {
    state().initialize();
    const accepted = deferred<null>();
    handlers.set_current_user = ({ userId }) => (userId === "u1" ? accepted.promise : null);
    fake.notify(new FakeUser("u1"));
    await settle();
    fake.notify(new FakeUser("u2"));
    accepted.resolve(null);
    await settle();
    expect(commands()).toEqual(["set_current_user", "clear_current_user", "set_current_user"]);
    expect(state().user?.uid).toBe("u2");
  });

  it.each([
    ["no token within 10 s", "token", TOKEN_TIMEOUT_TEXT],
    ["no verification within 12 s", "verify", VERIFY_TIMEOUT_TEXT],
    ["a token the back end refuses", "refuse", CONNECT_FAILED_TEXT],
  ])("%s fails with its text and cleans up", async (_name, how, text) => {
    state().initialize();
    const user = new FakeUser("u1");
    if (how === "token") user.tokenAnswer = () => new Promise(() => undefined);
    if (how === "verify") handlers.set_current_user = () => new Promise(() => undefined);
    if (how === "refuse") handlers.set_current_user = () => Promise.reject(new CommandError("set_current_user", "Authentication failed: token expired"));
    fake.notify(user);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(state()).toMatchObject({ user: null, isLoading: false, isAuthenticated: false, initializationError: text });
    expect(commands().at(-1)).toBe("clear_current_user");
    expect(resets).toContain("templates");
  });

  it("retryInitialization verifies the identity service's current user again", async () => {
    state().initialize();
    const user = new FakeUser("u1");
    handlers.set_current_user = () => Promise.reject(new CommandError("set_current_user", "Authentication failed: no certificates"));
    fake.notify(user);
    await settle();
    expect(state().initializationError).toBe(CONNECT_FAILED_TEXT);
    handlers.set_current_user = () => null;
    state().retryInitialization();
    expect(state()).toMatchObject({ isLoading: true, initializationError: null });
    await settle();
    expect(state()).toMatchObject({ user, isAuthenticated: true, isLoading: false });
  });

  it("retryInitialization installs the listeners again after they failed", async () => {
    fake.failInstall = true;
    state().initialize();
    expect(state()).toMatchObject({ initializationError: INIT_FAILED_TEXT, isLoading: false });
    fake.failInstall = false;
    state().retryInitialization();
    fake.notify(new FakeUser("u1"));
    await settle();
    expect(state().user?.uid).toBe("u1");
  });

  it("a failing identity listener shows its message and signs the back end out", async () => {
    await signedInAs("u1");
    fake.failListener(new Error("IndexedDB went away"));
    await settle();
    expect(state()).toMatchObject({ user: null, isLoading: false, initializationError: "IndexedDB went away" });
    expect(commands()).toEqual(["clear_current_user"]);
  });
});

describe("the token push", () => {
  it("sends renewals to the back end only while verified", async () => {
    state().initialize();
    handlers.set_current_user = () => new Promise(() => undefined);
    const user = new FakeUser("u1");
    fake.notify(user);
    await settle();
    fake.renewToken();
    await settle();
    expect(commands()).toEqual(["set_current_user"]);

    resetAuthStoreForTests();
    fake = new FakeAuth();
    installIdentity({ auth: fake, db: new MemoryDocumentStore() });
    handlers.set_current_user = () => null;
    await signedInAs("u1");
    fake.renewToken();
    await settle();
    expect(calls()).toEqual([["set_current_user", { userId: "u1", authToken: "token:u1:2" }]]);
  });
});

describe("signing in", () => {
  it("a required second factor opens the challenge with its hints", async () => {
    const resolveWithTotp = vi.fn(async () => undefined);
    const resolver: MfaResolver = {
      hints: [
        { factorId: "phone", uid: "p1", phoneNumber: "+1 ***-***-1234" },
        { factorId: TOTP_FACTOR_ID, uid: "t1" },
      ],
      resolveWithTotp,
    };
    fake.resolver = resolver;
    fake.passwordSignIn = async () => {
      throw Object.assign(new Error("mfa"), { code: "auth/multi-factor-auth-required" });
    };
    await state().signIn("a@b.test", "pw", true);
    expect(state().pendingMfa).toEqual({
      resolver,
      email: "a@b.test",
      rememberMe: true,
      totpHintUid: "t1",
      phoneHint: "+1 ***-***-1234",
    });
    await state().verifyTotpMfa(" 123 456 ");
    expect(resolveWithTotp).toHaveBeenCalledWith("t1", "123456");
    expect(state().pendingMfa).toBeNull();
    expect(fake.persistence).toEqual([true, true]);
  });

  it("other password failures reach the caller; a code without a challenge is refused", async () => {
    await expect(state().signIn("a@b.test", "wrong", false)).rejects.toThrow("auth/invalid-credential");
    await expect(state().verifyTotpMfa("123456")).rejects.toThrow(NO_TOTP_CHALLENGE_TEXT);
  });

  it.each([
    ["  dr@clinic.test ", "dr@clinic.test"],
    ["   ", null],
    [undefined, null],
  ])("the browser road sends the e-mail %j as %j and signs in with the custom token", async (email, sent) => {
    handlers.start_browser_signin = () => "custom-1";
    await state().signInWithBrowser(false, email);
    expect(calls()).toEqual([["start_browser_signin", { email: sent }]]);
    expect(fake.currentUser?.uid).toBe("custom-custom-1");
    expect(fake.persistence).toEqual([false]);
  });

  it.each([
    ["a back-end text", new CommandError("start_browser_signin", "Browser sign-in was cancelled."), "Browser sign-in was cancelled."],
    ["an error object", new Error("Firebase: Error (auth/invalid-custom-token)."), "Firebase: Error (auth/invalid-custom-token)."],
    ["nothing useful", { code: 1 }, "Browser sign-in failed"],
  ])("a browser failure with %s becomes an error with its message", async (_n, failure, message) => {
    handlers.start_browser_signin = () => Promise.reject(failure);
    await expect(state().signInWithBrowser(false, null)).rejects.toThrow(message);
  });
});

describe("signing out", () => {
  it("begins, signs out of the identity service and commits the ticket", async () => {
    await signedInAs("u1");
    await state().logout();
    await settle();
    expect(calls()).toEqual([["begin_logout", {}], ["commit_logout", { ticket: 7 }], ["clear_current_user", {}]]);
    expect(state()).toMatchObject({ user: null, isAuthenticated: false, isLoading: false });
  });

  it("a refused identity sign-out restores the same user on both sides", async () => {
    const user = await signedInAs("u1");
    fake.signOutAnswer = async () => {
      throw new Error("network");
    };
    await expect(state().logout()).rejects.toThrow("network");
    expect(calls()).toEqual([
      ["begin_logout", {}],
      ["resume_session_after_failed_logout", { userId: "u1", authToken: "token:u1:2" }],
    ]);
    expect(user.tokenRequests.at(-1)).toBe(true);
    expect(state()).toMatchObject({ user, isAuthenticated: true, isLoading: false });
  });

  it("without a back-end user to resume, a refused sign-out ends signed out", async () => {
    await signedInAs("u1");
    handlers.begin_logout = () => ({ userId: null, ticket: 3 });
    fake.signOutAnswer = async () => {
      throw new Error("network");
    };
    await expect(state().logout()).rejects.toThrow("network");
    expect(commands()).toEqual(["begin_logout"]);
    expect(state()).toMatchObject({ user: null, isAuthenticated: false, isLoading: false });
  });
});
