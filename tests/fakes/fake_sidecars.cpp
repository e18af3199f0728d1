/*
 * Holds the main functions of two fake server processes and the helpers a test uses to steer and
 * watch them. Control runs through files: an environment variable names a JSON script, which is
 * read at the start and again for each complete request, so a test can change the behaviour while
 * the process runs. Both processes append their events as JSON lines to the log the script names.
 * The Uzu server answers through LoopbackHttpServer, while the LLM sidecar handles one connection
 * at a time on a plain socket.
 */
#include "fakes/fake_sidecars.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/loopback_http.h"
#include "util/fs.h"

namespace corvale::fakes {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An unset variable, an unreadable file, broken JSON and JSON that is not an object all give an
// empty object. Callers can therefore look up keys directly and get their defaults.
json read_script(const char* variable) {
  const char* file = std::getenv(variable);
  if (!file || !*file) return json::object();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto script = json::parse(text.str(), nullptr, false);
  return script.is_object() ? script : json::object();
}

std::mutex log_mu;
void log_line(const json& script, const json& entry) {
  if (!script.contains("log") || !script["log"].is_string()) return;
  // Keeps lines from different threads of this process apart. The file is opened and closed for
  // each entry, so a reader finds the line once the call has returned.
  std::lock_guard l(log_mu);
  std::ofstream out(script["log"].get<std::string>(), std::ios::app);
  out << entry.dump() << "\n";
}

json argv_json(int argc, char** argv) {
  json out = json::array();
  for (int i = 1; i < argc; ++i) out.push_back(argv[i]);
  return out;
}

[[noreturn]] void sleep_forever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

void delay(const json& script, const char* key) {
  if (script.contains(key) && script[key].is_number())
    std::this_thread::sleep_for(std::chrono::milliseconds(script[key].get<int>()));
}

}  // namespace

fs::path fake_uzu_server_path() { return fs::path(CORVALE_BUILD_DIR) / "fake-uzu-server"; }
fs::path fake_llm_sidecar_path() { return fs::path(CORVALE_BUILD_DIR) / "fake-llm-sidecar"; }

void write_script(const fs::path& file, const json& script) {
  // A failed write ends the test process, as the fake would otherwise go on with an old script or
  // none.
  if (!util::write_file_atomic(file, script.dump(), 0600)) std::abort();
}

std::vector<json> read_log(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto v = json::parse(line, nullptr, false);
    // Skips a line that does not parse, such as one only partly written when the log is read. A
    // missing file gives an empty list.
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

bool process_alive(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream stat(proc / "stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The process name stands in parentheses and may contain some itself, so the last one is
  // searched for. In "42 (a) b) Z 1" the state letter Z is two characters after it.
  auto close = text.rfind(')');
  // Any state but Z counts as alive, and so does a line that cannot be read this way.
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z') return true;
  // A zombie leader whose other threads still exit cannot be reaped yet: it still counts.
  std::error_code ec;
  size_t tasks = 0;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++tasks;
  // A zombie with only its own entry under task is dead; more entries mean other threads are still
  // there.
  return tasks > 1;
}

// ------------------------------------------------------------------ the Uzu server

int fake_uzu_server_main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL_PATH PORT\n", argv[0]);
    return 2;
  }
  const std::string secret = std::getenv("UZU_SHARED_SECRET") ? std::getenv("UZU_SHARED_SECRET") : "";
  json script = read_script("FAKE_UZU_SCRIPT");
  log_line(script, {{"event", "start"}, {"pid", getpid()}, {"argv", argv_json(argc, argv)}, {"secret", secret}});
  // Started before the listening steps, so the timed exit also ends a process that never listens
  // or is still in its delay. The default of -1 means no timed exit.
  if (script.value("exit_after_ms", -1) >= 0) {
    int code = script.value("exit_code", 1);
    std::thread([ms = script["exit_after_ms"].get<int>(), code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // Ends the whole process from this thread at once, without running destructors or exit
      // handlers.
      _exit(code);
    }).detach();
  }
  if (script.value("never_listen", false)) sleep_forever();
  delay(script, "listen_delay_ms");

  std::mutex held_mu;
  std::vector<LoopbackHttpServer::Responder> held;  // hung answers keep their connections open
  LoopbackHttpServer server(
      static_cast<uint16_t>(std::atoi(argv[2])),
      LoopbackHttpServer::DeferredHandler([&](const HttpRequest& req, LoopbackHttpServer::Responder respond) {
        json now = read_script("FAKE_UZU_SCRIPT");
        auto token = req.find("X-UZU-Token");
        json token_json = token == req.end() ? json(nullptr) : json(std::string(token->value()));
        log_line(now, {{"event", "request"},
                       {"path", std::string(req.target())},
                       {"token", token_json},
                       {"body", std::string(req.body())}});
        // Comes after the log line and before the token check, so a hung request is still recorded
        // and hangs whatever its token. The lock is needed because held is shared between handler
        // calls.
        if (now.value("hang", false)) {
          std::lock_guard l(held_mu);
          held.push_back(std::move(respond));
          return;
        }
        HttpResponse res;
        res.version(11);
        if (token == req.end() || token->value() != secret) {
          res.result(boost::beast::http::status::unauthorized);
          res.body() = R"({"error":"unauthorized"})";
          respond(std::move(res));
          return;
        }
        // The status does not change the body: unless the script gives one, an error status still
        // carries the usual answer.
        res.result(static_cast<unsigned>(now.value("status", 200)));
        res.set(boost::beast::http::field::content_type, "application/json");
        // Sent exactly as given, so a script can have the server answer with text that is not
        // JSON.
        if (now.contains("body") && now["body"].is_string()) {
          res.body() = now["body"].get<std::string>();
        } else {
          json answer = {
              {"choices",
               json::array({{{"message", {{"role", "assistant"}, {"content", now.value("content", "Note")}}}}})}};
          res.body() = answer.dump();
        }
        respond(std::move(res));
      }));
  // Does not return, which keeps the server and the held responders alive until the process is
  // ended.
  sleep_forever();
}

// ------------------------------------------------------------------ the LLM sidecar

namespace {

std::string default_reply(const std::string& type) {
  if (type == "Generate" || type == "GenerateMedicalNote") return R"({"status":"Success","data":{"text":"generated"}})";
  if (type == "IsLoaded") return R"({"status":"Success","data":{"loaded":true}})";
  // Types without a case of their own succeed with no data, and so does a request whose type could
  // not be read.
  return R"({"status":"Success","data":null})";
}

// A JSON script holds only valid UTF-8; this turns U+0080..U+00FF back into single raw bytes.
std::string latin1_bytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The two low bits of the first byte become the top bits of the result. For U+00E9, the
      // bytes C3 A9 give C0 from the first and 29 from the second, together E9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void send_all(int fd, std::string_view bytes, int trickle_ms) {
  // Each byte goes out in a send of its own, so the peer has to put the line together from many
  // reads.
  if (trickle_ms > 0) {
    for (char c : bytes) {
      (void)!::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
    }
    return;
  }
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL makes a
    // vanished peer an error here instead of a signal that would kill the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int fake_llm_sidecar_main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  json script = read_script("FAKE_LLM_SCRIPT");
  log_line(script, {{"event", "start"}, {"pid", getpid()}, {"argv", argv_json(argc, argv)}});
  if (script.value("never_listen", false)) sleep_forever();
  delay(script, "listen_delay_ms");

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted process bind the same port while old connections on it are still winding
  // down.
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("fake-llm-sidecar: listen");
    return 1;
  }
  std::vector<int> held;  // hung requests keep their connections open
  int answered = 0;
  // One connection is handled at a time. A hung one is set aside and the loop goes on, but a drip,
  // a flood or a trickled reply holds up the next connection until it ends.
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    bool complete = false;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      // A request is one line. Bytes received after the newline are logged as part of "raw" but
      // not parsed.
      if (request.find('\n') != std::string::npos) {
        complete = true;
        break;
      }
    }
    if (!complete) {  // the start-up test connection, or a peer gone
      ::close(fd);
      continue;
    }
    json now = read_script("FAKE_LLM_SCRIPT");
    log_line(now, {{"event", "request"}, {"raw", request}});
    auto parsed = json::parse(request.substr(0, request.find('\n')), nullptr, false);
    std::string type = parsed.is_object() ? parsed.value("type", "") : "";
    // The special cases from here to the drip are tried in this order and the first that applies
    // wins. None of them counts towards answered.
    if (now.value("hang", false)) {
      held.push_back(fd);
      continue;
    }
    if (now.value("close_without_reply", false)) {
      ::close(fd);
      continue;
    }
    if (auto flood = now.value("flood_bytes", int64_t{0}); flood > 0) {  // one endless line
      const std::string block(1 << 16, 'x');
      // Works in whole blocks of 65536 bytes, so a flood_bytes of 100000 takes two rounds and
      // offers 131072 bytes.
      for (int64_t sent = 0; sent < flood; sent += int64_t(block.size()))
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
      ::close(fd);
      continue;
    }
    if (auto drip = now.value("drip_ms", 0); drip > 0) {  // a byte now and then until the peer goes
      while (::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(drip));
      ::close(fd);
      continue;
    }
    std::string reply = default_reply(type);
    if (now.contains("replies") && now["replies"].contains(type) && now["replies"][type].is_string())
      reply = now["replies"][type].get<std::string>();
    // Done before the prefix is added, so only the reply is converted.
    if (now.value("latin1", false)) reply = latin1_bytes(reply);
    std::string out = now.value("prefix", "") + reply;
    if (!now.value("no_newline", false)) out += "\n";
    send_all(fd, out, now.value("trickle_ms", 0));
    ::close(fd);
    ++answered;
    // The reply has been sent and the connection closed by now, so the client gets its answer
    // before the process ends.
    if (type == "Shutdown" && !now.value("ignore_shutdown", false)) return 0;
    // With crash_after 2, the second reply still goes out in full and the process aborts right
    // after it.
    if (now.contains("crash_after") && answered >= now["crash_after"].get<int>()) abort();
  }
}

}  // namespace corvale::fakes
