/*
 * Serves three fixed API targets over HTTPS with a scripted reply or a default one, and logs each
 * POST to them. The server calls Impl::handle, which sorts a request into control path, served
 * target or Options::other. Scripts set through /script and the log share one mutex with
 * requests(), which tests call from other threads.
 */
#include "fakes/fake_web_backend.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "fakes/loopback_https.h"

namespace corvale::fakes {
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Compared with the whole request target, query included, so the same path with another mode is
// not served here but goes to Options::other.
constexpr const char* kGenerate = "/api/chat/generate?mode=NORMAL";
constexpr const char* kInplace = "/api/chat/generate/inplace?stream=true";
constexpr const char* kSmartPull = "/api/smart-pull";

struct Scripted {
  unsigned status;
  std::string body;
};

Scripted default_answer(const std::string& path, const std::string& body, bool from_transcript) {
  if (path == kGenerate) return {200, from_transcript ? transcript_note(body) : std::string(kDefaultNote)};
  if (path == kInplace) return {200, ""};
  return {200, R"({"success":false})"};
}

HttpResponse answer(const HttpRequest& req, unsigned status, std::string body, const char* type) {
  HttpResponse res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

}  // namespace

// Each level is looked up and type-checked before the next, so a missing or misshapen part keeps
// its default instead of throwing. With the name "SOAP" and the chunks "Hello" and "Bye", the note
// starts "## SOAP", then "### Transcript", then the two texts with a blank line between them.
std::string transcript_note(const std::string& request_body) {
  const json body = json::parse(request_body, nullptr, false);
  std::string name = "Visit note";
  std::string transcript;
  if (body.is_object()) {
    if (auto p = body.find("prompt"); p != body.end() && p->is_object()) {
      if (auto n = p->find("name"); n != p->end() && n->is_string() && !n->get<std::string>().empty()) name = *n;
    }
    // Points into body, which outlives its use below.
    const json* chunks = nullptr;
    if (auto c = body.find("conversation"); c != body.end() && c->is_object())
      if (auto m = c->find("medicalContext"); m != c->end() && m->is_object())
        if (auto t = m->find("transcript"); t != m->end() && t->is_object())
          if (auto k = t->find("chunks"); k != t->end() && k->is_array()) chunks = &*k;
    if (chunks)
      for (const auto& chunk : *chunks)
        if (chunk.is_object())
          if (auto text = chunk.find("text"); text != chunk.end() && text->is_string()) {
            // The separator goes in only after some text: the chunks "" and "A" give "A" with no
            // blank line ahead of it.
            if (!transcript.empty()) transcript += "\n\n";
            transcript += text->get<std::string>();
          }
  }
  return "## " + name + "\n\n### Transcript\n" + (transcript.empty() ? std::string("(empty)") : transcript) +
         "\n\n### About this note\nWritten by the local demo back end: it lays out the transcript and writes no "
         "clinical content. A real back end writes the note.";
}

// options is set before the server starts and only read afterwards, so it needs no lock; mu guards
// scripted and log.
struct FakeWebBackend::Impl {
  Options options;
  mutable std::mutex mu;
  std::map<std::string, Scripted> scripted;
  json log = json::array();
  std::unique_ptr<LoopbackHttpsServer> server;

  HttpResponse handle(const HttpRequest& req) {
    const std::string target(req.target());
    if (target == "/requests" && req.method() == http::verb::get) {
      std::lock_guard l(mu);
      return answer(req, 200, log.dump(), "application/json");
    }
    if (target == "/script" && req.method() == http::verb::post) return script(req);
    if (target != kGenerate && target != kInplace && target != kSmartPull) {
      // Called without mu held, so a slow callback doesn't block requests(), and the callback may
      // call it itself.
      if (options.other)
        if (auto reply = options.other(std::string(req.method_string()), target,
                                       std::string(req[http::field::authorization]), req.body()))
          return answer(req, static_cast<unsigned>(reply->first), reply->second.dump(), "application/json");
      return answer(req, 404, "", "text/plain");
    }
    // Comes before the log entry, so a request with the wrong method leaves no trace in
    // requests().
    if (req.method() != http::verb::post) return answer(req, 405, "", "text/plain");
    // Held to the end, so the log entry and the choice of reply form one step: a script set
    // meanwhile applies to the next logged request.
    std::lock_guard l(mu);
    json headers = json::object();
    for (const auto& field : req) {
      std::string name(field.name_string());
      // The cast to unsigned char matters, as std::tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent twice keeps its last value, since names are object keys.
      headers[name] = std::string(field.value());
    }
    log.push_back({{"method", std::string(req.method_string())}, {"path", target}, {"headers", headers},
                   {"body", req.body()}});
    auto found = scripted.find(target);
    const Scripted reply =
        found != scripted.end() ? found->second : default_answer(target, req.body(), options.notes_from_transcript);
    // The type follows the body's text, scripted or default: {"success":false} goes out as JSON,
    // while the default note and an empty body go out as Markdown.
    const bool is_json = json::accept(reply.body) && !reply.body.empty();
    return answer(req, reply.status, reply.body, is_json ? "application/json" : "text/markdown; charset=utf-8");
  }

  // Checks the whole request before taking the lock, so a rejected one leaves the earlier script
  // in place.
  HttpResponse script(const HttpRequest& req) {
    auto body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
      return answer(req, 400, R"({"error":"expected {\"path\", \"status\", \"body\"}"})", "application/json");
    // A bad status would throw on the server's thread and end the fake mid-test.
    if (body.contains("status") && !(body["status"].is_number_unsigned() && body["status"].get<unsigned>() >= 100 &&
                                     body["status"].get<unsigned>() <= 599))
      return answer(req, 400, R"({"error":"status must be an integer from 100 to 599"})", "application/json");
    const std::string path = body["path"];
    std::lock_guard l(mu);
    if (!body.contains("status") && !body.contains("body")) {
      scripted.erase(path);
    } else {
      // Either field alone replaces the default fully: {"path", "status": 500} answers 500 with an
      // empty body, and a body without a status answers 200.
      Scripted s{body.value("status", 200u), ""};
      // A string is sent without its JSON quotes; another value is sent as its JSON text.
      if (body.contains("body")) s.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
      scripted[path] = std::move(s);
    }
    return answer(req, 200, "null", "application/json");
  }
};

FakeWebBackend::FakeWebBackend(std::filesystem::path ca_file) : FakeWebBackend(std::move(ca_file), Options{}) {}

FakeWebBackend::FakeWebBackend(std::filesystem::path ca_file, Options options) : impl_(std::make_unique<Impl>()) {
  // Must come before the server is made, since handle() reads options and a request can arrive as
  // soon as the server listens.
  impl_->options = std::move(options);
  impl_->server = std::make_unique<LoopbackHttpsServer>(
      std::move(ca_file), [impl = impl_.get()](const HttpRequest& r) { return impl->handle(r); }, impl_->options.port);
}

FakeWebBackend::~FakeWebBackend() { impl_->server.reset(); }

std::string FakeWebBackend::url() const { return impl_->server->origin(); }

json FakeWebBackend::info() const {
  return {{"url", url()},
          {"config", {{"backend_origin", url()}, {"extra_ca_file", impl_->server->ca_file().string()}}}};
}

json FakeWebBackend::requests() const {
  // The log is copied under the lock, so the caller's value doesn't change with later requests.
  std::lock_guard l(impl_->mu);
  return impl_->log;
}

}  // namespace corvale::fakes
