// The page tests' stand-in for the event socket: `vi.mock("../events/socket", () => fakeEventsModule)`
// and `emitFake(name, payload)` delivers to the handlers listening now.
type Handler = (e: { event: string; id: number; payload: unknown }) => void;

const handlers = new Map<number, { event: string; target?: string; handler: Handler; stopped: () => boolean }>();
let nextId = 1;

export const fakeEventsModule = {
  listenGuarded(
    event: string,
    handler: Handler,
    isStopped: () => boolean,
    onUnlisten: (fn: () => void) => void,
    options?: { target?: string },
  ) {
    const id = nextId++;
    handlers.set(id, { event, target: options?.target, handler, stopped: isStopped });
    onUnlisten(() => handlers.delete(id));
  },
  async listen() {
    return () => undefined;
  },
};

export function emitFake(event: string, payload: unknown, target?: string): void {
  for (const [id, h] of [...handlers]) {
    if (h.event !== event || h.stopped()) continue;
    if (h.target && target && h.target !== target) continue;
    h.handler({ event, id, payload });
  }
}

/** How many handlers listen to `event` now. */
export function listenerCount(event: string): number {
  return [...handlers.values()].filter((h) => h.event === event).length;
}
