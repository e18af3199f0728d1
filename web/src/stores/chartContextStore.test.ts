import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { useChartContextStore, type PulledChartContext } from "./chartContextStore";

const pulled = (over: Partial<PulledChartContext> = {}): PulledChartContext => ({
  content: "BP 120/80",
  appName: "Chart App",
  windowTitle: "Visit",
  capturedAt: 1,
  ownerUid: "u1",
  ...over,
});
const store = () => useChartContextStore.getState();

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  useChartContextStore.setState({ attached: null, pulling: false, error: null });
});

describe("ChartContextStore", () => {
  it("counts a context only for its owner and only with text", () => {
    store().setError("old failure");
    store().setAttached(pulled());
    expect(store().error).toBeNull();
    expect(store().chartContextFor("u1")?.content).toBe("BP 120/80");
    expect(store().chartContextFor("u2")).toBeNull();
    store().setAttached(pulled({ content: "  \n " }));
    expect(store().chartContextFor("u1")).toBeNull();
  });

  it("clear resets the three fields and tells the overlay, even when that fails", async () => {
    invoke.mockRejectedValue(new Error("no overlay"));
    store().setAttached(pulled());
    store().setPulling(true);
    store().clear();
    expect([store().attached, store().pulling, store().error]).toEqual([null, false, null]);
    expect(invoke).toHaveBeenCalledWith("notify_emr_context_status", {
      attached: false,
      label: null,
      pulling: false,
      error: null,
    });
    await Promise.resolve();
  });
});
