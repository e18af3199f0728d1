// What one local process can make the bridge hold or do: deep bodies, bodies from strangers,
// connection floods, event sockets that never read, exhausted descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/bridge.h"
#include "host/bridge_client.h"
#include "support/log_capture.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using host::json;
using namespace std::chrono_literals;

int connect_raw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What the peer sent until it closed (or the 10 s receive timeout), at most limit bytes.
std::string read_until_closed(int fd, size_t limit = 1 << 20, bool* closed = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) return out;
  }
}

// The resident size now ("VmRSS:") or its peak since the last reset_peak_rss ("VmHWM:").
size_t rss_bytes(std::string_view which = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == which) {
      size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// The peak counts from here on; without the reset it is the peak since the process began.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

class BridgeLimits : public ::testing::Test {
 protected:
  std::atomic<int> runs{0};
  host::CommandTable table = [this] {
    host::CommandTable t;
    t.direct("count_runs", [this]() -> Result<int> { return ++runs; });
    t.direct(
        "text_of_size", [](uint64_t n) -> Result<std::string> { return std::string(n, 'x'); },
        host::ipc::Arg<uint64_t>{"n"});
    return t;
  }();
  testing::TestApp app{{.bridge = true, .commands = &table}};
  host::BridgeClient client = app.client();
  uint16_t port = app.ipc_info().port;
  std::string own_host = fmt::format("127.0.0.1:{}", port);
};

TEST_F(BridgeLimits, ADeepBodyIsRefusedBeforeAnyCommandRuns) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const char* target : {"/ipc", "/sim"}) {
    SCOPED_TRACE(target);
    auto body = std::string(target) == "/ipc"
                    ? R"({"cmd":"plugin:store|set","args":{"path":"probe.json","key":"k","value":)" + deep + "}}"
                    : R"({"verb":"windows","x":)" + deep + "}";
    auto r = client.request("POST", target, body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "The request is nested deeper than 256 levels");
  }
  // Nesting inside strings is text, and a body at the limit is heard.
  auto quoted = client.invoke("plugin:store|set", {{"path", "probe.json"}, {"key", "k"}, {"value", deep}});
  EXPECT_TRUE(quoted) << quoted.error().message;
  json at_limit = 1;
  for (int i = 0; i < 250; ++i) at_limit = json::array({std::move(at_limit)});
  EXPECT_TRUE(client.invoke("plugin:store|set", {{"path", "probe.json"}, {"key", "k"}, {"value", at_limit}}));
  auto alive = client.invoke("count_runs");
  ASSERT_TRUE(alive) << alive.error().message;
  EXPECT_EQ(*alive, 1);
}

// Host, Origin and the token are judged from the headers: the body of a stranger is never read.
TEST_F(BridgeLimits, StrangersAreAnsweredBeforeTheirBody) {
  const std::string token = app.ipc_info().token;
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  } cases[] = {
      {"foreign host", "POST /ipc HTTP/1.1\r\nHost: evil.example:80\r\n", "HTTP/1.1 403"},
      {"foreign origin", "POST /ipc HTTP/1.1\r\nHost: " + own_host + "\r\nOrigin: http://evil.example\r\n",
       "HTTP/1.1 403"},
      {"no token", "POST /ipc HTTP/1.1\r\nHost: " + own_host + "\r\n", "HTTP/1.1 401"},
      {"asset with a body", "POST /index.html HTTP/1.1\r\nHost: " + own_host + "\r\n", "HTTP/1.1 405"},
      {"too large", "POST /ipc HTTP/1.1\r\nHost: " + own_host + "\r\nAuthorization: Bearer " + token + "\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.head + "Content-Length: 40000000\r\n\r\n");
    bool closed = false;
    auto answer = read_until_closed(fd, 1 << 20, &closed);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(BridgeLimits, FortyUnauthenticatedBodiesInFlightHoldNoMemory) {
  constexpr int kConnections = 40;
  constexpr size_t kBody = 30u << 20;
  const std::string chunk(1 << 20, 'x');
  const size_t before = rss_bytes();
  // The peak, not the size at the end: a bridge that held every body and then let go would pass.
  const bool peak = reset_peak_rss();
  std::vector<int> fds;
  std::vector<size_t> sent(kConnections, 0);
  std::vector<bool> done(kConnections, false);
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    send_all(fd, fmt::format("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: {}\r\n\r\n", kBody));
    fds.push_back(fd);
  }
  // Push every body as far as the bridge lets it go; the loop ends once each body is out or its
  // connection is closed or stuck, never on a timer alone.
  auto give_up = std::chrono::steady_clock::now() + 60s;
  for (int open = kConnections; open > 0 && std::chrono::steady_clock::now() < give_up;) {
    std::vector<pollfd> waiting;
    for (int i = 0; i < kConnections; ++i) {
      if (done[i]) continue;
      ssize_t n = ::send(fds[i], chunk.data(), std::min(chunk.size(), kBody - sent[i]), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || sent[i] == kBody) {
        done[i] = true;
        --open;
      } else if (n < 0) {
        waiting.push_back({fds[i], POLLOUT, 0});
      }
    }
    // Nobody is reading any of them: they stay stuck, so stop.
    if (!waiting.empty() && waiting.size() == static_cast<size_t>(open) &&
        ::poll(waiting.data(), waiting.size(), 2000) == 0)
      break;
  }
  const size_t during = rss_bytes(peak ? "VmHWM:" : "VmRSS:");
  for (int fd : fds) ::close(fd);
  EXPECT_LT(during, before + (200u << 20)) << "grew by " << (during - before) / (1 << 20) << " MB";
  auto alive = client.invoke("count_runs");
  EXPECT_TRUE(alive) << alive.error().message;
}

// One answer on a kept-alive connection: the headers, then as many body bytes as they announce.
std::string read_answer(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out += c;
  auto at = out.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
  std::string body(length, '\0');
  for (size_t got = 0; got < length;) {
    ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return out + body;
}

// Whether the bridge has closed the connection (without waiting).
bool closed_by_peer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// An answer larger than the socket takes at once is finished later, and the connection goes on;
// so does a request whose body comes after its headers.
TEST_F(BridgeLimits, AnswersAndBodiesThatDoNotFitOnePacket) {
  int fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};  // a loaded machine takes its time over the large answer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string token = app.ipc_info().token;
  auto head = [&](size_t length) {
    return "POST /ipc HTTP/1.1\r\nHost: " + own_host + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr size_t kSize = 12 << 20;  // more than a socket that is not read takes
  const std::string big = fmt::format(R"({{"cmd":"text_of_size","args":{{"n":{}}}}})", kSize);
  send_all(fd, head(big.size()) + big);
  std::this_thread::sleep_for(100ms);  // lets the socket fill up first; not needed for the outcome
  const std::string answer = read_answer(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  const std::string whole = R"({"ok":")" + std::string(kSize, 'x') + R"("})";
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + whole));

  const std::string count = R"({"cmd":"count_runs","args":{}})";
  send_all(fd, head(count.size()));
  std::this_thread::sleep_for(50ms);  // the body in a later packet, as a rule
  send_all(fd, count);
  const std::string second = read_answer(fd);
  ::close(fd);
  const std::string one = R"({"ok":1})";
  EXPECT_TRUE(second.ends_with("\r\n\r\n" + one)) << second;
}

// A call's answer has one head whichever way the connection is kept: the kept-alive HTTP/1.1 one
// that the pages use is written by the bridge itself, the others by Beast.
TEST_F(BridgeLimits, AnswersToCallsCarryOneHead) {
  const std::string token = app.ipc_info().token;
  const std::string call = R"({"cmd":"count_runs","args":{}})";
  const std::string common =
      "Content-Type: application/json\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  struct Case {
    const char* version;
    const char* connection;  // the request's Connection header, if any
    std::string head;        // the answer's, up to its body
    bool stays_open;
  } cases[] = {
      {"HTTP/1.1", "", "HTTP/1.1 200 OK\r\n" + common + "Content-Length: 8\r\n\r\n", true},
      {"HTTP/1.1", "close", "HTTP/1.1 200 OK\r\n" + common + "Connection: close\r\nContent-Length: 8\r\n\r\n", false},
      {"HTTP/1.0", "", "HTTP/1.0 200 OK\r\n" + common + "Content-Length: 8\r\n\r\n", false},
      {"HTTP/1.0", "keep-alive", "HTTP/1.0 200 OK\r\n" + common + "Connection: keep-alive\r\nContent-Length: 8\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.connection);
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    const std::string connection = *c.connection ? std::string("Connection: ") + c.connection + "\r\n" : "";
    const std::string request =
        fmt::format("POST /ipc {}\r\nHost: {}\r\nAuthorization: Bearer {}\r\n{}Content-Length: {}\r\n\r\n{}", c.version,
                    own_host, token, connection, call.size(), call);
    for (int round = 0; round < 2; ++round) {
      send_all(fd, request);
      const std::string answer = read_answer(fd);
      ASSERT_TRUE(answer.starts_with(c.head)) << answer;
      const json body = json::parse(answer.substr(c.head.size()), nullptr, false);
      EXPECT_TRUE(body.contains("ok")) << answer;
      if (!c.stays_open) break;
    }
    bool closed = false;
    if (c.stays_open) {
      EXPECT_FALSE(closed_by_peer(fd));
    } else {
      read_until_closed(fd, 1 << 20, &closed);
      EXPECT_TRUE(closed);
    }
    ::close(fd);
  }
}

// The Host field is judged once: a request that carries a second one, whichever comes first, is
// refused before anything runs.
TEST_F(BridgeLimits, TwoHostFieldsAreRefused) {
  const std::string call = R"({"cmd":"count_runs","args":{}})";
  for (const auto& [first, second] : {std::pair{own_host, std::string("evil.com")}, std::pair{std::string("evil.com"), own_host},
                                      std::pair{own_host, own_host}}) {
    for (const char* target : {"/ipc", "/"}) {
      int fd = connect_raw(port);
      ASSERT_GE(fd, 0);
      send_all(fd, fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               target, first, second, app.ipc_info().token, call.size(), call));
      const std::string answer = read_until_closed(fd, 4096);
      ::close(fd);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << first << " then " << second << ": " << answer;
      EXPECT_TRUE(answer.ends_with("More than one Host field")) << answer;
    }
  }
  EXPECT_EQ(runs, 0);
}

// Before it has shown the token a connection must send each request whole within 10 s; one that
// never finishes its headers is closed.
TEST_F(BridgeLimits, ARequestThatNeverEndsIsCutOff) {
  int fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(fd, "GET /index.html HTTP/1.1\r\nHost: " + own_host + "\r\n");
  bool closed = false;
  auto answer = read_until_closed(fd, 1 << 20, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
}

// Connections that never show the token once filled every slot for a minute, and the pages' next
// connection was refused. Now they make way for newcomers, go after a short idle, and never take
// the place of a connection that has shown the token.
TEST_F(BridgeLimits, IdleConnectionsCannotLockOutThePages) {
  const std::string call = R"({"cmd":"count_runs","args":{}})";
  const std::string head = fmt::format(
      "POST /ipc HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      own_host, app.ipc_info().token, call.size());
  int page = connect_raw(port);
  ASSERT_GE(page, 0);
  send_all(page, head + call);
  ASSERT_TRUE(read_answer(page).starts_with("HTTP/1.1 200"));

  constexpr int kIdle = 200;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A new connection is heard at once, and so is the one kept alive from before.
  auto fresh = client.invoke("count_runs");
  ASSERT_TRUE(fresh) << fresh.error().message;
  send_all(page, head + call);
  auto again = read_answer(page);
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again.substr(0, 80);
  EXPECT_TRUE(again.ends_with(R"({"ok":3})")) << again;

  // Every idle one goes: most at once to make way, the rest after the short idle limit.
  auto give_up = std::chrono::steady_clock::now() + 40s;
  size_t closed = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    closed = 0;
    for (int fd : idle) closed += closed_by_peer(fd);
    if (closed == idle.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(closed, idle.size());
  for (int fd : idle) ::close(fd);
  ::close(page);
}

// A stranger that sends its headers and never its body holds no place the pages need: with every
// slot taken by such, a page's fresh connection is answered and the oldest of them is closed.
TEST_F(BridgeLimits, StrangersWhoseBodyNeverComesLockOutNoPage) {
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /missing.txt HTTP/1.1\r\nHost: " + own_host + "\r\nContent-Length: 2\r\n\r\n");
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);  // the bridge has read each one's headers
  const std::string call = R"({"cmd":"count_runs","args":{}})";
  int page = connect_raw(port);
  ASSERT_GE(page, 0);
  send_all(page, fmt::format("POST /ipc HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             own_host, app.ipc_info().token, call.size(), call));
  const std::string answer = read_answer(page);
  ::close(page);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  bool closed = false;
  read_until_closed(waiting.front(), 4096, &closed);
  EXPECT_TRUE(closed);
  for (int fd : waiting) ::close(fd);
}

// With every slot for strangers taken by a request being answered (token-bearing calls past the
// proven cap, held on the main thread), a newcomer is turned away before anything of it is read,
// and none of the requests being answered is cut off.
TEST_F(BridgeLimits, TheCapRefusesNewcomersAndNeverClosesARequestInFlight) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  host::CommandTable held_table = [&] {
    host::CommandTable t;
    t.direct("count_runs", [this]() -> Result<int> { return ++runs; });
    t.direct("hold", [&]() -> Result<int> {
      std::unique_lock l(gate_mu);
      gate_cv.wait(l, [&] { return open; });
      return 1;
    });
    return t;
  }();
  testing::TestApp held{{.bridge = true, .commands = &held_table}};
  const uint16_t held_port = held.ipc_info().port;
  const std::string host_field = fmt::format("127.0.0.1:{}", held_port);
  auto call = [&](std::string_view cmd) {
    const std::string body = fmt::format(R"({{"cmd":"{}","args":{{}}}})", cmd);
    return fmt::format("POST /ipc HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                       host_field, held.ipc_info().token, body.size(), body);
  };
  struct Opening {
    std::mutex* mu;
    std::condition_variable* cv;
    bool* open;
    ~Opening() {
      std::lock_guard l(*mu);
      *open = true;
      cv->notify_all();
    }
  } opening{&gate_mu, &gate_cv, &open};
  // The proven places are filled and kept.
  std::vector<int> proven;
  for (int i = 0; i < 128; ++i) {
    int fd = connect_raw(held_port);
    ASSERT_GE(fd, 0);
    send_all(fd, call("count_runs"));
    ASSERT_TRUE(read_answer(fd).starts_with("HTTP/1.1 200"));
    proven.push_back(fd);
  }
  // Past them the token counts for nothing: these wait for their answers among the strangers, as
  // many as one peer may hold.
  constexpr int kBusy = 48;
  std::vector<int> busy;
  for (int i = 0; i < kBusy; ++i) {
    int fd = connect_raw(held_port);
    ASSERT_GE(fd, 0);
    send_all(fd, call("hold"));
    busy.push_back(fd);
    std::this_thread::sleep_for(20ms);  // read before the next comes, or the next closes it
  }
  // Until the bridge has read each request, a newcomer may still be let in.
  auto settle = std::chrono::steady_clock::now() + 8s;
  std::string refused;
  while (std::chrono::steady_clock::now() < settle) {
    int newcomer = connect_raw(held_port);
    ASSERT_GE(newcomer, 0);
    timeval brief{1, 0};  // one let in is silent: it is not the answer looked for
    ::setsockopt(newcomer, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    refused = read_until_closed(newcomer, 4096);
    ::close(newcomer);
    if (refused.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(refused.ends_with("Too many connections")) << refused;
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  size_t answered = 0;
  for (int fd : busy) {
    answered += read_answer(fd).starts_with("HTTP/1.1 200");
    ::close(fd);
  }
  EXPECT_EQ(answered, busy.size());
  for (int fd : proven) ::close(fd);
}

// Another process holds 1,000 connections that send their headers a byte a second and come back
// as soon as they are closed. Each of the page's fresh connections, with the token, is answered
// meanwhile: a newcomer closes the oldest of the half-open ones, mid-headers or not.
TEST_F(BridgeLimits, AThousandHalfOpenConnectionsOfAnotherProcessLockOutNoPage) {
  constexpr int kHeld = 1000;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const std::string dribble = "GET /index.html HTTP/1.1\r\nHost: " + own_host + "\r\nX-Slow: " + std::string(4000, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: system calls and fixed arrays only, as after a fork of a threaded one.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    static int fds[kHeld];
    static size_t sent[kHeld];
    static pollfd polls[kHeld];
    auto open_one = [&](int i) {
      fds[i] = connect_raw(port);
      sent[i] = 0;
    };
    for (int i = 0; i < kHeld; ++i) open_one(i);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      for (int i = 0; i < kHeld; ++i) polls[i] = {fds[i], POLLIN, 0};
      ::poll(polls, kHeld, 1000);
      for (int i = 0; i < kHeld; ++i) {
        if (fds[i] < 0 || (polls[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          if (fds[i] >= 0) ::close(fds[i]);
          open_one(i);
          continue;
        }
        if (sent[i] < dribble.size() && ::send(fds[i], dribble.data() + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++sent[i];
      }
    }
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  const std::string call = R"({"cmd":"count_runs","args":{}})";
  const std::string request = fmt::format(
      "POST /ipc HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      own_host, app.ipc_info().token, call.size(), call);
  int answered = 0;
  constexpr int kFresh = 20;
  for (int i = 0; i < kFresh; ++i) {
    std::this_thread::sleep_for(100ms);
    int fd = connect_raw(port);
    ASSERT_GE(fd, 0);
    send_all(fd, request);
    const std::string answer = read_answer(fd);
    ::close(fd);
    answered += answer.starts_with("HTTP/1.1 200") && answer.ends_with(fmt::format(R"({{"ok":{}}})", i + 1));
  }
  EXPECT_EQ(answered, kFresh);
}

// A page that reads nothing is dropped once it falls a byte budget behind, however few the events.
TEST_F(BridgeLimits, AnEventSocketThatNeverReadsIsClosed) {
  testing::LogCapture logs("corvale::host::bridge", spdlog::level::warn);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(fd, fmt::format("GET /events?label=main&token={} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                           "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           app.ipc_info().token, own_host));
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;

  const std::string megabyte(1 << 20, 'n');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(app.app().emit_to("main", "big", megabyte));
  bool closed = false;
  auto got = read_until_closed(fd, 64u << 20, &closed);
  ::close(fd);
  EXPECT_TRUE(closed) << "still open after " << got.size() << " bytes";
  EXPECT_LT(got.size(), 20u << 20);
  bool warned = false;
  for (const auto& line : logs.at(spdlog::level::warn)) warned = warned || line.find("behind") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(BridgeLimits, EventSocketsAreCapped) {
  std::vector<std::unique_ptr<host::EventStream>> streams;
  for (int i = 0; i < 32; ++i) {
    auto s = host::EventStream::open(app.ipc_info(), "main");
    ASSERT_TRUE(s) << i << ": " << s.error().message;
    streams.push_back(std::move(*s));
  }
  EXPECT_FALSE(host::EventStream::open(app.ipc_info(), "main"));
  streams.pop_back();
  bool reopened = false;
  for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
    reopened = host::EventStream::open(app.ipc_info(), "main").has_value();
    if (!reopened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reopened);
}

// With descriptors exhausted, accept fails at once every time: the bridge pauses and says so once.
TEST_F(BridgeLimits, AcceptFailuresBackOffAndAreLoggedOnce) {
#ifdef CORVALE_SANITIZED
  // The undefined-behaviour sanitizer probes memory through a pipe: without descriptors every
  // virtual call it checks, here or in the bridge, is reported as a broken object.
  GTEST_SKIP() << "needs a build without sanitizers: their checks need free descriptors";
#endif
  testing::LogCapture logs("corvale::host::bridge", spdlog::level::warn);
  // Made now, connected once descriptors are gone: accepting it then fails until some are back.
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  timeval tv{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  low.rlim_cur = open_now + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Before any backoff, this many attempts each failing at once would flood the log.
  std::this_thread::sleep_for(500ms);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  send_all(waiting, "GET /index.html HTTP/1.1\r\nHost: " + own_host + "\r\nConnection: close\r\n\r\n");
  auto answer = read_until_closed(waiting);
  ::close(waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  size_t failures = 0;
  for (const auto& line : logs.at(spdlog::level::warn)) failures += line.find("accept failed") != std::string::npos;
  EXPECT_EQ(failures, 1u);
}

}  // namespace
}  // namespace corvale
