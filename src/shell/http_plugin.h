#pragma once
// The pages' HTTP facility ("plugin:http|..."), for the one host the capability's scope allows:
//   fetch {clientConfig: {method, url, headers: [[name, value]...], data: bytes or text or null,
//          connectTimeout: milliseconds (optional)}}
//         -> a request id (the scope has checked the URL before this runs)
//   fetch_send {rid} -> {status, statusText, url, headers, rid} (rid: the response's id)
//   fetch_read_body {rid} -> the body as a list of byte values; the response is then released
//   fetch_cancel {rid} -> null; the request is forgotten (a send in flight still completes)
// Errors: "Invalid request id {rid}", "Invalid response id {rid}", the transport's error text.
// Sends run on the task pool; the tables are guarded by one lock, never held during a send.
#include <memory>

namespace corvale::host {
class Plugin;
}

namespace corvale::shell {

std::unique_ptr<host::Plugin> make_http_plugin();

}  // namespace corvale::shell
