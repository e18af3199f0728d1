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
// Another path goes to Options::other when given (the local services hand it the desktop API),
// else answers 404. The control paths are not logged. Threads: the server's own thread answers
// (and calls `other`); the methods may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

inline constexpr const char* kDefaultNote =
    "## Subjective\nPatient reports chest pain radiating to the left arm.\n\n"
    "## Assessment\n- Chest pain, **cardiac cause** to exclude\n\n## Plan\n1. ECG today";

// The note the local services' back end writes for a visit: the transcript under the template's
// name, with a line that says no clinical note was written. `request_body` is the page's
// generation request ({"prompt": {"name"}, "conversation": {"medicalContext": {"transcript":
// {"chunks": [{"text"}]}}}}); a body it cannot read gives an empty transcript.
std::string transcript_note(const std::string& request_body);

class FakeWebBackend {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port; one in use throws boost::system::system_error
    // Paths this fake does not serve: method, target, authorization header, body -> status and
    // JSON body; none: 404.
    std::function<std::optional<std::pair<int, nlohmann::json>>(const std::string& method, const std::string& target,
                                                                const std::string& authorization,
                                                                const std::string& body)>
        other = {};
    // The default note of POST /api/chat/generate is transcript_note() of the request, not kDefaultNote.
    bool notes_from_transcript = false;
  };
  // The certificate's PEM goes to ca_file (its folder must exist).
  explicit FakeWebBackend(std::filesystem::path ca_file);
  FakeWebBackend(std::filesystem::path ca_file, Options options);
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
