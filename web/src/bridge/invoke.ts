// Commands over the loopback bridge: POST /ipc with the window's token and label. Only the typed
// command layer (src/commands/call.ts) calls this; pages and stores import its functions.
import { CommandError } from "./commandError";
import { readSession } from "./session";

/**
 * Calls a back-end command. A refusal ({"err": text}) rejects with a CommandError whose message is
 * the text; a bridge that does not answer 200 rejects with a plain Error.
 */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const { token, label } = readSession();
  const response = await fetch("/ipc", {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd: command, args, label }),
  });
  if (response.status !== 200) throw new Error(`${command}: the bridge answered ${response.status}`);
  const answer = (await response.json()) as { ok?: T; err?: string };
  if (answer.err !== undefined) throw new CommandError(command, answer.err);
  return answer.ok as T;
}

/**
 * Sends a command that must outlive the page (a reload or close): the request is kept alive by
 * the web view after the page is gone, and its answer is never read.
 */
export function invokeKeepalive(command: string, args: Record<string, unknown> = {}): void {
  const { token, label } = readSession();
  try {
    void fetch("/ipc", {
      method: "POST",
      keepalive: true,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: command, args, label }),
    }).catch(() => undefined);
  } catch {
    // A page already torn down cannot send; there is nobody left to tell.
  }
}
