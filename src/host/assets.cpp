#include "host/assets.h"

#include <array>
#include <utility>

namespace corvale::host {

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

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

Result<ServedAsset> serve_asset(const Context& context, std::string_view raw_path) {
  std::string_view p = raw_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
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
  ServedAsset out{std::string(hit->key), hit->data, content_type_for(hit->key), false};
  out.html = hit->key.ends_with(".html");
  return out;
}

}  // namespace corvale::host
