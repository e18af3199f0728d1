// Back-end events over one WebSocket per page (GET /events with the window's label and token).
// A subscription is registered with the event plugin first; its id routes the socket's messages
// to the handler.
import { eventEmit, eventListen, eventUnlisten } from "../commands/plugins/event";
import { readSession, resetSessionForTests } from "../bridge/session";

export type UnlistenFn = () => void;
export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (event: EventMessage<T>) => void;

interface Listener {
  id: number;
  event: string;
  handler: EventHandler;
}

const listeners = new Map<number, Listener>();
let socket: WebSocket | null = null;
let reconnectDelay = 250;

function dispatch(raw: string) {
  let message: { event?: unknown; payload?: unknown };
  try {
    message = JSON.parse(raw);
  } catch {
    return;
  }
  if (typeof message.event !== "string") return;
  for (const l of [...listeners.values()]) {
    if (l.event !== message.event) continue;
    try {
      l.handler({ event: message.event, id: l.id, payload: message.payload });
    } catch (error) {
      // One failing handler must not keep the others from their event.
      queueMicrotask(() => {
        throw error;
      });
    }
  }
}

function openSocket(): Promise<void> {
  if (socket && socket.readyState === WebSocket.OPEN) return Promise.resolve();
  const { token, label } = readSession();
  const scheme = window.location.protocol === "https:" ? "wss" : "ws";
  const url = `${scheme}://${window.location.host}/events?label=${encodeURIComponent(label)}&token=${encodeURIComponent(token)}`;
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    socket = ws;
    ws.onopen = () => {
      reconnectDelay = 250;
      resolve();
    };
    ws.onmessage = (e) => dispatch(typeof e.data === "string" ? e.data : "");
    ws.onerror = () => reject(new Error("The event socket could not be opened"));
    ws.onclose = () => {
      if (socket === ws) socket = null;
      // Events are lost while the socket is down; reconnect while anyone still listens.
      if (listeners.size > 0) {
        const delay = reconnectDelay;
        reconnectDelay = Math.min(reconnectDelay * 2, 5000);
        setTimeout(() => void openSocket().catch(() => undefined), delay);
      }
    };
  });
}

let opening: Promise<void> | null = null;
function ensureSocket(): Promise<void> {
  if (socket && socket.readyState === WebSocket.OPEN) return Promise.resolve();
  if (!opening) opening = openSocket().finally(() => (opening = null));
  return opening;
}

export interface ListenOptions {
  /** A window label: only events sent to that label. Omitted: events sent to any target. */
  target?: string;
}

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const target = options.target ?? null;
  const id = await eventListen({ event, target });
  await ensureSocket();
  listeners.set(id, { id, event, handler: handler as EventHandler });
  let done = false;
  return () => {
    if (done) return;
    done = true;
    listeners.delete(id);
    void eventUnlisten({ event, eventId: id }).catch(() => undefined);
  };
}

/** Sends an event to every window. */
export async function emit(event: string, payload: unknown = null): Promise<void> {
  await eventEmit({ event, payload });
}

/**
 * The one listening pattern of the pages: the handler stays quiet once `isStopped` is true, and an
 * unlisten that arrives after that is called at once. A failed subscription is ignored.
 */
export function listenGuarded<T>(
  event: string,
  handler: EventHandler<T>,
  isStopped: () => boolean,
  onUnlisten: (fn: UnlistenFn) => void,
  options?: ListenOptions,
): void {
  listen<T>(
    event,
    (e) => {
      if (isStopped()) return;
      handler(e);
    },
    options,
  ).then(
    (unlisten) => {
      if (isStopped()) unlisten();
      else onUnlisten(unlisten);
    },
    () => undefined,
  );
}

/** For tests: forget the session and the listeners. */
export function resetIpcForTests() {
  resetSessionForTests();
  listeners.clear();
  socket?.close();
  socket = null;
}
