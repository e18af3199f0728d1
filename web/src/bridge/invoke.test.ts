import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError, isCommandError } from "./commandError";
import { invoke } from "./invoke";
import { resetSessionForTests } from "./session";

const answer = (status: number, body: unknown) => vi.fn(async () => new Response(JSON.stringify(body), { status }));

beforeEach(() => {
  resetSessionForTests();
  vi.stubGlobal("window", {
    location: { href: "http://127.0.0.1:4000/?label=recording_overlay#tok123" },
    sessionStorage: { setItem: () => undefined, getItem: () => null },
    history: { state: null, replaceState: () => undefined },
  });
});
afterEach(() => vi.unstubAllGlobals());

describe("invoke", () => {
  it("posts the command with the window's token and label, and answers the value", async () => {
    const fetchMock = answer(200, { ok: ["default"] });
    vi.stubGlobal("fetch", fetchMock);
    await expect(invoke("get_selected_microphone", { a: 1 })).resolves.toEqual(["default"]);
    expect(fetchMock).toHaveBeenCalledWith("/ipc", {
      method: "POST",
      headers: { Authorization: "Bearer tok123", "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "get_selected_microphone", args: { a: 1 }, label: "recording_overlay" }),
    });
  });

  it.each([
    ["a refusal", 200, { err: "Model not found: x" }, "Model not found: x", true],
    ["an empty refusal", 200, { err: "" }, "", true],
    ["a bridge that refuses the call", 401, {}, "set_active_model: the bridge answered 401", false],
  ])("%s rejects with an Error carrying its text", async (_n, status, body, message, refused) => {
    vi.stubGlobal("fetch", answer(status, body));
    const error = await invoke("set_active_model", { modelId: "x" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(message);
    expect(isCommandError(error)).toBe(refused);
    if (refused) expect((error as CommandError).command).toBe("set_active_model");
  });
});
