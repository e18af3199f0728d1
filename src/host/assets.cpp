#include "host/assets.h"

#include <array>
#include <utility>

#include <brotli/decode.h>

#include "util/url.h"

namespace corvale::host {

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
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<uint8_t, 64 * 1024> buffer;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = buffer.size();
    uint8_t* next_out = buffer.data();
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("not a complete Brotli stream");
  return out;
}

Result<ServedAsset> serve_asset(const Context& context, std::string_view raw_path) {
  std::string_view p = raw_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = util::percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  if (path == "app-config.json" && !context.page_config.empty())
    return ServedAsset{"/app-config.json", context.page_config, "application/json", false};
  auto find = [&](const std::string& candidate) -> const Asset* {
    for (const auto& a : context.assets)
      if (a.key.size() == candidate.size() + 1 && a.key.front() == '/' && a.key.substr(1) == candidate) return &a;
    return nullptr;
  };
  const Asset* hit = nullptr;
  for (const auto& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if ((hit = find(candidate))) break;
  }
  if (!hit) return fail("not found");
  auto body = brotli_decompress(hit->data);
  if (!body) return fail("corrupt asset {}", hit->key);
  ServedAsset out{std::string(hit->key), std::move(*body), content_type_for(hit->key), false};
  out.html = hit->key.ends_with(".html");
  return out;
}

}  // namespace corvale::host
