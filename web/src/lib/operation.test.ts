import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { MemoryDocumentStore } from "../identity/documentStore";
import { installIdentity, type AuthClient, type AuthUser } from "../identity/identity";
import {
  assertOperationCurrent,
  isOperationContext,
  OperationCancelledError,
  parseOperationEvent,
  toOperationContext,
  withPrivacyMode,
} from "./operation";

const ctx = { userId: "u1", userGeneration: 2, recordingGeneration: 5, operationId: "op-1" };

function fakeAuth(uid: string | null): AuthClient & { user: AuthUser | null } {
  const a = {
    user: uid ? { uid, getIdToken: async () => "token" } : null,
    get currentUser() {
      return a.user;
    },
    onAuthStateChanged: () => () => undefined,
    onIdTokenChanged: () => () => undefined,
    signInWithEmailAndPassword: async () => undefined,
    getMultiFactorResolver: () => {
      throw new Error("no challenge");
    },
    setPersistence: async () => undefined,
    signInWithCustomToken: async () => a.user!,
    signOut: async () => void (a.user = null),
  };
  return a;
}

describe("operation contexts", () => {
  it.each([
    [ctx, true],
    [{ ...ctx, operationId: "" }, false],
    [{ ...ctx, userId: "" }, false],
    [{ ...ctx, userGeneration: 2 ** 53 }, false],
    [{ ...ctx, recordingGeneration: 1.5 }, false],
    ["op-1", false],
    [null, false],
  ])("isOperationContext(%j) is %s", (value, valid) => {
    expect(isOperationContext(value)).toBe(valid);
  });

  it("parses payloads", () => {
    expect(parseOperationEvent({ context: ctx, data: { t: 1 }, other: 2 })).toEqual({ context: ctx, data: { t: 1 } });
    expect(parseOperationEvent({ operationContext: ctx, payload: "p" })).toEqual({ context: ctx, data: "p" });
    expect(parseOperationEvent({ context: ctx, id: 7, transcript: "hi" })).toEqual({ context: ctx, data: { id: 7, transcript: "hi" } });
    expect(parseOperationEvent({ context: { ...ctx, operationId: "" }, data: 1 })).toBeNull();
    expect(parseOperationEvent("text")).toBeNull();
  });

  it("sends back exactly the four fields", () => {
    const scope = { ...withPrivacyMode(ctx, true), workspace: true };
    expect(scope.privacyModeEnabled).toBe(true);
    expect(toOperationContext(scope)).toEqual(ctx);
  });
});

describe("assertOperationCurrent", () => {
  beforeEach(() => invoke.mockReset());

  it("throws without calling the back end after sign-out", async () => {
    installIdentity({ auth: fakeAuth(null), db: new MemoryDocumentStore() });
    await expect(assertOperationCurrent(ctx)).rejects.toBeInstanceOf(OperationCancelledError);
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([
    ["current", true, false, false, null],
    ["not validated", false, false, false, OperationCancelledError],
    ["privacy changed", true, true, false, OperationCancelledError],
    ["call failed", "fail", false, false, OperationCancelledError],
  ])("%s", async (_name, valid, privacy, ctxPrivacy, error) => {
    installIdentity({ auth: fakeAuth("u1"), db: new MemoryDocumentStore() });
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "validate_operation_context") {
        if (valid === "fail") throw new CommandError("validate_operation_context", "boom");
        return valid;
      }
      return { privacy_mode_enabled: privacy };
    });
    const run = assertOperationCurrent(withPrivacyMode(ctx, ctxPrivacy));
    if (error) await expect(run).rejects.toBeInstanceOf(error);
    else await expect(run).resolves.toBeUndefined();
    expect(invoke).toHaveBeenCalledWith("validate_operation_context", { context: ctx });
    expect(invoke).toHaveBeenCalledWith("get_settings", {});
  });
});
