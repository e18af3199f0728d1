/*
 * Carries one request and its reply between the application and the sidecar, each as a single line
 * of JSON. A builder makes the request text, send_request writes it on a new loopback connection
 * and reads lines until one is not blank, and that line is reduced to its data or an error. The
 * caller then passes the data to the reader that fits the request. No connection or buffer
 * outlives a call, so calls do not depend on each other.
 */
#include "sidecars/llm_sidecar_protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/ipc.h"
#include "util/fs.h"
#include "util/json_keys.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::llm_sidecar {
namespace {

// A sorted map: keys reach the wire in ascending byte order.
using json = nlohmann::json;

auto logger() { return log::get("corvale::sidecars::llm_sidecar_protocol"); }

constexpr size_t kMaxReplyDepth = 128;
constexpr size_t kReadBuffer = 8192;

// No indentation means no line breaks between tokens, and breaks inside strings are escaped, so
// the request stays on one line. Invalid UTF-8 is replaced; the default handler would throw.
std::string wire(const json& request) { return request.dump(-1, ' ', false, json::error_handler_t::replace); }

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. For these
// socket options zero means no timeout at all.
Result<> set_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail("{}", std::strerror(errno));
  return {};
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return, where SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads lines through a fixed buffer; a last line without "\n" counts as a line. Each read waits
// at most `read`, all of them together at most `total`, and a line may not pass `max_line`.
class LineReader {
 public:
  // The total time starts here, after the request has been written. The limits are kept by
  // reference and must outlive the reader.
  LineReader(int fd, const ExchangeLimits& limits)
      : fd_(fd), limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.total) {}
  // none at the end of the stream before any byte of a new line; an error on a failed read.
  Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      // Reads from the socket only when the buffer is used up. Bytes behind a line's end stay
      // there for the next call.
      if (pos_ == len_) {
        if (!wait_readable()) return fail("Failed to read response from sidecar");
        ssize_t n;
        while ((n = ::recv(fd_, buf_, sizeof buf_, 0)) < 0 && errno == EINTR) {
        }
        if (n < 0) return fail("Failed to read response from sidecar");
        if (n == 0) {
          // Bytes already gathered are returned as a last line; only an end with nothing gathered
          // gives none.
          if (line.empty()) return std::optional<std::string>{};
          break;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        // The newline is taken too: with "ab\ncd" in the buffer, take is 3 and the next call
        // starts at "c".
        size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, take);
        pos_ += take;
        break;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
      // Checked after each buffer, so a line that never ends is stopped at most 8192 bytes past
      // the limit.
      if (line.size() > limits_.max_line)
        return fail("Sidecar response is too long (over {} MB)", limits_.max_line / (1024 * 1024));
    }
    // Covers the lines that left the loop by a break, which skips the check above.
    if (line.size() > limits_.max_line)
      return fail("Sidecar response is too long (over {} MB)", limits_.max_line / (1024 * 1024));
    // Checked on the whole line, because a character's bytes may be split between two reads.
    if (!unicode::is_valid_utf8(line)) return fail("Failed to read response from sidecar");
    return std::optional<std::string>(std::move(line));
  }

 private:
  bool wait_readable() const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      // The time left is worked out anew after an interrupted poll, so signals cannot stretch the
      // total. Less than a whole millisecond counts as none.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // The shorter limit wins: with 700 ms left and a read limit of 1000 ms, poll waits 700 ms.
      int rc = ::poll(&p, 1, static_cast<int>(std::min(left, limits_.read).count()));
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  int fd_;
  const ExchangeLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
  char buf_[kReadBuffer];
  // Equal positions mean an empty buffer, so the first call to next reads from the socket.
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Gives the log the request's kind without its prompt or transcript; text that is not an object
// with a string "type" gives "?".
std::string request_type(std::string_view request) {
  auto parsed = json::parse(request, nullptr, false);
  if (parsed.is_object() && parsed.contains("type") && parsed["type"].is_string()) return parsed["type"];
  return "?";
}

}  // namespace

// For "m.gguf" in "/models" the line is
// {"filename":"m.gguf","models_dir":"/models","type":"LoadModel"}.
std::string load_model_request(std::string_view filename, std::string_view models_dir) {
  return wire(json{{"type", "LoadModel"}, {"filename", filename}, {"models_dir", models_dir}});
}
std::string unload_model_request() { return wire(json{{"type", "UnloadModel"}}); }
std::string generate_request(std::string_view prompt, uint64_t max_tokens) {
  return wire(json{{"type", "Generate"}, {"prompt", prompt}, {"max_tokens", max_tokens}});
}
std::string generate_medical_note_request(std::string_view transcript, std::string_view template_name,
                                          std::string_view template_content) {
  return wire(json{{"type", "GenerateMedicalNote"},
                   {"transcript", transcript},
                   {"template_name", template_name},
                   {"template_content", template_content}});
}
std::string is_loaded_request() { return wire(json{{"type", "IsLoaded"}}); }
std::string shutdown_request() { return wire(json{{"type", "Shutdown"}}); }

// {"status":"Success","data":{"text":"hi"}} gives {"text":"hi"}, while status "Error" with message
// "no model" fails with "Sidecar error: no model". Any other status is a parse failure.
Result<std::string> parse_reply_line(std::string_view line) {
  auto bad = [] { return fail("Failed to parse sidecar response"); };
  // Measured on the raw text, so a reply nested deeper than 128 is refused before the parser
  // builds anything from it.
  if (host::ipc::nesting_depth(line, kMaxReplyDepth) > kMaxReplyDepth) return bad();
  if (!util::check_json_keys(line).ok) return bad();
  auto reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return bad();
  auto status = reply.find("status");
  if (status == reply.end() || !status->is_string()) return bad();
  if (*status == "Success") {
    auto data = reply.find("data");
    // The key must be present, but its value may be null, which is returned as the text "null".
    if (data == reply.end()) return bad();
    return data->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (*status == "Error") {
    auto message = reply.find("message");
    if (message == reply.end() || !message->is_string()) return bad();
    return fail("Sidecar error: {}", message->get_ref<const std::string&>());
  }
  return bad();
}

Result<std::string> read_text(std::string_view data) {
  auto v = json::parse(data, nullptr, false);
  // Text that does not parse gives a discarded value, which is no object and so fails here too. An
  // empty "text" is accepted.
  if (!v.is_object() || !v.contains("text") || !v["text"].is_string()) return fail("Invalid response format");
  return v["text"].get<std::string>();
}

Result<bool> read_loaded(std::string_view data) {
  auto v = json::parse(data, nullptr, false);
  // Only a JSON boolean counts; 1 or "true" is refused.
  if (!v.is_object() || !v.contains("loaded") || !v["loaded"].is_boolean()) return fail("Invalid response format");
  return v["loaded"].get<bool>();
}

Result<std::string> send_request(uint16_t port, std::string_view request, const ExchangeLimits& limits) {
  logger()->debug("📤 Sending request to sidecar: {} ({} bytes)", request_type(request), request.size());
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("Failed to connect to sidecar");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) return fail("Failed to connect to sidecar");
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return fail("Failed to connect to sidecar");
  if (auto r = set_limit(fd.get(), SO_RCVTIMEO, limits.read); !r) return std::unexpected(r.error());
  if (auto r = set_limit(fd.get(), SO_SNDTIMEO, limits.write); !r) return std::unexpected(r.error());
  if (auto r = write_all(fd.get(), request); !r) return std::unexpected(r.error());
  // The newline ends the request; without it a peer that reads by line would keep waiting.
  if (auto r = write_all(fd.get(), "\n"); !r) return std::unexpected(r.error());

  // One reader serves all rounds of the loop, so skipped blank lines use up the same total time.
  LineReader reader(fd.get(), limits);
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("Sidecar closed connection without a response");
    auto trimmed = unicode::unicode_trim(**line);
    if (trimmed.empty()) continue;
    logger()->debug("📥 Received response: {} bytes", trimmed.size());
    // The trimmed text is used while the line it came from is still in scope. Whatever follows the
    // first line that is not blank is left unread.
    return parse_reply_line(trimmed);
  }
}

}  // namespace corvale::llm_sidecar
