#include "fakes/fake_documents.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/url.h"

namespace corvale::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

json apply_fields(json doc, const json& fields) {
  for (const auto& [path, value] : fields.items()) {
    json* node = &doc;
    size_t at = 0;
    for (size_t dot; (dot = path.find('.', at)) != std::string::npos; at = dot + 1) {
      auto& next = (*node)[path.substr(at, dot - at)];
      if (!next.is_object()) next = json::object();
      node = &next;
    }
    (*node)[path.substr(at)] = value;
  }
  return doc;
}

}  // namespace

struct FakeDocumentService::Impl {
  struct Listener {
    std::string path;
    std::deque<std::string> queue;
    bool closed = false;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, json> docs;
  std::list<Listener> listeners;
  std::list<std::thread> connections;
  std::list<std::shared_ptr<tcp::socket>> sockets;

  std::string snapshot(const std::string& path) const {
    auto it = docs.find(path);
    return (it == docs.end() ? json{{"exists", false}, {"data", nullptr}}
                             : json{{"exists", true}, {"data", it->second}})
        .dump();
  }
  // Call with mu held.
  void changed(const std::string& path) {
    auto message = snapshot(path);
    for (auto& l : listeners)
      if (l.path == path) l.queue.push_back(message);
    cv.notify_all();
  }

  json call(const std::string& op, const json& body) {
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) return {{"err", "A path is needed"}};
    std::string path = body["path"];
    std::lock_guard l(mu);
    if (op == "get") return {{"ok", json::parse(snapshot(path))}};
    if (op == "set") {
      json data = body.value("data", json::object());
      if (body.value("merge", false) && docs.contains(path)) {
        json merged = docs[path];
        merged.update(data);
        data = std::move(merged);
      }
      docs[path] = std::move(data);
    } else if (op == "update") {
      auto it = docs.find(path);
      if (it == docs.end()) return {{"err", "No document to update: " + path}};
      it->second = apply_fields(it->second, body.value("fields", json::object()));
    } else if (op == "delete") {
      docs.erase(path);
    } else {
      return {{"err", "Unknown operation " + op}};
    }
    changed(path);
    return {{"ok", nullptr}};
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::access_control_allow_headers, "authorization, content-type");
    res.set(http::field::access_control_allow_methods, "GET, POST, PUT, OPTIONS");
    res.set(http::field::content_type, "application/json");
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
    } else if (req.method() == http::verb::post && path.starts_with("/v1/")) {
      res.body() = call(path.substr(4), json::parse(req.body(), nullptr, false)).dump();
    } else if (path.starts_with("/documents/")) {
      std::string doc = util::percent_decode(path.substr(11));
      std::lock_guard l(mu);
      if (req.method() == http::verb::put) {
        auto data = json::parse(req.body(), nullptr, false);
        if (data.is_discarded()) {
          res.result(http::status::bad_request);
        } else {
          docs[doc] = std::move(data);
          changed(doc);
        }
      } else if (auto it = docs.find(doc); it != docs.end()) {
        res.body() = it->second.dump();
      } else {
        res.result(http::status::not_found);
      }
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    return res;
  }

  void listen(beast::tcp_stream stream, const http::request<http::string_body>& req, const std::string& path) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    std::unique_lock l(mu);
    auto& me = listeners.emplace_back(Listener{path, {snapshot(path)}, false});
    while (!stopping) {
      if (me.queue.empty()) {
        cv.wait(l);
        continue;
      }
      auto message = std::move(me.queue.front());
      me.queue.pop_front();
      l.unlock();
      ws.write(asio::buffer(message), ec);
      l.lock();
      if (ec) break;
    }
    listeners.remove_if([&](const Listener& x) { return &x == &me; });
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    beast::tcp_stream stream(std::move(*socket));
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      std::string target(req.target());
      if (websocket::is_upgrade(req) && target.starts_with("/v1/listen")) {
        auto query =
            util::parse_query(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
        listen(std::move(stream), req, query["path"]);
        return;
      }
      auto res = answer(req);
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FakeDocumentService::FakeDocumentService(uint16_t port) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      std::lock_guard l(impl->mu);
      if (ec || impl->stopping) return;
      impl->sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

FakeDocumentService::~FakeDocumentService() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    beast::error_code ec;
    (void)impl_->acceptor.close(ec);  // ends the blocking accept
    for (auto& s : impl_->sockets) (void)s->shutdown(tcp::socket::shutdown_both, ec);
    impl_->cv.notify_all();
  }
  impl_->accept_thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::string FakeDocumentService::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

json FakeDocumentService::config_overlay() const { return {{"identity", {{"document_store_origin", url()}}}}; }

void FakeDocumentService::put(const std::string& path, json data) {
  std::lock_guard l(impl_->mu);
  impl_->docs[path] = std::move(data);
  impl_->changed(path);
}

std::optional<json> FakeDocumentService::get(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->docs.find(path);
  if (it == impl_->docs.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvale::fakes
