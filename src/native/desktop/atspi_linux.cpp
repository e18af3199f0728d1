#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>

#include "native/desktop/atspi.h"
#include "native/atspi_helper/atspi_wire.h"
#include "util/log.h"
#include "util/process.h"

namespace corvale::native {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using atspi_wire::kSystemWide;

auto logger() { return log::get("corvale::native::desktop::atspi_linux"); }

constexpr const char* kHelperProgram = "corvale-atspi";
// The helper's own default (libatspi's), for the callers' limits.
constexpr int kDefaultTimeoutMs = 2000;
constexpr auto kWaitMargin = 2s;
constexpr auto kReadyWait = 3s;
// Longer than any one request takes while applications answer: libatspi waits up to 15 s for a
// young application, and a caller gives up long before.
constexpr std::chrono::milliseconds kDefaultHangLimit = 20s;
// A helper that ends sooner than this after its start did not run: the next start waits, longer
// each time, up to kMaxBackoff.
constexpr auto kShortLife = 5s;
constexpr std::chrono::milliseconds kFirstBackoff = 250ms;
constexpr std::chrono::milliseconds kMaxBackoff = 30s;

// A handle is the helper's element id under the number of the helper that gave it: a restarted
// helper numbers its elements afresh, and the handles of an earlier one must not name them.
constexpr int kGenerationShift = 40;
constexpr uint64_t kIdMask = (uint64_t{1} << kGenerationShift) - 1;
// An id too large for its bits would carry another helper's number: it names nothing.
uint64_t handle_of(uint64_t generation, uint64_t id) {
  return id == 0 || id > kIdMask ? 0 : (generation << kGenerationShift) | id;
}
uint64_t generation_of(uint64_t handle) { return handle >> kGenerationShift; }
uint64_t id_of(uint64_t handle) { return handle & kIdMask; }

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class Link;
Link& link();

// One running helper process and the two threads that carry its lines.
struct Helper {
  uint64_t generation = 0;
  int fd = -1;  // our end of the socket pair
  Clock::time_point started;
  std::unique_ptr<process::Child> child;  // under the link's lock; the reader reaps it
  std::thread reader, writer;
  // Under the link's lock:
  std::deque<std::string> out;
  std::condition_variable out_cv;
  bool ready = false;   // its first line came
  bool usable = false;  // ... of our version, connected to the accessibility bus
  bool ended = false;   // its reader saw the end of its output
  bool stuck = false;   // ended by the watch for sitting on a request

  ~Helper() {
    if (fd >= 0) ::close(fd);
  }
  void join() {
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
};

// The request's fate, from the caller's side.
enum class Outcome {
  Answered,
  Unavailable,  // no helper runs (stopped, cannot start, waiting to restart)
  Stale,        // the element belongs to a helper that has ended
  Failed,       // the helper ended before it answered
  Late,         // no answer within the limit; a late one is dropped
};

struct Reply {
  Outcome outcome = Outcome::Unavailable;
  json answer;
  uint64_t generation = 0;
};

// The program's side of the helper: starts it on demand and again after it ended, sends the
// requests and hands each answer to the caller waiting for it.
class Link {
 public:
  // Sends a request about `handle` (0: none) and waits up to `limit` for its answer.
  Reply request(json message, uint64_t handle, std::chrono::milliseconds limit) {
    {
      // The handles of a helper that has ended name nothing, whether or not another runs yet.
      std::lock_guard l(mu_);
      if (stopped_) return {};
      if (stale_locked(handle, current_.get())) return {Outcome::Stale, {}, 0};
    }
    auto h = acquire();
    std::unique_lock l(mu_);
    if (!h || h->ended || stopped_) return {};
    if (stale_locked(handle, h.get())) return {Outcome::Stale, {}, 0};  // another started meanwhile
    if (handle != 0) message["e"] = id_of(handle);
    const uint64_t seq = next_seq_++;
    message["i"] = seq;
    auto p = std::make_shared<Pending>();
    p->generation = h->generation;
    p->sent = Clock::now();
    pending_[seq] = p;
    h->out.push_back(atspi_wire::line_of(message));
    h->out_cv.notify_one();
    if (!p->cv.wait_for(l, limit, [&] { return p->answer.has_value() || p->failed; })) {
      p->abandoned = true;  // its answer gives back what it holds (take())
      logger()->debug("AT-SPI call abandoned after {} ms", limit.count());
      return {Outcome::Late, {}, 0};
    }
    if (p->failed) return {Outcome::Failed, {}, 0};
    for (uint64_t id : atspi_wire::held_elements(*p->answer))
      if (const uint64_t handle = handle_of(h->generation, id)) ++counts_[handle];
    return {Outcome::Answered, std::move(*p->answer), h->generation};
  }

  // A request without an answer, in order with the others; dropped when its element's helper has
  // ended (it took its elements with it). Starts no helper.
  void post(json message, uint64_t handle) {
    std::lock_guard l(mu_);
    auto& h = current_;
    if (!h || h->ended || stopped_) return;
    if (handle != kSystemWide && generation_of(handle) != h->generation) return;
    message["e"] = id_of(handle);
    h->out.push_back(atspi_wire::line_of(message));
    h->out_cv.notify_one();
  }

  void retain(uint64_t handle) {
    {
      std::lock_guard l(mu_);
      ++counts_[handle];
    }
    post({{"op", "retain"}}, handle);
  }
  void release(uint64_t handle) {
    {
      std::lock_guard l(mu_);
      if (auto it = counts_.find(handle); it != counts_.end() && --it->second <= 0) {
        counts_.erase(it);
        timeouts_.erase(handle);
      }
    }
    post({{"op", "release"}}, handle);
  }

  // Whether a helper runs, of our version and connected to the accessibility bus; waits up to
  // `limit` for one that is starting.
  bool ready(std::chrono::milliseconds limit) {
    auto h = acquire();
    std::unique_lock l(mu_);
    if (!h) return false;
    ready_cv_.wait_for(l, limit, [&] { return h->ready || h->ended || stopped_; });
    return h->usable && !h->ended && !stopped_;
  }

  // The caller's limit for a call on an element.
  std::chrono::milliseconds limit_for(uint64_t handle) {
    std::lock_guard l(mu_);
    auto it = timeouts_.find(handle);
    return std::chrono::milliseconds(it != timeouts_.end() ? it->second : global_timeout_ms_) + kWaitMargin;
  }

  void set_timeout(uint64_t handle, int ms) {
    {
      std::lock_guard l(mu_);
      if (handle == kSystemWide)
        global_timeout_ms_ = ms > 0 ? ms : kDefaultTimeoutMs;
      else if (ms > 0)
        timeouts_[handle] = ms;
      else
        timeouts_.erase(handle);
    }
    post({{"op", "timeout"}, {"ms", ms}}, handle);
  }

  void set_hang_limit(std::chrono::milliseconds limit) {
    std::lock_guard l(mu_);
    hang_limit_ = limit > 0ms ? limit : kDefaultHangLimit;
  }

  // The helper ends and stays down; every later call fails at once.
  void stop() {
    std::shared_ptr<Helper> h;
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
      h = std::move(current_);
      if (h && h->child) (void)h->child->kill();  // its reader reaps it
      fail_pending_locked(h ? h->generation : 0);
      ready_cv_.notify_all();
    }
    if (h) h->join();
  }

  // The running helper, started when there is none (and the last start is not too recent).
  std::shared_ptr<Helper> acquire() {
    std::shared_ptr<Helper> h, retired;
    {
      std::lock_guard l(mu_);
      h = running_locked(retired);
    }
    if (retired) retired->join();  // its threads have ended or are ending
    return h;
  }

 private:
  // Whether an element handle (0: none; the system-wide element belongs to every helper) is not
  // one of h's.
  static bool stale_locked(uint64_t handle, const Helper* h) {
    if (handle == 0 || handle == kSystemWide) return false;
    return !h || h->ended || generation_of(handle) != h->generation;
  }

  struct Pending {
    uint64_t generation = 0;
    Clock::time_point sent;
    std::optional<json> answer;
    bool failed = false;     // its helper ended first
    bool abandoned = false;  // its caller stopped waiting
    std::condition_variable cv;
  };

  std::shared_ptr<Helper> running_locked(std::shared_ptr<Helper>& retired) {
    if (stopped_) return nullptr;
    if (current_ && !current_->ended) return current_;
    if (current_) retired = std::move(current_);
    if (Clock::now() < next_start_) return nullptr;
    auto h = start_locked();
    if (!h) return nullptr;
    current_ = h;
    return h;
  }

  std::shared_ptr<Helper> start_locked() {
    auto fail_start = [&](const std::string& why) -> std::shared_ptr<Helper> {
      if (!start_failure_logged_)
        logger()->error("The accessibility helper cannot be started ({}): other applications' fields are out of reach",
                        why);
      start_failure_logged_ = true;
      note_short_life_locked();
      return nullptr;
    };
    auto exe = process::current_executable();
    if (!exe) return fail_start("the program's own path is unknown");
    const auto program = exe->parent_path() / kHelperProgram;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail_start(std::strerror(errno));
    process::ChildSpec spec;
    spec.argv = {program.string(), "--program-pid", std::to_string(::getpid())};
    spec.stdio_fd = fds[1];
    auto child = process::spawn_child(spec);
    ::close(fds[1]);
    if (!child) {
      ::close(fds[0]);
      return fail_start(program.string() + ": " + child.error().message);
    }
    // At exit the helper and its threads end first, while what they use is still there (the
    // spawner, made by the first start, goes after this).
    static const bool kStoppedAtExit = std::atexit([] { link().stop(); }) == 0;
    (void)kStoppedAtExit;
    auto h = std::make_shared<Helper>();
    h->generation = ++generation_;
    h->fd = fds[0];
    h->started = Clock::now();
    h->child = std::move(*child);
    // What the handles of an earlier helper had is gone with them.
    timeouts_.clear();
    counts_.clear();
    if (global_timeout_ms_ != kDefaultTimeoutMs)
      h->out.push_back(atspi_wire::line_of({{"op", "timeout"}, {"e", kSystemWide}, {"ms", global_timeout_ms_}}));
    h->reader = std::thread([this, h] { read_loop(h); });
    h->writer = std::thread([this, h] { write_loop(h); });
    logger()->debug("Accessibility helper {} started (pid {})", h->generation, h->child->pid());
    return h;
  }

  void note_short_life_locked() {
    ++short_lives_;
    auto wait = kFirstBackoff * (uint64_t{1} << std::min(short_lives_ - 1, 10));
    next_start_ = Clock::now() + std::min<std::chrono::milliseconds>(wait, kMaxBackoff);
  }

  void fail_pending_locked(uint64_t generation) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->generation != generation) {
        ++it;
        continue;
      }
      it->second->failed = true;
      it->second->cv.notify_all();
      it = pending_.erase(it);
    }
  }

  void write_loop(std::shared_ptr<Helper> h) {
    pthread_setname_np(pthread_self(), "atspi-write");
    for (;;) {
      std::string line;
      {
        std::unique_lock l(mu_);
        h->out_cv.wait(l, [&] { return !h->out.empty() || h->ended; });
        if (h->ended) return;
        line = std::move(h->out.front());
        h->out.pop_front();
      }
      if (!send_all(h->fd, line)) return;  // the helper is gone: its reader sees the end
    }
  }

  void read_loop(std::shared_ptr<Helper> h) {
    pthread_setname_np(pthread_self(), "atspi-read");
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd pfd{h->fd, POLLIN, 0};
      const int r = ::poll(&pfd, 1, 250);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r > 0) {
        const ssize_t n = ::recv(h->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = buffer.find('\n', start)) != std::string::npos) {
          take(*h, std::string_view(buffer).substr(start, nl - start));
          start = nl + 1;
        }
        buffer.erase(0, start);
        if (buffer.size() > atspi_wire::kMaxLineBytes) {
          logger()->warn("The accessibility helper wrote a line of more than {} bytes: ending it",
                         atspi_wire::kMaxLineBytes);
          break;  // end() kills it and fails its calls
        }
      }
      watch(*h);
    }
    end(*h);
  }

  // One line from the helper: its greeting or an answer.
  void take(Helper& h, std::string_view line) {
    auto message = atspi_wire::parse_line(line);
    if (!message) return;
    std::lock_guard l(mu_);
    if (message->contains("ready")) {
      h.ready = true;
      const auto version = atspi_wire::unsigned_field(*message, "version");
      const bool ours = version == uint64_t{atspi_wire::kVersion};
      h.usable = ours && atspi_wire::bool_field(*message, "connected").value_or(false);
      ready_cv_.notify_all();
      if (!ours) {
        logger()->error("The accessibility helper speaks another version ({}); it is not used", version.value_or(0));
        if (h.child) (void)h.child->kill();
      } else if (!h.usable) {
        logger()->warn("The accessibility bus cannot be reached: other applications' fields are out of reach");
      }
      return;
    }
    auto it = pending_.find(atspi_wire::unsigned_field(*message, "i").value_or(0));
    if (it == pending_.end() || it->second->generation != h.generation) return;
    auto p = it->second;
    pending_.erase(it);
    if (p->abandoned) {
      for (uint64_t id : atspi_wire::held_elements(*message))
        h.out.push_back(atspi_wire::line_of({{"op", "release"}, {"e", id}}));
      h.out_cv.notify_one();
      return;
    }
    p->answer = std::move(*message);
    p->cv.notify_all();
  }

  // A helper that has sat on a request for too long is stuck: it is ended (and started again by
  // the next call), and the calls waiting for it fail.
  void watch(Helper& h) {
    std::lock_guard l(mu_);
    if (!h.child || h.stuck) return;
    const auto now = Clock::now();
    for (const auto& [seq, p] : pending_) {
      if (p->generation != h.generation || now - p->sent < hang_limit_) continue;
      logger()->warn("The accessibility helper has not answered for {} ms: ending it",
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - p->sent).count());
      (void)h.child->kill();
      h.stuck = true;
      return;
    }
  }

  void end(Helper& h) {
    std::unique_ptr<process::Child> child;
    bool expected;
    {
      std::lock_guard l(mu_);
      h.ended = true;
      fail_pending_locked(h.generation);
      child = std::move(h.child);
      h.out_cv.notify_all();
      ready_cv_.notify_all();
      expected = stopped_;
      if (Clock::now() - h.started < kShortLife)
        note_short_life_locked();
      else
        short_lives_ = 0;
    }
    if (!child) return;
    (void)child->kill();  // it may have closed its output and run on
    auto status = child->wait();
    if (!expected)
      logger()->warn("The accessibility helper ended ({}): its calls in flight failed; the next call starts it again",
                     status ? process::describe_wait_status(*status) : status.error().message);
  }

  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::shared_ptr<Helper> current_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  uint64_t next_seq_ = 1;
  uint64_t generation_ = 0;
  bool stopped_ = false;
  bool start_failure_logged_ = false;
  int short_lives_ = 0;
  Clock::time_point next_start_{};
  std::chrono::milliseconds hang_limit_ = kDefaultHangLimit;
  int global_timeout_ms_ = kDefaultTimeoutMs;
  std::unordered_map<uint64_t, int> timeouts_;  // by handle
  std::unordered_map<uint64_t, int> counts_;    // references the callers hold, by handle
};

Link& link() {
  static Link* l = new Link();  // never destroyed: callers may run until the process ends
  return *l;
}

// ---- the trust, on the caller's thread (GDBus, not libatspi)

constexpr int kStatusTimeoutMs = 1000;

std::optional<bool> read_is_enabled() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<bool> out;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != FALSE;
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

bool write_is_enabled() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    logger()->warn("Turning on the desktop's accessibility failed: {}", error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// ---- answers to values

// The failure a call that got no answer gives.
AxError failure_of(Outcome o) {
  switch (o) {
    case Outcome::Unavailable: return AxError::APIDisabled;
    case Outcome::Stale: return AxError::InvalidElement;
    case Outcome::Answered:  // an answer of the wrong shape
    case Outcome::Failed:
    case Outcome::Late: return AxError::CannotComplete;
  }
  return AxError::CannotComplete;
}

AxError error_in(const Reply& r) {
  if (r.outcome != Outcome::Answered) return failure_of(r.outcome);
  return atspi_wire::error_of(r.answer).value_or(AxError::Failure);
}

// A value answered; its element, if it is one, under our handle.
AxResult<AxValue> value_in(const Reply& r) {
  if (r.outcome != Outcome::Answered) return std::unexpected(failure_of(r.outcome));
  if (r.answer.contains("err")) return std::unexpected(error_in(r));
  auto v = atspi_wire::value_from_json(r.answer.value("v", json()));
  if (!v) return std::unexpected(AxError::Failure);
  if (auto* e = std::get_if<AxElement>(&*v)) e->id = handle_of(r.generation, e->id);
  return *v;
}

class AtspiAccessibility final : public Accessibility {
 public:
  bool is_trusted() const override {
    if (!link().ready(kReadyWait)) return false;
    return read_is_enabled().value_or(false);
  }

  bool is_trusted_with_prompt() override {
    if (!link().ready(kReadyWait)) return false;
    if (read_is_enabled().value_or(false)) return true;
    // Toolkits that wait for it (Qt, Chromium) start exposing their trees once it is on.
    if (write_is_enabled()) logger()->info("Turned on the desktop's accessibility");
    return is_trusted();
  }

  AxElement system_wide() override { return AxElement{kSystemWide}; }

  AxElement application(int32_t pid) override {
    if (pid <= 0) return {};
    auto r = link().request({{"op", "application"}, {"pid", pid}}, 0, link().limit_for(kSystemWide));
    if (r.outcome != Outcome::Answered) return {};
    return AxElement{handle_of(r.generation, atspi_wire::unsigned_field(r.answer, "e").value_or(0))};
  }

  AxResult<AxValue> copy_attribute(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    return value_in(
        link().request({{"op", "copy"}, {"name", std::string(name)}}, element.id, link().limit_for(element.id)));
  }

  AxResult<bool> is_attribute_settable(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto v = value_in(
        link().request({{"op", "settable"}, {"name", std::string(name)}}, element.id, link().limit_for(element.id)));
    if (!v) return std::unexpected(v.error());
    if (const auto* b = std::get_if<bool>(&*v)) return *b;
    return std::unexpected(AxError::Failure);
  }

  AxError set_attribute(AxElement element, std::string_view name, const AxValue& value) override {
    if (!element) return AxError::InvalidElement;
    if (name == "AXFrontmost" || name == "AXMain") return activate_owner(element, value);
    AxValue sent = value;
    if (auto* e = std::get_if<AxElement>(&sent)) e->id = id_of(e->id);  // no attribute written here takes one
    return error_in(link().request({{"op", "set"}, {"name", std::string(name)}, {"v", atspi_wire::value_to_json(sent)}},
                                   element.id, link().limit_for(element.id)));
  }

  AxError perform_action(AxElement element, std::string_view action) override {
    if (!element) return AxError::InvalidElement;
    if (action == "AXRaise") return activate_owner(element, AxValue{true});
    if (action != "AXPress") return AxError::ActionUnsupported;
    return error_in(link().request({{"op", "press"}}, element.id, link().limit_for(element.id)));
  }

  AxError set_messaging_timeout(AxElement element, float seconds) override {
    if (!element || seconds < 0) return AxError::IllegalArgument;
    link().set_timeout(element.id, static_cast<int>(std::min(seconds, 3600.0f) * 1000.0f));
    return AxError::Success;
  }

  AxResult<int32_t> pid_of(AxElement element) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto r = link().request({{"op", "pid"}}, element.id, link().limit_for(element.id));
    if (r.outcome != Outcome::Answered || r.answer.contains("err")) return std::unexpected(error_in(r));
    auto it = r.answer.find("v");
    if (it == r.answer.end() || !it->is_number_integer()) return std::unexpected(AxError::Failure);
    return it->get<int32_t>();
  }

  AxResult<std::vector<AxElement>> copy_element_list(AxElement element, std::string_view name) override {
    if (!element) return std::unexpected(AxError::InvalidElement);
    auto r = link().request({{"op", "list"}, {"name", std::string(name)}}, element.id, link().limit_for(element.id));
    if (r.outcome != Outcome::Answered || r.answer.contains("err")) return std::unexpected(error_in(r));
    auto it = r.answer.find("v");
    if (it == r.answer.end() || !it->is_array()) return std::unexpected(AxError::Failure);
    std::vector<AxElement> out;
    for (const auto& id : *it)
      if (const uint64_t handle = id.is_number_unsigned() ? handle_of(r.generation, id.get<uint64_t>()) : 0)
        out.push_back(AxElement{handle});
    return out;
  }

  void retain(AxElement element) override {
    if (element && element.id != kSystemWide) link().retain(element.id);
  }
  void release(AxElement element) override {
    if (element && element.id != kSystemWide) link().release(element.id);
  }

 private:
  // Bringing an application forward is the window manager's business: the Workspace asks it.
  AxError activate_owner(AxElement element, const AxValue& value) {
    const auto* on = std::get_if<bool>(&value);
    if (!on || !*on) return AxError::IllegalArgument;
    auto pid = pid_of(element);
    if (!pid) return pid.error();
    return workspace().activate(*pid, true) ? AxError::Success : AxError::CannotComplete;
  }
};

}  // namespace

std::shared_ptr<Accessibility> linux_accessibility() {
  (void)link().acquire();  // starts the helper
  static auto facade = std::make_shared<AtspiAccessibility>();
  return facade;
}

std::optional<std::string> accessibility_application_name(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto r = link().request({{"op", "app_name"}, {"pid", pid}}, 0, 1s);
  if (r.outcome != Outcome::Answered) return std::nullopt;
  auto it = r.answer.find("v");
  if (it == r.answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void stop_linux_accessibility() { link().stop(); }

void set_accessibility_helper_hang_limit(std::chrono::milliseconds limit) { link().set_hang_limit(limit); }

}  // namespace corvale::native
