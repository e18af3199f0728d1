#pragma once
// Hosts and keys that are constants of the build: config/app-config.json, compiled into the
// program, with the JSON object of the file named by CORVALE_CONFIG laid over it key by key
// (nested objects merged). Plain http:// and ws:// are accepted only for loopback hosts.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::config {

struct IdentityConfig {
  std::string project_id;     // the audience of identity tokens
  std::string issuer_origin;  // the issuer is this origin, "/" and the project id
  std::string certs_url;      // the provider's signing certificates (key id -> PEM)

  std::string expected_issuer() const { return issuer_origin + "/" + project_id; }

  // The provider's published hosts, for the pages' content-security policy.
  struct Hosts {
    std::string rest, token, documents, platform, api;  // host names
    std::string static_wildcard, api_wildcard;          // "*.example.com"
  } hosts = {};
  // The pages' client configuration: the eight keys of the provider's web configuration.
  std::vector<std::pair<std::string, std::string>> web = {};
  // Tests only, loopback only: the pages' sign-in client talks to this emulator, and their
  // document store to this fake (the `rest` adapter).
  std::string auth_emulator_origin = {};
  std::string document_store_origin = {};
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string backend_origin;
  std::string live_dictate_origin;
  std::string cdn_origin;          // the product's CDN (images)
  std::string cdn_provider_hosts;  // the CDN provider's hosts, "*.example.com"
  IdentityConfig identity;
  std::string model_host;
  std::string uzu_registry_origin;
  UpdaterConfig updater;
  // A PEM file of roots trusted beside the system's, for loopback test servers only; empty: none.
  std::string extra_ca_file;
  // The model host also serves the demo speech model (the local services' host): the catalogue
  // then lists it and recommends it first.
  bool demo_model = false;
};

// An address must be https:// or wss://, or http:// or ws:// to a loopback host, and a plain-text
// one carries no user information; `name` opens the error. Also used for addresses that servers
// hand out, so that audio and tickets never travel in clear text off the machine.
Result<void> check_address(const std::string& name, const std::string& url);
// The same, for an address fetched over HTTP: https://, or http:// to a loopback host. `name` leads the reason of a
// refusal.
Result<void> check_http_address(const std::string& name, const std::string& url);

// The compiled-in file as text.
std::string_view builtin_json();

// The built-in values with an overlay object laid over them (null: none).
Result<AppConfig> load_app_config(const nlohmann::json* overlay);

// The built-in values with the file at `overlay_path` laid over them (empty path: none).
Result<AppConfig> load_app_config_file(const std::string& overlay_path);

// The process configuration, from the built-in values and CORVALE_CONFIG, loaded on the first
// call. Start-up calls it first and ends the process with the error when it fails.
Result<const AppConfig*> process_config();

// process_config() for code that runs after start-up; a configuration that failed to load ends
// the process here with its message.
const AppConfig& app_config();

}  // namespace corvale::config
