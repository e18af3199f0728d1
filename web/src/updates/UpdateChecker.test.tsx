// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mountPerTest } from "../testing/mount";

const invoke = vi.fn();
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
vi.mock("../events/socket", () => ({
  listen: async (name: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(name, h);
    return () => handlers.delete(name);
  },
  listenGuarded: (name: string, h: (e: { payload: unknown }) => void, stopped: () => boolean, keep: (f: () => void) => void) => {
    handlers.set(name, (e) => !stopped() && h(e));
    keep(() => handlers.delete(name));
  },
}));

import { CommandError } from "../bridge/commandError";
import { isUpdateButton, updateLabel, UpdateChecker, type UpdateCheckerState } from "./UpdateChecker";

const page = mountPerTest();
const text = () => page.text();
const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockReset();
  handlers.clear();
});
afterEach(() => {
  act(() => page.root.unmount());
  page.host.remove();
  vi.useRealTimers();
});

const base: UpdateCheckerState = { checking: false, available: false, installing: false, upToDate: false, progress: 0 };

describe("updateLabel", () => {
  it.each([
    [{ installing: true, progress: 7 }, "Downloading...   7%", false],
    [{ installing: true, progress: 42 }, "Downloading...  42%", false],
    [{ installing: true, progress: 100 }, "Installing...", false],
    [{ installing: true, progress: 0 }, "Preparing...", false],
    [{ checking: true, available: true }, "Checking...", false],
    [{ upToDate: true }, "Up to date", false],
    [{ available: true }, "Update available", true],
    [{}, "Check for updates", true],
  ])("%o reads %s", (s, label, button) => {
    const state = { ...base, ...s };
    expect(updateLabel(state)).toBe(label);
    expect(isUpdateButton(state)).toBe(button);
  });
});

describe("UpdateChecker", () => {
  it("shows Up to date for 3 s after a manual check only", async () => {
    invoke.mockResolvedValue(null);
    act(() => page.root.render(<UpdateChecker />));
    await flush();
    expect(text()).toBe("Check for updates"); // the silent check
    act(() => page.host.querySelector("button")!.click());
    await flush();
    expect(text()).toBe("Up to date");
    await act(async () => vi.advanceTimersByTimeAsync(2900));
    expect(text()).toBe("Up to date");
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(text()).toBe("Check for updates");
  });

  it("starts no second check while one runs", async () => {
    let answer: (v: unknown) => void = () => undefined;
    invoke.mockImplementation(() => new Promise((r) => (answer = r)));
    act(() => page.root.render(<UpdateChecker />));
    await flush();
    expect(text()).toBe("Checking...");
    act(() => handlers.get("check-for-updates")!({ payload: null }));
    await flush();
    expect(invoke).toHaveBeenCalledTimes(1);
    await act(async () => answer({ rid: 1 }));
    expect(text()).toBe("Update available");
  });

  // The install's download stays open until the test ends it; events are sent from outside.
  function scriptInstall(restart: () => unknown) {
    let finish: (ok: boolean) => void = () => undefined;
    let channel = "";
    invoke.mockImplementation((cmd: string, args: { onEvent?: number }) => {
      if (cmd === "plugin:updater|check") return Promise.resolve({ rid: 3 });
      if (cmd === "plugin:updater|download_and_install") {
        channel = `channel:${args.onEvent}`;
        return new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve(null) : reject(new CommandError("plugin:updater|download_and_install", "network down")))));
      }
      if (cmd === "restart_current_app") return Promise.resolve().then(restart);
      return Promise.resolve(null);
    });
    return {
      send: (payload: unknown) => act(() => handlers.get(channel)!({ payload })),
      finish: (ok: boolean) => act(async () => finish(ok)),
    };
  }

  it("installs without an announced length: Preparing, then Installing, then restarts", async () => {
    const install = scriptInstall(() => {
      throw new CommandError("restart_current_app", "Finish your recording and let the note save before restarting.");
    });
    act(() => page.root.render(<UpdateChecker />));
    await flush();
    expect(text()).toBe("Update available");
    act(() => page.host.querySelector("button")!.click());
    await flush();
    install.send({ event: "Started", data: {} });
    install.send({ event: "Progress", data: { chunkLength: 5000 } });
    expect(text()).toBe("Preparing...");
    install.send({ event: "Finished" });
    expect(text()).toBe("Installing...");
    await install.finish(true);
    await flush();
    expect(invoke).toHaveBeenCalledWith("restart_current_app", { resumeSetup: false });
    expect(text()).toBe("Update available"); // the refused restart is dropped
  });

  it("shows the bar while downloading with a known length", async () => {
    const install = scriptInstall(() => null);
    act(() => page.root.render(<UpdateChecker />));
    await flush();
    act(() => page.host.querySelector("button")!.click());
    await flush();
    install.send({ event: "Started", data: { contentLength: 200 } });
    install.send({ event: "Progress", data: { chunkLength: 50 } });
    expect(text()).toBe("Downloading...  25%");
    expect(page.host.querySelector("#update")!.getAttribute("aria-valuenow")).toBe("25");
    install.send({ event: "Progress", data: { chunkLength: 400 } });
    expect(text()).toBe("Installing...");
    await install.finish(false);
    await flush();
    expect(text()).toBe("Update available");
    expect(invoke).not.toHaveBeenCalledWith("restart_current_app", expect.anything());
  });
});
