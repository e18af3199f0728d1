// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { emitFake, fakeEventsModule, listenerCount } from "../testing/fakeEvents";
vi.mock("../events/socket", () => fakeEventsModule);
const invoke = vi.fn();
vi.mock("../bridge/invoke", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

import { snapshotOf } from "../testing/companion";
import { mountPerTest } from "../testing/mount";
import { resetCompanionStoreForTests, useCompanionStore, useCompanionSync } from "./companionStore";

const page = mountPerTest();
const reads = () => invoke.mock.calls.filter(([c]) => c === "get_companion_snapshot").length;
const at = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

function Synced() {
  useCompanionSync();
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetCompanionStoreForTests();
  invoke.mockReset();
});
afterEach(() => vi.useRealTimers());

it("keeps one read in flight, and a read that timed out frees the poll", async () => {
  invoke.mockImplementation(() => new Promise(() => undefined));
  act(() => page.root.render(<Synced />));
  expect(reads()).toBe(1);
  await at(4999);
  expect(reads()).toBe(1);
  await at(1001);
  expect(reads()).toBe(2);
});

it("applies reads and events while mounted, and nothing after", async () => {
  let answer = snapshotOf({ revision: 1, phase: "idle" });
  invoke.mockImplementation(async () => answer);
  act(() => page.root.render(<Synced />));
  await at(0);
  expect(useCompanionStore.getState().snapshot?.revision).toBe(1);
  act(() => emitFake("companion-changed", snapshotOf({ revision: 4, phase: "recording" })));
  expect(useCompanionStore.getState().snapshot?.phase).toBe("recording");
  answer = snapshotOf({ revision: 5, phase: "paused" });
  await at(1000);
  expect(useCompanionStore.getState().snapshot?.phase).toBe("paused");

  act(() => page.root.render(<></>));
  expect(listenerCount("companion-changed") + listenerCount("companion-transcript")).toBe(0);
  answer = snapshotOf({ revision: 9, phase: "idle" });
  const before = reads();
  await at(3000);
  expect(reads()).toBe(before);
  expect(useCompanionStore.getState().snapshot?.revision).toBe(5);
});
