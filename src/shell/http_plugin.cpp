/*
 * Carries out HTTP requests for the pages in steps joined by ids: fetch checks and stores a
 * request, send takes it out, performs it and stores the body, and read_body hands the body over.
 * Taking an entry removes it, so an id works once. Both kinds of id come from one counter but live
 * in separate tables.
 */
#include "shell/http_plugin.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/ipc.h"
#include "net/http_client.h"

namespace corvale::shell {
namespace {

using host::ipc::Arg;
using nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(60);

class HttpPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "http"; }
  // The handlers capture this, so the plugin must outlive their use by the table.
  void register_commands(host::CommandTable& t) override {
    t.direct(
        "plugin:http|fetch", [this](json config) { return fetch(config); }, Arg<json>{"clientConfig"});
    t.task(
        "plugin:http|fetch_send", [this](uint64_t rid) { return send(rid); }, Arg<uint64_t>{"rid"});
    t.direct(
        "plugin:http|fetch_read_body", [this](uint64_t rid) { return read_body(rid); }, Arg<uint64_t>{"rid"});
    t.direct(
        "plugin:http|fetch_cancel",
        [this](uint64_t rid) -> Result<> {
          std::lock_guard l(mu_);
          requests_.erase(rid);
          return {};
        },
        Arg<uint64_t>{"rid"});
  }

 private:
  Result<json> fetch(const json& config) {
    if (!config.is_object() || !config.contains("url") || !config["url"].is_string())
      return fail("The request has no URL");
    net::HttpRequest req;
    req.url = config["url"].get<std::string>();
    req.method = config.value("method", std::string("GET"));
    req.timeout = kTimeout;
    // The value is capped at 60 * 1000 ms, so 90000 becomes 60000. Zero, a negative number or
    // another type is ignored and leaves the request's own default.
    if (auto c = config.find("connectTimeout"); c != config.end() && c->is_number_unsigned() && c->get<uint64_t>() > 0)
      req.connect_timeout = std::chrono::milliseconds(std::min<uint64_t>(c->get<uint64_t>(), kTimeout.count() * 1000));
    if (auto h = config.find("headers"); h != config.end() && h->is_array()) {
      // An entry that is not a pair of strings is skipped, whereas a bad byte in the body below
      // refuses the whole request.
      for (const auto& pair : *h)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          req.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    // Null or any other type than text or a list leaves the body empty.
    if (auto d = config.find("data"); d != config.end()) {
      if (d->is_string()) {
        req.body = d->get<std::string>();
      } else if (d->is_array()) {
        for (const auto& b : *d) {
          if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
            return fail("The request body is not a list of bytes");
          req.body.push_back(static_cast<char>(b.get<uint64_t>()));
        }
      }
    }
    // The lock is taken only once the request is complete, so a refused configuration uses up no
    // id.
    std::lock_guard l(mu_);
    uint64_t rid = next_++;
    requests_.emplace(rid, std::move(req));
    return rid;
  }

  Result<json> send(uint64_t rid) {
    net::HttpRequest req;
    {
      std::lock_guard l(mu_);
      auto it = requests_.find(rid);
      if (it == requests_.end()) return fail("Invalid request id {}", rid);
      // Taking the request out under the lock means that a second send with the same id fails, and
      // that a cancel from here on finds nothing to erase.
      req = std::move(it->second);
      requests_.erase(it);
    }
    auto answer = client_->send(req);
    if (!answer) return std::unexpected(answer.error());
    json headers = json::array();
    for (const auto& [k, v] : answer->headers) headers.push_back({k, v});
    std::lock_guard l(mu_);
    uint64_t response_rid = next_++;
    long status = answer->status;
    responses_.emplace(response_rid, std::move(answer->body));
    auto text = net::status_text(status);
    // Only the words after the first space are kept: "404 Not Found" gives "Not Found", and a text
    // without a space gives an empty string.
    auto space = text.find(' ');
    return json{{"status", status},
                {"statusText", space == std::string::npos ? std::string() : text.substr(space + 1)},
                {"url", req.url},
                {"headers", std::move(headers)},
                {"rid", response_rid}};
  }

  Result<json> read_body(uint64_t rid) {
    std::string body;
    {
      std::lock_guard l(mu_);
      auto it = responses_.find(rid);
      if (it == responses_.end()) return fail("Invalid response id {}", rid);
      body = std::move(it->second);
      responses_.erase(it);
    }
    json bytes = json::array();
    // The unsigned type matters: where char is signed, byte 0xFF would otherwise be listed as -1
    // instead of 255.
    for (unsigned char c : body) bytes.push_back(c);
    return bytes;
  }

  std::shared_ptr<net::HttpClient> client_ = net::make_curl_client();
  std::mutex mu_;
  // Starts at 1, so 0 is not handed out as an id.
  uint64_t next_ = 1;
  std::map<uint64_t, net::HttpRequest> requests_;
  std::map<uint64_t, std::string> responses_;
};

}  // namespace

std::unique_ptr<host::Plugin> make_http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace corvale::shell
