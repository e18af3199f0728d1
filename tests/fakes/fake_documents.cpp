/*
 * Keeps JSON documents in memory by path and serves them over HTTP and WebSocket. The accept
 * thread starts a thread per connection that runs serve(): ordinary requests go to answer(), and
 * from there to call(), commit() or write(), while an upgrade turns the thread into the sender of
 * one listener. A mutation stores or removes its document and calls changed() under the lock mu,
 * which updates the version and queues messages for the listeners concerned. Listener threads
 * sleep on cv and send what their own queue holds. The free functions ahead of Impl parse, match
 * and sort queries and hold no state.
 */
#include "fakes/fake_documents.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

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

// Sets each dotted path in a copy of the document. The inner loop walks every segment but the
// last, making an object where one is absent or another type is found. Applying "a.b.c": 2 to
// {"a": {"x": 1}} gives {"a": {"x": 1, "b": {"c": 2}}}.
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


// The value at a dotted field path, or null when a segment is missing.
const json* field_at(const json& doc, const std::string& path) {
  const json* node = &doc;
  size_t at = 0;
  for (;;) {
    size_t dot = path.find('.', at);
    std::string key = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // A path that goes on past a string, number or array ends here, so "a.b" finds nothing in
    // {"a": 1}. A pointer returned below looks into doc and lasts only as long as it does.
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) return node;
    at = dot + 1;
  }
}

// The database's order of types: null, booleans, numbers, strings, arrays, maps.
int type_rank(const json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return 2;
  if (v.is_string()) return 3;
  if (v.is_array()) return 4;
  return 5;
}

// Returns -1, 0 or 1. Different types are settled by rank alone, so true comes before 3 (ranks 1
// and 2), while 1 and 1.0 compare equal as doubles.
int compare_values(const json& a, const json& b) {
  int ra = type_rank(a), rb = type_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a.is_boolean()) return a.get<bool>() == b.get<bool>() ? 0 : (a.get<bool>() ? 1 : -1);
  if (a.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string()) {
    // Byte order of UTF-8 is code-point order.
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  auto da = a.dump(), db = b.dump();
  return da < db ? -1 : (da > db ? 1 : 0);
}

struct Query {
  std::string collection;
  bool group = false;
  struct Filter {
    std::string field;
    std::string op;
    json value;
  };
  std::vector<Filter> where;
  std::optional<std::string> order_field;
  bool descending = false;
  std::optional<size_t> limit;
};

// Fills out from the client's JSON and returns an error text, or nothing on success. After an
// error out may be half filled and must not be used.
std::optional<std::string> parse_query_spec(const json& q, Query& out) {
  if (!q.is_object() || !q.contains("collection") || !q["collection"].is_string())
    return "A query needs a collection";
  out.collection = q["collection"];
  out.group = q.value("group", false);
  // Collection paths have an odd number of segments: "users/u/notes" has 3 and passes, "users/u"
  // has 2 and names a document. A group is a bare id, so it must be a single segment.
  size_t segments = 1 + static_cast<size_t>(std::count(out.collection.begin(), out.collection.end(), '/'));
  if (out.collection.empty() || (out.group ? segments != 1 : segments % 2 == 0))
    return "Not a collection: " + out.collection;
  if (q.contains("where")) {
    if (!q["where"].is_array()) return "The filters must be a list";
    for (const auto& f : q["where"]) {
      if (!f.is_object() || !f.contains("field") || !f["field"].is_string() || !f.contains("op"))
        return "A filter needs a field and an operator";
      std::string op = f["op"].is_string() ? f["op"].get<std::string>() : "";
      if (op != "==" && op != "in") return "Unsupported filter operator: " + op;
      json value = f.value("value", json());
      if (op == "in" && !value.is_array()) return "An in filter needs a list";
      out.where.push_back({f["field"], op, std::move(value)});
    }
  }
  if (q.contains("orderBy") && !q["orderBy"].is_null()) {
    const auto& o = q["orderBy"];
    if (!o.is_object() || !o.contains("field") || !o["field"].is_string()) return "The order needs a field";
    out.order_field = o["field"].get<std::string>();
    out.descending = o.value("direction", std::string("asc")) == "desc";
  }
  if (q.contains("limit") && !q["limit"].is_null()) {
    if (!q["limit"].is_number_integer() || q["limit"].get<long long>() < 0) return "The limit must be a whole number";
    out.limit = q["limit"].get<size_t>();
  }
  return std::nullopt;
}

// Only direct children count: "users/u/notes/n1" has the parent "users/u/notes", which a plain
// query compares whole and a group query by its last segment, "notes".
bool in_collection(const Query& q, const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string parent = path.substr(0, slash);
  if (!q.group) return parent == q.collection;
  auto id_at = parent.rfind('/');
  return (id_at == std::string::npos ? parent : parent.substr(id_at + 1)) == q.collection;
}

bool matches(const Query& q, const json& doc) {
  for (const auto& f : q.where) {
    const json* v = field_at(doc, f.field);
    if (!v) return false;
    if (f.op == "==") {
      if (compare_values(*v, f.value) != 0) return false;
    } else if (std::none_of(f.value.begin(), f.value.end(), [&](const json& x) { return compare_values(*v, x) == 0; })) {
      return false;
    }
  }
  // run_query() dereferences the order field of every match while sorting, so a document without
  // it has to be dropped here.
  return !q.order_field || field_at(doc, *q.order_field) != nullptr;
}

json run_query(const Query& q, const std::map<std::string, json>& docs) {
  std::vector<const std::pair<const std::string, json>*> found;
  for (const auto& entry : docs)
    if (in_collection(q, entry.first) && matches(q, entry.second)) found.push_back(&entry);
  std::stable_sort(found.begin(), found.end(), [&](auto* a, auto* b) {
    int c = q.order_field ? compare_values(*field_at(a->second, *q.order_field), *field_at(b->second, *q.order_field)) : 0;
    // Paths are unique, so this gives a total order. The descending flag turns the tie-break round
    // too: with equal values "n/2" then comes before "n/1".
    if (c == 0) c = a->first < b->first ? -1 : (a->first > b->first ? 1 : 0);
    return q.descending ? c > 0 : c < 0;
  });
  if (q.limit && found.size() > *q.limit) found.resize(*q.limit);
  json out = json::array();
  for (auto* d : found)
    out.push_back({{"id", d->first.substr(d->first.rfind('/') + 1)},
                   {"path", d->first},
                   {"data", d->second},
                   {"hasPendingWrites", false}});
  return json{{"docs", std::move(out)}};
}

}  // namespace

struct FakeDocumentService::Impl {
  struct Listener {
    std::string path;            // a document listener
    std::optional<Query> query;  // or a query listener
    std::string last;            // the query result last queued
    std::deque<std::string> queue;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  // Guards the documents, versions, clock, listeners with their queues, and the stopping flag. It
  // is not recursive, so a function that locks it must not be called with it held.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, json> docs;
  std::map<std::string, uint64_t> versions;  // of every document that exists
  // One counter for all documents, so a number is never given twice. Setting a, then b, gives 1
  // and 2; deleting a drops its version to 0 and setting it again gives 3, so a transaction that
  // read version 1 still aborts.
  uint64_t clock = 0;
  // A list keeps each element's address fixed while others come and go; listen() holds a reference
  // to its own entry and removes it by address.
  std::list<Listener> listeners;
  std::list<std::thread> connections;
  std::list<std::shared_ptr<tcp::socket>> sockets;

  json snapshot_json(const std::string& path) const {
    auto it = docs.find(path);
    return it == docs.end() ? json{{"exists", false}, {"data", nullptr}} : json{{"exists", true}, {"data", it->second}};
  }
  std::string snapshot(const std::string& path) const { return snapshot_json(path).dump(); }
  uint64_t version(const std::string& path) const {
    auto it = versions.find(path);
    return it == versions.end() ? 0 : it->second;
  }
  // Call with mu held, after any change to `path`.
  void changed(const std::string& path) {
    if (docs.contains(path))
      versions[path] = ++clock;
    else
      versions.erase(path);
    for (auto& l : listeners) {
      // A query listener is re-run on every change but gets a message only when the result text
      // differs from the last one queued. A document listener gets one for each change to its
      // path, even with equal data.
      if (l.query) {
        auto result = run_query(*l.query, docs).dump();
        if (result != l.last) l.queue.push_back(l.last = std::move(result));
      } else if (l.path == path) {
        l.queue.push_back(snapshot(path));
      }
    }
    cv.notify_all();
  }

  // Applies one write; an error text leaves the documents as they were. Call with mu held.
  std::optional<std::string> write(const std::string& op, const std::string& path, const json& body) {
    if (op == "set") {
      json data = body.value("data", json::object());
      if (!data.is_object()) return "A document must be an object";
      if (body.value("merge", false) && docs.contains(path)) {
        json merged = docs[path];
        // The merge is shallow: {"a": 1, "b": 2} merged with {"b": 3} gives {"a": 1, "b": 3}, but
        // a nested object in data replaces the old one whole.
        merged.update(data);
        data = std::move(merged);
      }
      docs[path] = std::move(data);
    } else if (op == "update") {
      auto it = docs.find(path);
      if (it == docs.end()) return "No document to update: " + path;
      it->second = apply_fields(it->second, body.value("fields", json::object()));
    } else if (op == "delete") {
      docs.erase(path);
    } else {
      return "Unknown operation " + op;
    }
    changed(path);
    return std::nullopt;
  }

  json commit(const json& body) {
    const json reads = body.value("reads", json::array()), writes = body.value("writes", json::array());
    if (!reads.is_array() || !writes.is_array()) return {{"err", "A commit needs reads and writes"}};
    for (const auto& w : writes)
      if (!w.is_object() || !w.contains("path") || !w["path"].is_string() || !w.contains("op") || !w["op"].is_string())
        return {{"err", "A write needs an operation and a path"}};
    std::lock_guard l(mu);
    for (const auto& r : reads) {
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) return {{"err", "A read needs a path"}};
      std::string path = r["path"];
      // A read without a version counts as 0, meaning the client saw no document there. Having
      // seen 3 when the document is now at 5 aborts the commit.
      if (version(path) != r.value("version", uint64_t{0}))
        return {{"err", "The transaction was aborted: " + path + " changed"}, {"code", "aborted"}};
    }
    // Checked before anything is written: all the writes or none.
    std::set<std::string> existing;
    for (const auto& [path, _] : docs) existing.insert(path);
    // Plays the writes through on the set of existing paths, in order: a set followed by an update
    // of the same new path passes, a delete followed by an update is refused.
    for (const auto& w : writes) {
      std::string op = w["op"], path = w["path"];
      if (op == "update" && !existing.contains(path)) return {{"err", "No document to update: " + path}};
      if (op == "set" && !w.value("data", json::object()).is_object()) return {{"err", "A document must be an object"}};
      if (op != "set" && op != "update" && op != "delete") return {{"err", "Unknown operation " + op}};
      if (op == "delete")
        existing.erase(path);
      else
        existing.insert(path);
    }
    // Each write calls changed() on its own, so a query listener may be queued a result for each
    // step; its thread can send none of them until the lock is released.
    for (const auto& w : writes) (void)write(w["op"], w["path"], w);  // cannot fail after the checks
    return {{"ok", nullptr}};
  }

  json call(const std::string& op, const json& body) {
    if (op == "commit") return commit(body);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) return {{"err", "A path is needed"}};
    std::string path = body["path"];
    std::lock_guard l(mu);
    if (op == "get") {
      json snap = snapshot_json(path);
      snap["version"] = version(path);
      return {{"ok", std::move(snap)}};
    }
    if (auto error = write(op, path, body)) return {{"err", *error}};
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
      // A failed operation still travels with status 200; the client tells it by the "err" key in
      // the body.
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

  // Serves one listener until the service stops or the page goes away: `first` is its first
  // message; a listener without a path or query only gets that one.
  void listen(beast::tcp_stream stream, const http::request<http::string_body>& req, Listener me, bool keep) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    std::unique_lock l(mu);
    if (!keep) {
      auto message = me.queue.front();
      l.unlock();
      ws.write(asio::buffer(message), ec);
      ws.close(websocket::close_code::normal, ec);
      return;
    }
    auto& mine = listeners.emplace_back(std::move(me));
    while (!stopping) {
      if (mine.queue.empty()) {
        // A wakeup may be meant for another listener, as they all share cv, so the loop checks
        // stopping and its own queue again.
        cv.wait(l);
        continue;
      }
      auto message = std::move(mine.queue.front());
      mine.queue.pop_front();
      // The write runs without the lock, so a slow page does not hold up changes; they pile up in
      // this queue instead. The entry stays valid because no other thread removes it.
      l.unlock();
      ws.write(asio::buffer(message), ec);
      l.lock();
      // A page that went away is noticed only when a write to it fails. The lock is held again on
      // both ways out of the loop, as the removal needs it.
      if (ec) break;
    }
    listeners.remove_if([&](const Listener& x) { return &x == &mine; });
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
      std::string route = target.substr(0, target.find('?'));
      if (websocket::is_upgrade(req) && (route == "/v1/listen" || route == "/v1/listen-query")) {
        auto params =
            util::parse_query(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
        Listener me;
        bool keep = true;
        if (route == "/v1/listen") {
          me.path = params["path"];
          std::lock_guard l(mu);
          me.queue.push_back(snapshot(me.path));
        } else {
          Query q;
          auto spec = json::parse(params["query"], nullptr, false);
          if (auto error = parse_query_spec(spec, q)) {
            me.queue.push_back(json{{"error", *error}}.dump());
            keep = false;
          } else {
            std::lock_guard l(mu);
            // Remembering the first result in last keeps changed() from queueing the same text a
            // second time.
            me.last = run_query(q, docs).dump();
            me.queue.push_back(me.last);
            me.query = std::move(q);
          }
        }
        listen(std::move(stream), req, std::move(me), keep);
        return;
      }
      auto res = answer(req);
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

// Throws when the port cannot be bound; port 0 lets the system pick a free one, which url() reads
// back. The socket is listening before the thread starts, so clients can connect as soon as the
// constructor returns.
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
      // Testing stopping and adding the connection under one lock means none is added once the
      // destructor has set the flag.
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
  // Joined first because only this thread adds to connections, which the next loop walks without
  // the lock. mu is released by now, as the threads being joined take it themselves.
  impl_->accept_thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::string FakeDocumentService::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

json FakeDocumentService::config_overlay() const { return {{"identity", {{"document_store_origin", url()}}}}; }

void FakeDocumentService::put(const std::string& path, json data) {
  // Goes the same way as an HTTP PUT: the new version makes a transaction that read the old one
  // abort, and the listeners are woken.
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
