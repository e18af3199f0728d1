#pragma once
// A fake document service on 127.0.0.1 for the pages' `rest` document adapter:
//   POST /v1/get {path}                       -> {"ok": {"exists", "data"}}
//   POST /v1/set {path, data, merge}          -> {"ok": null}; merge keeps the fields not given
//   POST /v1/update {path, fields}            -> {"ok": null}; dotted field paths; a missing
//                                                document answers {"err": "No document to update: {path}"}
//   POST /v1/delete {path}                    -> {"ok": null}
//   GET  /v1/listen?path=P (WebSocket)        -> one message {"exists", "data"} now and after every change
//   PUT/GET /documents/<path>                 -> tests set and read a document directly (GET of a
//                                                missing one: 404)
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
