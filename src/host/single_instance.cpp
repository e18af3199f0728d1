#include "host/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
#include <openssl/evp.h>

#include "host/runtime.h"
#include "util/log.h"
#include "util/process.h"

namespace corvale::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// A launch that connects and then says nothing is dropped after this long.
constexpr auto kMessageWait = std::chrono::seconds(5);

auto logger() { return log::get("corvale_app_lib::single_instance"); }

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

sockaddr_un address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof(addr.sun_path)));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return addr;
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

  Listener(asio::io_context& io, App& a, Callback cb)
      : strand(asio::make_strand(io)), acceptor(strand), app(a), callback(std::move(cb)) {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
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
    auto msg = nlohmann::json::parse(line.substr(0, n), nullptr, false);
    std::vector<std::string> args;
    std::string cwd;
    if (msg.is_object()) {
      if (auto a = msg.find("args"); a != msg.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) cwd = c->get<std::string>();
    }
    logger()->info("Another launch asked this copy to come forward");
    if (callback) callback(app, args, cwd);
    co_await asio::async_write(socket, asio::buffer("ok\n", 3), asio::as_tuple(asio::use_awaitable));
  }
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

std::string SingleInstancePlugin::socket_name(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir), ec);
  if (ec) canonical = std::filesystem::absolute(data_dir).lexically_normal();
  return std::string(1, '\0') +
         fmt::format("com.corvale.app/{}/{}", geteuid(), sha256_hex(canonical.string()).substr(0, 32));
}

Result<bool> SingleInstancePlugin::notify(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                          const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Cannot reach the running copy: {}", std::strerror(errno));
  socklen_t len = 0;
  auto addr = address(socket_name(data_dir), len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return false;
    return fail("Cannot reach the running copy: {}", std::strerror(e));
  }
  // Abstract names are open to every user: whoever holds ours must be us before it hears our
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
  auto name = socket_name(*dir);
  std::string cwd;
  std::error_code ec;
  cwd = std::filesystem::current_path(ec).string();
  // A copy may be ending just as this one starts: try a few times to either own the name or
  // reach its owner.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("Cannot create the single-instance socket: {}", std::strerror(errno));
    socklen_t len = 0;
    auto addr = address(name, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        return fail("Cannot listen for other launches: {}", std::strerror(e));
      }
      listener_ = std::make_shared<Listener>(app.runtime().io(), app, callback_);
      listener_->acceptor.assign(local(), fd);
      asio::co_spawn(listener_->strand, listener_->accept_loop(), asio::detached);
      return Outcome::Continue;
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return fail("Cannot bind the single-instance socket: {}", std::strerror(e));
    auto told = notify(*dir, process::process_arguments(), cwd);
    if (!told) return fail(told.error().message);
    if (*told) return Outcome::HandedOver;
    usleep(50'000);
  }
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
  listener_.reset();  // what is left goes with the runtime's pending work
}

}  // namespace corvale::host
