#include "shell/app_context.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvale {
namespace {

// Stands in for the built front end until the web pages are embedded: a page of our own with no
// script and no style, so that it is served under the same policy as the real pages.
constexpr std::string_view kPlaceholderIndex = R"(<!DOCTYPE html>
<html lang="en" class="dark">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Corvale</title>
</head>
<body>
<div id="root"><p>Corvale is running. Its interface is not part of this build yet.</p></div>
</body>
</html>
)";

}  // namespace

std::string content_security_policy() {
  // The vendor, identity and CDN hosts join connect-src, img-src and font-src once the
  // application configuration provides them.
  const std::vector<std::pair<std::string_view, std::string_view>> directives{
      {"default-src", "'none'"},
      {"connect-src", "'self'"},
      {"img-src", "'self' asset: data: blob:"},
      {"media-src", "'self' blob: asset: data:"},
      {"font-src", "'self' asset: data:"},
      {"style-src", "'self'"},
      {"style-src-elem", "'self'"},
      {"style-src-attr", "'unsafe-inline'"},
      {"script-src", "'self'"},
      {"worker-src", "'self'"},
      {"frame-src", "'none'"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", name, sources);
  }
  return out;
}

Result<host::Context> generated_context() {
  host::Context ctx;
  ctx.product_name = "Corvale Desktop App";
  ctx.version = CORVALE_VERSION;
  ctx.identifier = "com.corvale.app";
  ctx.windows.push_back(host::WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Corvale",
      .width = 1120,
      .height = 780,
      .min_width = 720,
      .min_height = 560,
      .x = std::nullopt,
      .y = std::nullopt,
      .visible = true,
      .focus = true,
      .resizable = true,
  });
  ctx.csp = content_security_policy();
  ctx.assets.push_back(host::Asset{"/index.html", kPlaceholderIndex});
  return ctx;
}

}  // namespace corvale
