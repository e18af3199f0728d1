// One HTTPS request to the web back end for the pages (src/commands/web_request.cpp): only https
// to the configuration's backend_origin host, only GET, PUT, POST, PATCH and DELETE, and only the
// headers accept, content-type, x-timezone and authorization (others are dropped).
import { caller, type ArgsOf, type Command } from "./call";

export interface WebRequestCommands {
  /** Answers [status, body text] for every status; no redirects are followed. */
  native_http_request: Command<
    { method: string; url: string; headers?: Record<string, string> | null; body?: string | null },
    [status: number, body: string]
  >;
}

const call = caller<WebRequestCommands>();

export const nativeHttpRequest = (args: ArgsOf<WebRequestCommands, "native_http_request">) =>
  call("native_http_request", args);
