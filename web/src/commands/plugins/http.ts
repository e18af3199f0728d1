// Requests through the host's HTTP facility (the "http" plugin, src/shell/http_plugin.cpp): fetch
// records a request, fetch_send makes it, fetch_read_body reads the answer's body once. The pages'
// capability limits the URL to the web back end (lib/nativeHttp.ts wraps these).
import { caller, type Command } from "../call";

export interface HttpClientConfig {
  url: string;
  /** Default "GET". */
  method?: string;
  headers?: [name: string, value: string][];
  /** A text or a list of bytes; null: no body. */
  data?: string | number[] | null;
  /** Milliseconds the connection may take to open, at most 60 000. */
  connectTimeout?: number;
}

export interface HttpResponseHead {
  status: number;
  statusText: string;
  url: string;
  headers: [name: string, value: string][];
  /** The id of the answer's body for fetch_read_body. */
  rid: number;
}

export interface HttpPluginCommands {
  /** Answers the request's id. */
  "plugin:http|fetch": Command<{ clientConfig: HttpClientConfig }, number>;
  "plugin:http|fetch_send": Command<{ rid: number }, HttpResponseHead>;
  /** The body's bytes; the response is released. */
  "plugin:http|fetch_read_body": Command<{ rid: number }, number[]>;
  "plugin:http|fetch_cancel": Command<{ rid: number }, null>;
}

const call = caller<HttpPluginCommands>();

export const httpFetch = (clientConfig: HttpClientConfig) => call("plugin:http|fetch", { clientConfig });
export const httpFetchSend = (rid: number) => call("plugin:http|fetch_send", { rid });
export const httpFetchReadBody = (rid: number) => call("plugin:http|fetch_read_body", { rid });
export const httpFetchCancel = (rid: number) => call("plugin:http|fetch_cancel", { rid });
