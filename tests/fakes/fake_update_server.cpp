/*
 * Answers loopback HTTP from a table of replies keyed by path, which tests fill through route() or
 * through POST requests under /_fake/. Requests reach Impl::handle on the LoopbackHttpServer's
 * thread while tests call from their own, so mu guards both the table and the list of paths asked
 * for. Archive bytes go to a separate FakeModelHost, and later downloads therefore don't appear in
 * requests().
 */
#include "fakes/fake_update_server.h"

#include <map>
#include <mutex>
#include <thread>

#include "fakes/fake_model_host.h"
#include "fakes/loopback_http.h"
#include "util/base64.h"

namespace corvale::fakes {

namespace http = boost::beast::http;
using nlohmann::json;

struct FakeUpdateServer::Impl {
  std::mutex mu;
  std::map<std::string, Reply> routes;
  std::vector<std::string> requests;
  FakeModelHost archives;
  std::unique_ptr<LoopbackHttpServer> server;

  HttpResponse answer(const HttpRequest& req, int status, std::string body, const std::string& type) {
    HttpResponse res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, type);
    // HTTP allows no body with 204 or 304, and Beast's prepare_payload() throws if one is set, so
    // a scripted body is dropped here.
    if (status != 204 && status != 304) res.body() = std::move(body);
    return res;
  }

  void handle(const HttpRequest& req, LoopbackHttpServer::Responder respond) {
    std::string target(req.target());
    // The query is cut off before matching: "/latest.json?v=1" finds the route "/latest.json".
    // Without a '?', find() gives npos and the whole target is kept.
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::post && path.starts_with("/_fake/")) {
      // With exceptions off, malformed JSON gives a discarded value, which is no object and so
      // ends in the 400 below.
      json body = json::parse(req.body(), nullptr, false);
      if (!body.is_object() || !body.contains("path")) return respond(answer(req, 400, "{}", "application/json"));
      if (path == "/_fake/route") {
        Reply reply{body.value("status", 200), body.value("body", std::string()),
                    std::chrono::milliseconds(body.value("delay_ms", 0)),
                    body.value("content_type", std::string("application/json"))};
        std::lock_guard l(mu);
        routes[body["path"].get<std::string>()] = std::move(reply);
        return respond(answer(req, 200, "null", "application/json"));
      }
      if (path == "/_fake/archive") {
        auto bytes = util::base64_decode(body.value("body_base64", std::string()));
        if (!bytes) return respond(answer(req, 400, "\"body_base64 is not Base64\"", "application/json"));
        std::string p = body["path"].get<std::string>();
        archives.put(p, FakeFile{.body = std::string(bytes->begin(), bytes->end()),
                                 .announce_length = body.value("announce_length", true)});
        return respond(answer(req, 200, json{{"url", archives.url() + p}}.dump(), "application/json"));
      }
      return respond(answer(req, 404, "{}", "application/json"));
    }
    // Answered before the recording step, so reading the list doesn't add to it.
    if (path == "/_fake/requests") {
      std::lock_guard l(mu);
      return respond(answer(req, 200, json(requests).dump(), "application/json"));
    }
    Reply reply;
    {
      std::lock_guard l(mu);
      // Recorded before the lookup, so a path that ends in 404 is listed too.
      requests.push_back(path);
      auto it = routes.find(path);
      if (it == routes.end()) return respond(answer(req, 404, "not found", "text/plain"));
      // Copied under the lock, so a later route() for the same path can't change a reply already
      // being delayed.
      reply = it->second;
    }
    auto res = std::make_shared<HttpResponse>(answer(req, reply.status, reply.body, reply.content_type));
    if (reply.delay.count() == 0) return respond(std::move(*res));
    // The wait gets its own thread because a sleep here would hold up the server's single thread:
    // with 500 ms on one endpoint, the other still answers at once.
    std::thread([res, respond = std::move(respond), delay = reply.delay] {
      std::this_thread::sleep_for(delay);  // the scripted slowness of the endpoint itself
      respond(std::move(*res));
    }).detach();
  }
};

FakeUpdateServer::FakeUpdateServer() : impl_(std::make_shared<Impl>()) {
  // A shared pointer in the handler would make a cycle, as Impl owns the server and the server
  // owns the handler.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server = std::make_unique<LoopbackHttpServer>(
      0, LoopbackHttpServer::DeferredHandler([weak](const HttpRequest& req, LoopbackHttpServer::Responder respond) {
        if (auto impl = weak.lock()) impl->handle(req, std::move(respond));
      }));
}

// Joins the server's thread while impl_ still holds Impl, so a handler's temporary lock() can't be
// the last owner and destroy the server from its own thread.
FakeUpdateServer::~FakeUpdateServer() { impl_->server.reset(); }

std::string FakeUpdateServer::url() const { return impl_->server->url(); }

void FakeUpdateServer::route(const std::string& path, Reply reply) {
  std::lock_guard l(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

std::string FakeUpdateServer::put_archive(const std::string& path, std::string bytes, bool announce_length) {
  impl_->archives.put(path, FakeFile{.body = std::move(bytes), .announce_length = announce_length});
  // Plain concatenation, so path needs its leading slash.
  return impl_->archives.url() + path;
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

json FakeUpdateServer::config_overlay(const std::string& pubkey) const {
  // The two addresses stay a JSON array: nlohmann makes braces an object only when each element is
  // itself a pair starting with a string.
  return {{"backend_origin", url()},
          {"updater", {{"endpoints", {url() + kEndpoint1, url() + kEndpoint2}}, {"pubkey", pubkey}}}};
}

std::string FakeUpdateServer::manifest(const std::string& version, const std::string& archive_url,
                                       const std::string& signature) {
  return json{{"version", version},
              {"notes", "Release " + version},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", archive_url}, {"signature", signature}}}}}}
      .dump();
}

}  // namespace corvale::fakes
