#pragma once
// Answering a request for a path from the embedded asset table: unknown paths fall back to the
// main page, HTML answers carry the content-security policy. Entries are Brotli-compressed and go
// out as stored to a client that accepts Brotli. The build names every file under /assets/ after
// its content, so those answers may be kept for good; the pages carry the page configuration in
// a data block (script "corvale-config", never run), so it needs no request of its own.
#include <string>
#include <string_view>

#include "host/context.h"
#include "util/result.h"

namespace corvale::host {

struct ServedAsset {
  std::string key;   // the entry that answered
  std::string body;  // decompressed, unless brotli
  std::string content_type;
  bool html = false;
  bool brotli = false;     // body is the stored Brotli stream (Content-Encoding: br)
  bool immutable = false;  // a content-named file under /assets/
  bool negotiated = false; // the body depends on Accept-Encoding (every table file but the pages)
};

// Fails with "not found" when neither the path nor any fallback is in the table, and with
// "corrupt asset {key}" when an entry does not decompress. "/app-config.json" answers the
// context's page configuration.
Result<ServedAsset> serve_asset(const Context& context, std::string_view path, bool accepts_brotli = false);

// Whether an Accept-Encoding value takes "br" (listed, and not with q=0).
bool accepts_brotli(std::string_view accept_encoding);

// The whole output of one Brotli stream; fails on a truncated or corrupt one.
Result<std::string> brotli_decompress(std::string_view data);

std::string content_type_for(std::string_view key);

}  // namespace corvale::host
