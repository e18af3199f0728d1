/*
 * Turns the application configuration into the context the host starts from. generated_context
 * drives the work: it loads the process configuration, checks the version, then derives the
 * policy, the capability and the page configuration from that one object. The builders that take a
 * configuration keep no state, so they can be called on their own with a different one. A
 * configuration that fails to load or a malformed version ends the build with an error, whereas
 * the window icon is made later, when its callback runs, and reports its own failure then.
 */
#include "shell/app_context.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/tray.h"
#include "shell/web_assets.h"

namespace corvale {
namespace {

// Expects a bare host, wildcard or not; a value that already had a scheme would end up with two.
std::string https(const std::string& host) { return "https://" + host; }

// The events socket of a loopback fake is its http origin with ws:// in front.
std::string ws_of(const std::string& origin) {
  if (origin.starts_with("http://")) return "ws://" + origin.substr(7);
  if (origin.starts_with("https://")) return "wss://" + origin.substr(8);
  return origin;
}

// Groups of plugin commands that pages_capability flattens into grants: {"app", {"version"}}
// yields "plugin:app|version". A command left out here gets no grant, so a page that needs a new
// one needs an entry in this table.
const std::pair<std::string_view, std::vector<std::string_view>> kCommands[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "unwatch", "watch"}},
    {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"macos-permissions",
     {"check_accessibility_permission", "check_camera_permission", "check_full_disk_access_permission",
      "check_input_monitoring_permission", "check_microphone_permission", "check_screen_recording_permission",
      "request_accessibility_permission", "request_camera_permission", "request_full_disk_access_permission",
      "request_input_monitoring_permission", "request_microphone_permission", "request_screen_recording_permission"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "set_size",
      "start_dragging",
      "theme",
      "title"}},
};

// The brand mark shrunk to size x size by averaging whole blocks (its side is a multiple of it).
Result<host::Image> icon_of_size(uint32_t size) {
  auto mark = host::decode_png(tray::brand_mark_png());
  if (!mark) return std::unexpected(mark.error());
  // Whole blocks need exact division. A mark smaller than the target is refused too, since 16 % 32
  // is 16.
  if (mark->width % size != 0 || mark->height % size != 0) return fail("The brand mark is not a multiple of {}", size);
  // Each axis has its own factor, so a mark that is not square is squeezed into the square: 256 x
  // 128 at size 32 gives blocks of 8 x 4.
  const uint32_t fx = mark->width / size, fy = mark->height / size;
  host::Image out{size, size, std::vector<uint8_t>(size_t(size) * size * 4)};
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        // Wider than a byte because a block adds up many samples: 8 x 8 pixels of 255 already make
        // 16320.
        uint32_t sum = 0;
        for (uint32_t dy = 0; dy < fy; ++dy)
          for (uint32_t dx = 0; dx < fx; ++dx) sum += mark->rgba[((y * fy + dy) * mark->width + x * fx + dx) * 4 + c];
        // The division drops the remainder: samples 10, 20, 30 and 41 sum to 101 and give 25.
        // Alpha is averaged like the colours, which are not weighted by it.
        out.rgba[(y * size + x) * 4 + c] = static_cast<uint8_t>(sum / (fx * fy));
      }
  return out;
}

// major.minor.patch, each a number without leading zeros, optionally followed by -pre or +build.
bool is_semantic_version(std::string_view v) {
  // Each pass eats one number from the front of the view, and the dot after it for the first two,
  // so whatever remains after the loop is the suffix.
  for (int part = 0; part < 3; ++part) {
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    // A lone "0" is a valid number, while "01" and a missing number are not.
    if (n == 0 || (n > 1 && v[0] == '0')) return false;
    v.remove_prefix(n);
    if (part < 2) {
      if (v.empty() || v.front() != '.') return false;
      v.remove_prefix(1);
    }
  }
  return v.empty() || v.front() == '-' || v.front() == '+';
}

}  // namespace

std::string content_security_policy(const config::AppConfig& c) {
  const auto& h = c.identity.hosts;
  std::vector<std::string> connect{"'self'",           c.backend_origin,  https(h.rest), https(h.token),
                                   https(h.documents), https(h.platform), https(h.api)};
  // An empty origin means that no override is configured; it is skipped so that no blank source
  // enters the list. A configured one is added twice, as itself and in its socket form, because
  // CSP matches sources by scheme and the page may open both kinds of connection.
  for (const auto* origin : {&c.identity.auth_emulator_origin, &c.identity.document_store_origin}) {
    if (origin->empty()) continue;
    connect.push_back(*origin);
    connect.push_back(ws_of(*origin));
  }
  // A vector rather than a map, so the directives keep this order in the output. With default-src
  // at 'none', a kind of resource without its own directive is blocked, so a new kind needs a line
  // here. base-uri, form-action and frame-ancestors do not fall back to default-src and must be
  // spelled out. Inline style attributes are allowed, but style elements and sheets must come from
  // the application itself.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> directives{
      {"default-src", {"'none'"}},
      {"connect-src", connect},
      {"img-src",
       {"'self'", "asset:", "data:", "blob:", https(h.static_wildcard), https(h.api_wildcard), c.cdn_origin,
        https(c.cdn_provider_hosts)}},
      {"media-src", {"'self'", "blob:", "asset:", "data:"}},
      {"font-src", {"'self'", "asset:", "data:", https(h.static_wildcard)}},
      {"style-src", {"'self'"}},
      {"style-src-elem", {"'self'"}},
      {"style-src-attr", {"'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      // No other page may frame ours: a framed main window could be dressed up to take clicks.
      {"frame-ancestors", {"'none'"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    // Separates from the second directive on, so the policy neither starts nor ends with "; ".
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", name, fmt::join(sources, " "));
  }
  return out;
}

std::string content_security_policy() { return content_security_policy(config::app_config()); }

host::Capability pages_capability(const config::AppConfig& c) {
  host::Capability cap;
  cap.identifier = "pages";
  cap.windows = {"main", "recording_controls", "recording_overlay"};
  for (const auto& [group, names] : kCommands)
    for (auto name : names) cap.commands.insert(fmt::format("plugin:{}|{}", group, name));
  // The origin must come without a trailing slash, or the pattern would hold a double one.
  cap.http_scope = {c.backend_origin + "/*"};
  cap.fs_scope = {"$RESOURCE", "$RESOURCE/**"};
  cap.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return cap;
}

std::string_view page_platform_name(host::Platform platform) {
  return platform == host::Platform::Sim ? "macos" : "linux";
}

std::string page_config_json(const config::AppConfig& c, host::Platform platform) {
  // Starts as an explicit object because a default-constructed value would be written as null, not
  // {}, when there are no web entries. The ordered type keeps keys in insertion order.
  nlohmann::ordered_json web = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.identity.web) web[k] = v;
  nlohmann::ordered_json identity{{"web", std::move(web)}};
  // An unset origin is left out altogether, so a page tests for the key and not for an empty
  // string.
  if (!c.identity.auth_emulator_origin.empty()) identity["auth_emulator_origin"] = c.identity.auth_emulator_origin;
  if (!c.identity.document_store_origin.empty()) identity["document_store_origin"] = c.identity.document_store_origin;
  nlohmann::ordered_json page{{"backend_origin", c.backend_origin},
                              {"identity", std::move(identity)},
                              {"platform", page_platform_name(platform)}};
  return page.dump();
}

Result<host::Context> generated_context(host::Platform platform) {
  // Comes first because everything derived below reads this configuration; on failure its error is
  // passed on unchanged and no context is built.
  auto loaded = config::process_config();
  if (!loaded) return std::unexpected(loaded.error());
  const config::AppConfig& c = **loaded;
  host::Context ctx;
  ctx.product_name = "Corvale Desktop App";
  ctx.version = CORVALE_VERSION;
  // Checked before anything is derived, so a malformed version stops the start-up with a message
  // that names it.
  if (!is_semantic_version(ctx.version)) return fail("The version {} is not a semantic version", ctx.version);
  ctx.identifier = "com.corvale.app";
  // The label must stay equal to the "main" in pages_capability, which ties the command grants to
  // windows by label. The position is left unset, and the opaque dark grey background goes with
  // the dark theme.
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
      .background = {36, 36, 36, 255},
      .theme = host::Theme::Dark,
  });
  ctx.csp = content_security_policy(c);
  ctx.capability = pages_capability(c);
  ctx.page_config = page_config_json(c, platform);
  // Captures nothing, so it may outlive this function and its locals. The mark is decoded on each
  // call, and a bad image therefore does not make generated_context fail.
  ctx.window_icon = []() -> Result<host::Image> {
    auto icon = icon_of_size(32);
    if (!icon) return fail("The window icon cannot be made: {}", icon.error().message);
    return icon;
  };
  ctx.updater_endpoints = c.updater.endpoints;
  ctx.updater_pubkey = c.updater.pubkey;
  auto assets = shell::web_assets();
  ctx.assets.assign(assets.begin(), assets.end());
  return ctx;
}

}  // namespace corvale
