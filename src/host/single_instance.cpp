#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "host/runtime.h"
#include "util/fs.h"
#include "host/ipc.h"
#include "util/log.h"
#include "util/process.h"
#include "util/sha256.h"

namespace corvale::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// A launch that connects and then says nothing is dropped after this long.
constexpr auto kMessageWait = std::chrono::seconds(5);
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

auto logger() { return log::get("corvale::host::single_instance"); }

std::optional<sockaddr_un> address(const std::filesystem::path& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& name = path.native();
  if (name.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return addr;
}

// A folder only this user can enter: made 0700 when missing, refused when it is a link or
// belongs to someone else.
bool private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

std::filesystem::path canonical_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir), ec);
  if (ec) canonical = std::filesystem::absolute(data_dir).lexically_normal();
  return canonical;
}

// The lock is in the data folder itself, never where the environment points: two launches that
// see different XDG_RUNTIME_DIR values must still meet at one lock, or both would run.
Result<std::filesystem::path> lock_file(const std::filesystem::path& canonical) {
  if (!util::create_private_dir(canonical) || !private_folder(canonical / "single-instance"))
    return fail("Cannot make a private folder for the single-instance lock in {}", canonical.string());
  return canonical / "single-instance" / "instance.lock";
}

// Where the copy holding the lock listens, as it wrote it into the lock file; none before it has.
std::optional<std::filesystem::path> announced_socket(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[sizeof(sockaddr_un::sun_path) + 1];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 1 || buf[n - 1] != '\n' || buf[0] != '/') return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n - 1)));
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

}  // namespace

struct SingleInstancePlugin::Listener : std::enable_shared_from_this<Listener> {
  asio::strand<asio::io_context::executor_type> strand;
  local::acceptor acceptor;
  App& app;
  Callback callback;
  std::filesystem::path socket_file;
  int lock_fd = -1;  // held while this copy answers other launches

  Listener(asio::io_context& io, App& a, Callback cb)
      : strand(asio::make_strand(io)), acceptor(strand), app(a), callback(std::move(cb)) {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(strand);
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        // With descriptors exhausted every retry fails at once: pause, doubling up to a second,
        // and say so once per episode.
        if (backoff.count() == 0) logger()->warn("Accepting another launch failed: {}; retrying", ec.message());
        backoff = backoff.count() == 0 ? kAcceptBackoffFirst
                                       : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMax);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds{0};
      // Each launch is heard on its own, so that one that stalls holds up no other.
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(local::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    if (!same_user(socket.native_handle())) {
      logger()->warn("Ignored a second-launch message from another user");
      co_return;
    }
    std::string line;
    asio::steady_timer timer(strand, kMessageWait);
    auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(line, kMaxMessage), '\n',
                                                 asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() != 0) co_return;
    auto [ec, n] = std::get<0>(read);
    if (ec) co_return;
    auto launch = parse_second_launch(std::string_view(line).substr(0, n));
    logger()->info("Another launch asked this copy to come forward");
    if (callback) callback(app, launch.args, launch.cwd);
    co_await asio::async_write(socket, asio::buffer("ok\n", 3), asio::as_tuple(asio::use_awaitable));
  }
};

SecondLaunch parse_second_launch(std::string_view line) {
  SecondLaunch launch;
  if (ipc::nesting_depth(line) > ipc::kMaxNesting) return launch;
  auto msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object()) return launch;
  if (auto a = msg.find("args"); a != msg.end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) launch.args.push_back(v.get<std::string>());
  if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) launch.cwd = c->get<std::string>();
  return launch;
}

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

Result<std::filesystem::path> SingleInstancePlugin::socket_path(const std::filesystem::path& data_dir) {
  auto canonical = canonical_dir(data_dir);
  auto name = util::sha256_hex(canonical.string()).substr(0, 32) + ".sock";
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    struct stat st {};
    std::filesystem::path base(runtime);
    if (::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        private_folder(base / "com.corvale.app"))
      folder = base / "com.corvale.app";
  }
  if (folder.empty()) {
    if (!util::create_private_dir(canonical) || !private_folder(canonical / "single-instance"))
      return fail("Cannot make a private folder for the single-instance socket in {}", canonical.string());
    folder = canonical / "single-instance";
  }
  auto path = folder / name;
  sockaddr_un probe{};
  if (path.native().size() >= sizeof(probe.sun_path))
    return fail("The single-instance socket path is too long: {}", path.string());
  return path;
}

Result<bool> SingleInstancePlugin::notify(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                          const std::string& cwd) {
  auto lock = lock_file(canonical_dir(data_dir));
  if (!lock) return std::unexpected(lock.error());
  // The running copy may have chosen its socket under another environment than ours.
  auto announced = announced_socket(*lock);
  auto path = announced ? Result<std::filesystem::path>(*announced) : socket_path(data_dir);
  if (!path) return std::unexpected(path.error());
  socklen_t len = 0;
  auto addr = address(*path, len);
  if (!addr) return fail("The single-instance socket path is too long: {}", path->string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Cannot reach the running copy: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return false;
    return fail("Cannot reach the running copy: {}", std::strerror(e));
  }
  // The folder is ours alone, but whoever holds the socket must still be us before it hears our
  // arguments or tells us to end.
  if (!same_user(fd)) {
    ::close(fd);
    return fail("Another user holds the single-instance socket of {}", data_dir.string());
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  auto line =
      nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("Cannot reach the running copy: {}", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  char ack[3] = {};
  size_t got = 0;
  while (got < sizeof(ack)) {
    ssize_t n = ::recv(fd, ack + got, sizeof(ack) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != 3 || std::memcmp(ack, "ok\n", 3) != 0) return fail("The running copy did not answer");
  return true;
}

Result<Plugin::Outcome> SingleInstancePlugin::setup(App& app) {
  auto dir = app.data_dir();
  if (!dir) {
    logger()->warn("Single-instance check skipped: {}", dir.error().message);
    return Outcome::Continue;
  }
  auto path = socket_path(*dir);
  if (!path) {
    logger()->warn("Single-instance check skipped: {}", path.error().message);
    return Outcome::Continue;
  }
  std::string cwd;
  std::error_code ec;
  cwd = std::filesystem::current_path(ec).string();
  // The copy that holds the lock owns the socket; a crashed copy's lock goes with its process,
  // and its socket file is replaced.
  auto lock_path = lock_file(canonical_dir(*dir));
  if (!lock_path) return fail(lock_path.error().message);
  int lock = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail("Cannot open the single-instance lock {}: {}", lock_path->string(), std::strerror(errno));
  // A copy may be starting or ending just as this one starts: try a few times to either own the
  // name or reach its owner.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      socklen_t len = 0;
      auto addr = address(*path, len);
      ::unlink(path->c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0 || ::listen(fd, 16) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::close(lock);
        return fail("Cannot listen for other launches: {}", std::strerror(e));
      }
      // Later launches read where to find this copy from the lock file.
      const std::string announced = path->string() + "\n";
      if (::ftruncate(lock, 0) != 0 ||
          ::pwrite(lock, announced.data(), announced.size(), 0) != static_cast<ssize_t>(announced.size()))
        logger()->warn("Cannot write the socket path into {}: {}", lock_path->string(), std::strerror(errno));
      listener_ = std::make_shared<Listener>(app.runtime().io(), app, callback_);
      listener_->acceptor.assign(local(), fd);
      listener_->socket_file = *path;
      listener_->lock_fd = lock;
      asio::co_spawn(listener_->strand, listener_->accept_loop(), asio::detached);
      return Outcome::Continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      ::close(lock);
      return fail("Cannot take the single-instance lock: {}", std::strerror(e));
    }
    auto told = notify(*dir, process::process_arguments(), cwd);
    if (!told) {
      ::close(lock);
      return fail(told.error().message);
    }
    if (*told) {
      ::close(lock);
      return Outcome::HandedOver;
    }
    usleep(50'000);  // the owner has the lock but is not listening yet
  }
  ::close(lock);
  return fail("Cannot tell whether another copy is running");
}

void SingleInstancePlugin::on_exit(App&) {
  if (!listener_) return;
  // Closed on its strand, before the runtime goes.
  std::promise<void> done;
  asio::post(listener_->strand, [&] {
    boost::system::error_code ec;
    listener_->acceptor.close(ec);
    done.set_value();
  });
  done.get_future().wait();
  // The file goes before the lock: a copy that takes the lock next makes its own.
  ::unlink(listener_->socket_file.c_str());
  ::close(listener_->lock_fd);
  listener_->lock_fd = -1;
  listener_.reset();  // what is left goes with the runtime's pending work
}

}  // namespace corvale::host
