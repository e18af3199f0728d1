#pragma once
// A fake of the product's web back end for the pages' note generation and Smart Pull, over HTTPS
// on loopback (native_http_request reaches https only; the pages trust it through extra_ca_file):
//   POST /api/chat/generate?mode=NORMAL           -> default 200 with kDefaultNote (Markdown)
//   POST /api/chat/generate/inplace?stream=true   -> default 200 with an empty body (no lines)
//   POST /api/smart-pull                          -> default 200 {"success":false}
//   POST /script {"path", "status", "body"}       -> that path answers status and body (a JSON
//                                                    body is sent as its text) until scripted
//                                                    again; {"path"} alone restores the default
//   GET  /requests                                -> [{"method", "path", "headers", "body"}] of
//                                                    the three paths above, oldest first; header
//                                                    names lower case
// Another path answers 404. The control paths are not logged. Threads: the server's own thread
// answers; the methods may be called from any thread.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

inline constexpr const char* kDefaultNote =
    "## Subjective\nPatient reports chest pain radiating to the left arm.\n\n"
    "## Assessment\n- Chest pain, **cardiac cause** to exclude\n\n## Plan\n1. ECG today";

class FakeWebBackend {
 public:
  // The certificate's PEM goes to ca_file (its folder must exist).
  explicit FakeWebBackend(std::filesystem::path ca_file);
  ~FakeWebBackend();
  FakeWebBackend(const FakeWebBackend&) = delete;
  FakeWebBackend& operator=(const FakeWebBackend&) = delete;

  std::string url() const;  // https://localhost:<port>
  // {"url", "config": {"backend_origin", "extra_ca_file"}}
  nlohmann::json info() const;
  nlohmann::json requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
