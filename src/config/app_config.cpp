/*
 * Builds the process configuration from the compiled-in JSON and an optional overlay file, and
 * decides which network addresses are acceptable. `app_config` goes through `process_config`,
 * which loads once and keeps the result; loading parses the built-in text, lays the overlay over
 * it with `merge`, and lets `build` copy the JSON into an `AppConfig` while checking types and
 * addresses. The first problem ends the load, so callers get a complete configuration or an error.
 * `check_address` keeps no state and can be called without a configuration.
 */
#include "config/app_config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace corvale::config {

// A const at namespace scope is private to its translation unit by default; `extern` is what lets
// this name refer to the text compiled into the program.
extern const std::string_view kBuiltinAppConfigJson;

namespace {

using nlohmann::json;

// Overlay values replace built-in ones; objects merge key by key. Keys the built-in file does not
// have are refused so that a misspelt key in a test configuration does not pass unnoticed.
Result<void> merge(json& base, const json& overlay, const std::string& path) {
  // Works on `base` in place and stops at the first refused key, so after a failure `base` may be
  // half merged and must be discarded, as `load_app_config` does. The overlay {"identity":
  // {"project_id": "x"}} recurses once, replaces that one value and leaves its siblings alone;
  // errors at that depth name the key as "identity.project_id".
  for (const auto& [key, value] : overlay.items()) {
    std::string name = path.empty() ? key : path + "." + key;
    auto it = base.find(key);
    if (it == base.end()) return fail("unknown key {}", name);
    // Anything but an object, a list included, is replaced whole and without a type check; `build`
    // checks the types afterwards.
    if (it->is_object()) {
      // Without this a null or a string could replace a whole section and drop all the keys in it.
      if (!value.is_object()) return fail("{} must be an object", name);
      if (auto r = merge(*it, value, name); !r) return r;
    } else {
      *it = value;
    }
  }
  return {};
}

// A missing key and a value of the wrong type give the same error. `path` carries its own trailing
// dot, as in "identity.", because it is put straight before the key.
Result<std::string> text(const json& obj, std::string_view key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fail("{}{} must be a string", path, key);
  return it->get<std::string>();
}

// Strict dotted decimal: four parts of 1 to 3 digits, no leading zeros, each at most 255. The URL
// parser has already turned other numeric forms (127.1, 0x7f.0.0.1) into this one; anything it
// left alone goes to the resolver as a name and is not an address.
bool is_loopback_ipv4(std::string_view host) {
  unsigned parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t n = 0;
    // Reading at most four digits keeps `v` at 9999 or less, so a long run of digits cannot
    // overflow; a fourth digit is then refused by the `n > 3` test.
    unsigned v = 0;
    while (n < host.size() && n < 4 && host[n] >= '0' && host[n] <= '9') v = v * 10 + unsigned(host[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && host[0] == '0')) return false;
    parts[i] = v;
    host.remove_prefix(n);
    if (i < 3) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
  }
  return host.empty() && parts[0] == 127;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

// An https:// or wss:// address whose host is plain lower-case labels, with no port, query or
// fragment, and a path of unreserved characters, "/" and "@": any URL parser, libcurl's among them,
// reads it alike and accepts it. The built-in addresses are of this form, so a start does not
// load libcurl only to parse them; anything else goes to libcurl's parser.
bool plainly_secure(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash), path = slash == std::string_view::npos ? "" : rest.substr(slash);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A last label of digits only would be read as a number; that is for the parser to judge.
  const std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (host.empty() || last.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    // Splitting at each dot refuses empty labels, as in "a..b", and labels that begin or end with
    // a hyphen.
    if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    start = end + 1;
  }
  for (char c : path) {
    const bool plain = alnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' ||
                       c == '/' || c == '@';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

Result<void> check_address(const std::string& name, const std::string& url) {
  if (plainly_secure(url)) return {};
  CURLU* u = curl_url();
  if (!u) return fail("{}: cannot parse addresses", name);
  char* scheme = nullptr;
  char* host = nullptr;
  char* user = nullptr;
  // The flag lets libcurl parse schemes that its own build may lack, such as wss; which schemes
  // are acceptable is decided further down.
  bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  bool has_user = parsed && curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
  // Copied before `curl_free` releases the parts; a part that was not read is still null, which
  // `curl_free` accepts.
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_free(user);
  curl_url_cleanup(u);
  if (!parsed) return fail("{} is not a valid address: {}", name, url);
  if (s == "https" || s == "wss") return {};
  if (s == "http" || s == "ws") {
    // Parsers disagree about where userinfo ends ("a\@127.0.0.1" is a user to one and a path to
    // another), so a plain-text address carries none: every parser then sees the same host.
    if (has_user || url.find('\\') != std::string::npos)
      return fail("{} may not carry user information: {}", name, url);
    if (is_loopback_host(h)) return {};
    return fail("{} may use {}:// only for a loopback host, not {}", name, s, url);
  }
  return fail("{} must use https:// or wss://, not {}", name, url);
}

namespace {

Result<AppConfig> build(const json& j) {
  AppConfig c;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (auto [key, out] :
       {Field{"backend_origin", &c.backend_origin}, Field{"live_dictate_origin", &c.live_dictate_origin},
        Field{"model_host", &c.model_host}, Field{"uzu_registry_origin", &c.uzu_registry_origin},
        Field{"cdn_origin", &c.cdn_origin}, Field{"cdn_provider_hosts", &c.cdn_provider_hosts},
        Field{"extra_ca_file", &c.extra_ca_file}}) {
    auto v = text(j, key, "");
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  if (auto it = j.find("demo_model"); it != j.end()) {
    if (!it->is_boolean()) return fail("demo_model must be true or false");
    c.demo_model = it->get<bool>();
  }
  // `at` throws when the key is absent. An overlay can neither remove a key nor turn an object
  // into another type, so the built-in file alone decides whether the sections read this way
  // exist.
  const json& id = j.at("identity");
  for (auto [key, out] :
       {Field{"project_id", &c.identity.project_id}, Field{"issuer_origin", &c.identity.issuer_origin},
        Field{"certs_url", &c.identity.certs_url}}) {
    auto v = text(id, key, "identity.");
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  const json& hosts = id.at("hosts");
  for (auto [key, out] :
       {Field{"rest", &c.identity.hosts.rest}, Field{"token", &c.identity.hosts.token},
        Field{"documents", &c.identity.hosts.documents}, Field{"platform", &c.identity.hosts.platform},
        Field{"api", &c.identity.hosts.api}, Field{"static_wildcard", &c.identity.hosts.static_wildcard},
        Field{"api_wildcard", &c.identity.hosts.api_wildcard}}) {
    auto v = text(hosts, key, "identity.hosts.");
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  static constexpr const char* kWebKeys[] = {"apiKey",        "authDomain",        "databaseURL", "projectId",
                                             "storageBucket", "messagingSenderId", "appId",       "measurementId"};
  const json& web = id.at("web");
  for (const char* key : kWebKeys) {
    auto v = text(web, key, "identity.web.");
    if (!v) return std::unexpected(v.error());
    c.identity.web.emplace_back(key, std::move(*v));
  }
  for (auto [key, out] : {Field{"auth_emulator_origin", &c.identity.auth_emulator_origin},
                          Field{"document_store_origin", &c.identity.document_store_origin}}) {
    if (!id.contains(key)) continue;
    auto v = text(id, key, "identity.");
    if (!v) return std::unexpected(v.error());
    if (v->empty()) continue;  // none: the production clients
    // Seen as plain http, the address passes only when its host is a loopback one.
    std::string as_http = v->starts_with("https://") ? "http://" + v->substr(8) : *v;
    if (!as_http.starts_with("http://") || !check_address(std::string("identity.") + key, as_http))
      return fail("identity.{} must be an http(s) origin on a loopback host, not {}", key, *v);
    *out = std::move(*v);
  }
  const json& up = j.at("updater");
  auto pubkey = text(up, "pubkey", "updater.");
  if (!pubkey) return std::unexpected(pubkey.error());
  c.updater.pubkey = std::move(*pubkey);
  const json& endpoints = up.at("endpoints");
  if (!endpoints.is_array()) return fail("updater.endpoints must be a list of strings");
  for (const auto& e : endpoints) {
    if (!e.is_string()) return fail("updater.endpoints must be a list of strings");
    c.updater.endpoints.push_back(e.get<std::string>());
  }

  // Checked only after all the values are read, so a wrong type is reported before a bad address.
  // The host names and wildcard entries are not URLs and are left out.
  const std::pair<const char*, const std::string*> addresses[] = {{"backend_origin", &c.backend_origin},
                                                                  {"live_dictate_origin", &c.live_dictate_origin},
                                                                  {"identity.issuer_origin", &c.identity.issuer_origin},
                                                                  {"identity.certs_url", &c.identity.certs_url},
                                                                  {"model_host", &c.model_host},
                                                                  {"cdn_origin", &c.cdn_origin},
                                                                  {"uzu_registry_origin", &c.uzu_registry_origin}};
  for (auto [name, value] : addresses)
    if (auto r = check_address(name, *value); !r) return std::unexpected(r.error());
  for (const auto& e : c.updater.endpoints)
    if (auto r = check_address("updater.endpoints", e); !r) return std::unexpected(r.error());
  if (c.identity.project_id.empty()) return fail("identity.project_id must not be empty");
  return c;
}

std::unexpected<Error> invalid(const Error& e) { return fail("Invalid configuration: {}", e.message); }

}  // namespace

Result<void> check_http_address(const std::string& name, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("{} must use https://, not {}", name, url);
  return check_address(name, url);
}

std::string_view builtin_json() { return kBuiltinAppConfigJson; }

Result<AppConfig> load_app_config(const json* overlay) {
  // With exceptions off, unparsable text gives a discarded value, for which `is_object` is false.
  json base = json::parse(kBuiltinAppConfigJson, nullptr, false);
  if (!base.is_object()) return fail("Invalid configuration: the built-in configuration is not a JSON object");
  if (overlay) {
    if (!overlay->is_object()) return fail("Invalid configuration: the overlay must be a JSON object");
    if (auto r = merge(base, *overlay, ""); !r) return invalid(r.error());
  }
  auto c = build(base);
  if (!c) return invalid(c.error());
  return c;
}

Result<AppConfig> load_app_config_file(const std::string& overlay_path) {
  if (overlay_path.empty()) return load_app_config(nullptr);
  std::ifstream in(overlay_path, std::ios::binary);
  if (!in) return fail("Invalid configuration: cannot read {}", overlay_path);
  std::stringstream buf;
  buf << in.rdbuf();
  json overlay;
  try {
    // Parsed with exceptions, unlike the built-in text, because their message says what is wrong
    // in the user's file.
    overlay = json::parse(buf.str());
  } catch (const json::exception& e) {
    return fail("Invalid configuration: {} is not valid JSON: {}", overlay_path, e.what());
  }
  return load_app_config(&overlay);
}

Result<const AppConfig*> process_config() {
  // The static is initialised once even when several threads arrive together, and it keeps a
  // failure as well as a success: a changed file or variable is seen only by a new process. The
  // pointer handed out refers to this object, so callers must not free it.
  static const Result<AppConfig> loaded = [] {
    const char* path = std::getenv("CORVALE_CONFIG");
    return load_app_config_file(path ? path : "");
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

const AppConfig& app_config() {
  auto c = process_config();
  if (!c) {
    log::get("corvale::config::app_config")->error("{}", c.error().message);
    std::fprintf(stderr, "%s\n", c.error().message.c_str());
    // `_Exit` runs no destructors or exit handlers, so a call from any thread does not tear down
    // state that other threads still use.
    std::_Exit(1);
  }
  return **c;
}

}  // namespace corvale::config
