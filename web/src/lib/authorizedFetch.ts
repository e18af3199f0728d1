// The main window's client of the product's web back end: fetch-shaped, but every request goes
// through the host's native_http_request (the host allows the one back-end host, a few headers and
// a 60 s limit) with a freshly issued identity token of the signed-in user.
import { nativeHttpRequest } from "../commands/webRequest";
import { auth } from "../identity/identity";
import { getBackendOrigin } from "./nativeHttp";

export interface AuthorizedRequestInit {
  method?: string;
  headers?: HeadersInit;
  body?: unknown;
  /** Accepted for fetch's shape; a request handed to the host cannot be aborted. */
  signal?: AbortSignal;
}

/** The back end's address for a path such as "/api/smart-pull". */
export async function apiUrl(path: string): Promise<string> {
  return `${await getBackendOrigin()}${path}`;
}

/** The system's IANA time-zone name, or undefined when the web view cannot tell. */
export function currentTimeZone(): string | undefined {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone || undefined;
  } catch {
    return undefined;
  }
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

/** A response readable as text, JSON or a stream; non-2xx answers are not failures here. */
export async function authorizedFetch(url: string, options: AuthorizedRequestInit = {}): Promise<Response> {
  const user = auth.currentUser;
  if (!user) throw new Error("Not authenticated");
  const token = await user.getIdToken(true);
  const method = (options.method ?? "GET").toUpperCase();
  const headers = new Headers(options.headers);
  if (method !== "GET" && !headers.has("content-type")) headers.set("Content-Type", "application/json");
  headers.set("Authorization", `Bearer ${token}`);
  const zone = currentTimeZone();
  if (zone && !headers.has("x-timezone")) headers.set("x-timezone", zone);
  const headerMap: Record<string, string> = {};
  headers.forEach((value, name) => (headerMap[name] = value));

  const args: { method: string; url: string; headers: Record<string, string>; body?: string } = {
    method,
    url,
    headers: headerMap,
  };
  if (options.body !== undefined) {
    args.body = typeof options.body === "string" ? options.body : JSON.stringify(options.body);
  }
  const [status, text] = await nativeHttpRequest(args);
  return new Response(NULL_BODY_STATUSES.has(status) ? null : text, { status });
}
