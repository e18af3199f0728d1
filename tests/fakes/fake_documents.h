#pragma once
// A fake document service on 127.0.0.1 for the pages' `rest` document adapter:
//   POST /v1/get {path}                       -> {"ok": {"exists", "data", "version"}}; version 0
//                                                for a missing document, else its last change's number
//   POST /v1/set {path, data, merge}          -> {"ok": null}; merge keeps the fields not given
//   POST /v1/update {path, fields}            -> {"ok": null}; dotted field paths; a missing
//                                                document answers {"err": "No document to update: {path}"}
//   POST /v1/delete {path}                    -> {"ok": null}
//   POST /v1/commit {reads, writes}           -> a transaction: reads [{path, version}] are the
//                                                versions the client saw, writes [{op: "set" |
//                                                "update" | "delete", path, data, merge, fields}]
//                                                are applied all together, or none of them:
//                                                {"err": "The transaction was aborted: {path} changed",
//                                                "code": "aborted"} when a read document moved on
//   GET  /v1/listen?path=P (WebSocket)        -> one message {"exists", "data"} now and after every change
//   GET  /v1/listen-query?query=Q (WebSocket) -> Q is JSON {collection, group, where: [{field, op:
//                                                "==" | "in", value}], orderBy: {field, direction:
//                                                "asc" | "desc"}, limit}; one message {"docs": [{id,
//                                                path, data, hasPendingWrites: false}]} now and after
//                                                every change of the result; a bad query gets one
//                                                message {"error": text}
//   PUT/GET /documents/<path>                 -> tests set and read a document directly (GET of a
//                                                missing one: 404); a PUT wakes the listeners
// Queries follow the document database's rules: `collection` is a collection path ("users/u/notes"),
// or with `group` a collection id matched at any depth; a missing field matches no filter (not
// even null) and a document without the ordering field is left out; ties are broken by path.
// Answers carry open CORS headers: the pages call it from the bridge's origin. Each connection
// has a thread of its own; a listener's thread only writes, fed by a queue under the service lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

class FakeDocumentService {
 public:
  explicit FakeDocumentService(uint16_t port = 0);
  ~FakeDocumentService();
  FakeDocumentService(const FakeDocumentService&) = delete;
  FakeDocumentService& operator=(const FakeDocumentService&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  // {"identity": {"document_store_origin": url}}: selects the `rest` adapter in the pages.
  nlohmann::json config_overlay() const;

  void put(const std::string& path, nlohmann::json data);
  std::optional<nlohmann::json> get(const std::string& path) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
