import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { resetToastsForTests, toast, useToastStore } from "./toastStore";

beforeEach(() => {
  vi.useFakeTimers();
  resetToastsForTests();
});
afterEach(() => vi.useRealTimers());

const shown = () => useToastStore.getState().toasts.map((t) => `${t.kind}:${t.title}`);

it("replaces a toast of the same id in its place and times it anew; loading stays until replaced", () => {
  toast.success("First");
  toast.loading("Downloading…", { id: "model" });
  expect(shown()).toEqual(["success:First", "loading:Downloading…"]);
  vi.advanceTimersByTime(60_000);
  expect(shown()).toEqual(["loading:Downloading…"]);
  toast.error("Download failed", { id: "model", duration: 1000 });
  toast.success("Other");
  expect(shown()).toEqual(["error:Download failed", "success:Other"]);
  vi.advanceTimersByTime(1000);
  expect(shown()).toEqual(["success:Other"]);
});
