// Requests to the product's web back end through the host's HTTP facility (commands/plugins/http),
// which the capability's scope limits to that one host.
import { httpFetch, httpFetchReadBody, httpFetchSend } from "../commands/plugins/http";
import { readPageConfig } from "../bridge/pageConfig";

export interface NativeResponse {
  status: number;
  ok: boolean;
  /** Reads the body once; the host then releases the response. */
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
}

export interface NativeRequestInit {
  method?: string;
  headers?: [string, string][];
  body?: string;
  /** Milliseconds the connection may take to open. */
  connectTimeout?: number;
}

export async function nativeFetch(url: string, init: NativeRequestInit = {}): Promise<NativeResponse> {
  const rid = await httpFetch({
    method: init.method ?? "GET",
    url,
    headers: init.headers ?? [],
    data: init.body ?? null,
    connectTimeout: init.connectTimeout,
  });
  const head = await httpFetchSend(rid);
  const text = async () => {
    const bytes = await httpFetchReadBody(head.rid);
    return new TextDecoder().decode(new Uint8Array(bytes));
  };
  return {
    status: head.status,
    ok: head.status >= 200 && head.status <= 299,
    text,
    json: async <T,>() => JSON.parse(await text()) as T,
  };
}

let backendOrigin: Promise<string> | null = null;

/** The web back end's origin, from the page configuration the host serves. */
export function getBackendOrigin(): Promise<string> {
  if (!backendOrigin) {
    backendOrigin = readPageConfig<{ backend_origin: string }>().then((c) => c.backend_origin);
    backendOrigin.catch(() => (backendOrigin = null));
  }
  return backendOrigin;
}

/** For tests: forget the cached origin. */
export function resetBackendOriginForTests(): void {
  backendOrigin = null;
}
