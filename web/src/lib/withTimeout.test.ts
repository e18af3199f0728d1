import { describe, expect, it, vi } from "vitest";
import { withTimeout } from "./withTimeout";

describe("withTimeout", () => {
  it("rejects at the limit and ignores the late result", async () => {
    vi.useFakeTimers();
    let resolveLate!: (v: string) => void;
    const slow = new Promise<string>((r) => (resolveLate = r));
    const guarded = withTimeout(slow, 100, "Recording status timed out");
    const seen = guarded.then(
      (v) => `resolved ${v}`,
      (e: Error) => e.message,
    );
    vi.advanceTimersByTime(100);
    resolveLate("late");
    expect(await seen).toBe("Recording status timed out");
    vi.useRealTimers();
  });

  it("settles as the promise does within the limit", async () => {
    await expect(withTimeout(Promise.resolve(3), 1000, "x")).resolves.toBe(3);
    await expect(withTimeout(Promise.reject("no"), 1000, "x")).rejects.toBe("no");
  });
});
