/*
 * Resolves a request path to one entry of the context's table and prepares the body and the facts
 * its HTTP headers are built from. The caller first judges the client's Accept-Encoding with
 * accepts_brotli and hands the verdict to serve_asset, which then either copies the stored bytes
 * or runs them through brotli_decompress. Pages take the second way whatever the client accepts,
 * because the configuration is spliced into their text. Nothing is kept between calls.
 */
#include "host/assets.h"

#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

#include "util/unicode.h"
#include "util/url.h"

namespace corvale::host {

// Matches by suffix, case-sensitively. Each suffix includes its dot, so the order of the table
// does not matter: "app.mjs" does not end with ".js".
std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : types)
    if (key.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::string_view data) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("out of memory");
  size_t avail_in = data.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
  // Starts as "needs more output" only so that the loop is entered.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 64 * 1024> buffer;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, since the call that reports success may also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // All the input was offered at once, so a decoder still asking for more has met a truncated
  // stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("not a complete Brotli stream");
  return out;
}

// The first "br" item decides. For "gzip, BR;q=0.5", "gzip" is skipped for its length, "BR"
// matches in either case, and the 5 in "0.5" makes the answer true.
bool accepts_brotli(std::string_view accept_encoding) {
  const auto trim = [](std::string_view v) { return unicode::ascii_trim(v, " \t"); };
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop after this item.
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (coding.size() != 2 || std::tolower(static_cast<unsigned char>(coding[0])) != 'b' ||
        std::tolower(static_cast<unsigned char>(coding[1])) != 'r')
      continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = trim(item.substr(semi + 1));
    if (!q.starts_with("q=") && !q.starts_with("Q=")) return true;
    q.remove_prefix(2);
    // q=0, 0.0, 0.00, 0.000: not acceptable
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

namespace {

// The page configuration as a data block before the head ends. "<" never stands in JSON outside
// a string, and inside one its escape keeps the text from closing the element.
std::string with_page_config(std::string html, std::string_view config) {
  // A page without a closing head tag goes out unchanged, as does every page when there is no
  // configuration.
  const auto end = html.find("</head>");
  if (config.empty() || end == std::string::npos) return html;
  std::string block = R"(<script id="corvale-config" type="application/json">)";
  for (char c : config) {
    if (c == '<')
      block += "\\u003c";
    else
      block += c;
  }
  block += "</script>\n";
  html.insert(end, block);
  return html;
}

}  // namespace

Result<ServedAsset> serve_asset(const Context& context, std::string_view raw_path, bool accepts_brotli) {
  std::string_view p = raw_path;
  // "/docs/" becomes "docs" here and below, while "/" becomes empty and so names the main page.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = util::percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Answered ahead of the table; with an empty configuration the name is looked up like any other.
  if (path == "app-config.json" && !context.page_config.empty())
    return ServedAsset{"/app-config.json", context.page_config, "application/json", false};
  auto find = [&](const std::string& candidate) -> const Asset* {
    for (const auto& a : context.assets)
      if (a.key.size() == candidate.size() + 1 && a.key.front() == '/' && a.key.substr(1) == candidate) return &a;
    return nullptr;
  };
  const Asset* hit = nullptr;
  // For "docs" this tries docs, docs.html, docs/index.html, then index.html; the first hit wins.
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if ((hit = find(candidate))) break;
  }
  if (!hit) return fail("not found");
  // Judged by the entry that answered, not the path asked for: a missing "/assets/x.js" that falls
  // back to index.html is typed as HTML and not marked immutable.
  const bool html = hit->key.ends_with(".html");
  ServedAsset out{std::string(hit->key), {}, content_type_for(hit->key), html};
  out.immutable = !html && hit->key.starts_with("/assets/");
  out.negotiated = !html;
  if (accepts_brotli && !html) {
    out.body.assign(hit->data);
    out.brotli = true;
    return out;
  }
  auto body = brotli_decompress(hit->data);
  if (!body) return fail("corrupt asset {}", hit->key);
  out.body = html ? with_page_config(std::move(*body), context.page_config) : std::move(*body);
  return out;
}

}  // namespace corvale::host
