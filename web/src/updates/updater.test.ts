import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const listen = vi.fn();
const nativeFetch = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../events/socket", () => ({ listen: (...a: unknown[]) => listen(...a) }));
vi.mock("../lib/nativeHttp", () => ({
  nativeFetch: (...a: unknown[]) => nativeFetch(...a),
  getBackendOrigin: async () => "https://app.example",
}));

import { CommandError } from "../bridge/commandError";
import { fetchVersionRequirement, installRequiredUpdate, progressCounter, type DownloadEvent } from "./updater";

const reply = (status: number, body: unknown) => ({
  status,
  ok: status >= 200 && status <= 299,
  json: async () => (typeof body === "string" ? JSON.parse(body) : body),
});

beforeEach(() => {
  invoke.mockReset();
  listen.mockReset();
  nativeFetch.mockReset();
});
afterEach(() => vi.useRealTimers());

describe("progressCounter", () => {
  it("counts received bytes against the announced length, held to 100", () => {
    const seen: number[] = [];
    const count = progressCounter((p) => seen.push(p));
    const events: DownloadEvent[] = [
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 333 } },
      { event: "Progress", data: { chunkLength: 667 } },
      { event: "Progress", data: { chunkLength: 500 } },
      { event: "Finished" },
    ];
    events.forEach(count);
    expect(seen).toEqual([0, 33, 100, 100]);
  });

  it("reports nothing past 0 without an announced length", () => {
    const seen: number[] = [];
    const count = progressCounter((p) => seen.push(p));
    [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }].forEach(
      (e) => count(e as DownloadEvent),
    );
    expect(seen).toEqual([0]);
  });
});

describe("fetchVersionRequirement", () => {
  it.each([
    ["0.6.1", null],
    ["0.6.1.0", null],
    ["0.6.0", null],
    ["0.6.2", "0.6.2"],
    ["0.6.10", "0.6.10"],
  ])("minVersion %s", async (minVersion, expected) => {
    nativeFetch.mockResolvedValue(reply(200, { minVersion }));
    const found = await fetchVersionRequirement("0.6.1");
    expect(found?.minVersion ?? null).toBe(expected);
    if (expected)
      expect(found).toEqual({
        minVersion: expected,
        forceUpdate: true,
        criticalUpdate: true,
        message: `Please update to version ${expected} to continue using Corvale.`,
      });
    expect(nativeFetch).toHaveBeenCalledWith("https://app.example/api/version-requirements", {
      method: "GET",
      connectTimeout: 8000,
    });
  });

  it("answers null for every failure", async () => {
    for (const answer of [reply(404, {}), reply(500, {}), reply(200, {}), reply(200, "not json")]) {
      nativeFetch.mockResolvedValueOnce(answer);
      await expect(fetchVersionRequirement("0.6.1")).resolves.toBeNull();
    }
    nativeFetch.mockRejectedValueOnce(new CommandError("plugin:http|fetch_send", "connection refused"));
    await expect(fetchVersionRequirement("0.6.1")).resolves.toBeNull();
  });

  it("gives up on an answer slower than 10 s", async () => {
    vi.useFakeTimers();
    nativeFetch.mockReturnValue(new Promise(() => undefined));
    const pending = fetchVersionRequirement("0.6.1");
    await vi.advanceTimersByTimeAsync(10_001);
    await expect(pending).resolves.toBeNull();
  });
});

describe("installRequiredUpdate", () => {
  it("fails when no update is published", async () => {
    invoke.mockResolvedValue(null);
    await expect(installRequiredUpdate({} as never, () => undefined)).rejects.toThrow(
      "No update available despite force update requirement",
    );
  });

  it("installs over a channel, then restarts", async () => {
    let handler: ((e: { payload: DownloadEvent }) => void) | null = null;
    const unlisten = vi.fn();
    listen.mockImplementation(async (_name: string, h: typeof handler) => {
      handler = h;
      return unlisten;
    });
    invoke.mockImplementation(async (cmd: string, args: { onEvent?: number }) => {
      if (cmd === "plugin:updater|check") return { rid: 4 };
      if (cmd === "plugin:updater|download_and_install") {
        expect(listen.mock.calls[0][0]).toBe(`channel:${args.onEvent}`);
        handler!({ payload: { event: "Started", data: { contentLength: 10 } } });
        handler!({ payload: { event: "Progress", data: { chunkLength: 10 } } });
        handler!({ payload: { event: "Finished" } });
        return null;
      }
      return null;
    });
    const seen: number[] = [];
    await installRequiredUpdate({} as never, (p) => seen.push(p));
    expect(seen).toEqual([0, 100]);
    expect(unlisten).toHaveBeenCalled();
    expect(invoke).toHaveBeenLastCalledWith("restart_current_app", { resumeSetup: false });
  });

  // The answer comes over the request's own connection and the events over the event socket: the
  // answer may arrive first, and the last events must still be heard.
  it("still hears the events that arrive after the install answered", async () => {
    let handler: ((e: { payload: DownloadEvent }) => void) | null = null;
    const unlisten = vi.fn();
    listen.mockImplementation(async (_name: string, h: typeof handler) => {
      handler = h;
      return unlisten;
    });
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "plugin:updater|check") return { rid: 4 };
      if (cmd === "plugin:updater|download_and_install") {
        handler!({ payload: { event: "Started", data: { contentLength: 10 } } });
        setTimeout(() => {
          if (unlisten.mock.calls.length > 0) return;  // as the event bridge drops it once unlistened
          handler!({ payload: { event: "Progress", data: { chunkLength: 10 } } });
          handler!({ payload: { event: "Finished" } });
        }, 20);
        return null;
      }
      return null;
    });
    const seen: number[] = [];
    await installRequiredUpdate({} as never, (p) => seen.push(p));
    expect(seen).toEqual([0, 100]);
    expect(unlisten).toHaveBeenCalled();
  });
});
