// @vitest-environment happy-dom
import { beforeEach, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { CommandError } from "../bridge/commandError";
import { restartApp, RESUME_PERMISSIONS_KEY } from "./restartApp";

beforeEach(() => {
  invoke.mockReset();
  localStorage.clear();
});

it("with resume, the key is stored before the restart is asked for and removed when it is refused", async () => {
  invoke.mockImplementation(async () => {
    expect(localStorage.getItem(RESUME_PERMISSIONS_KEY)).toBe("true");
    throw new CommandError("restart_current_app", "Restart the development app from your terminal.");
  });
  await expect(restartApp(true)).rejects.toThrow("Restart the development app from your terminal.");
  expect(invoke).toHaveBeenCalledWith("restart_current_app", { resumeSetup: true });
  expect(localStorage.getItem(RESUME_PERMISSIONS_KEY)).toBeNull();
});

it("without resume, a key that was there stays", async () => {
  localStorage.setItem(RESUME_PERMISSIONS_KEY, "true");
  invoke.mockRejectedValue(new CommandError("restart_current_app", "Couldn’t schedule restart: no shell"));
  await expect(restartApp(false)).rejects.toThrow("Couldn’t schedule restart");
  expect(invoke).toHaveBeenCalledWith("restart_current_app", { resumeSetup: false });
  expect(localStorage.getItem(RESUME_PERMISSIONS_KEY)).toBe("true");
});
