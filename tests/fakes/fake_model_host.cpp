/*
 * Serves files over HTTP/1.1 with one request per connection. One thread runs the io_context and
 * only accepts; each connection then gets a worker that reads and writes with blocking calls in
 * serve. The caller's threads, the accept thread and the workers share the files, the request log
 * and the stop and release flags under mu. A stalled worker waits on cv until release() or the
 * destructor wakes it.
 */
#include "fakes/fake_model_host.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net/http_client.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeModelHost::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Not set back to false, so after one release() files that stall later are sent straight
  // through.
  bool released = false;
  bool stopping = false;
  std::map<std::string, FakeFile> files;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Shared between the worker and the sockets list, so that the destructor can shut the socket
      // down while the worker is blocked on it.
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard l(mu);
      if (stopping) return;
      sockets.push_back(s);
      workers.emplace_back([this, s] { serve(*s); });
      accept();
    });
  }

  // Writes all of data; false once the peer has gone.
  static bool send(tcp::socket& s, std::string_view data) {
    beast::error_code ec;
    asio::write(s, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  void serve(tcp::socket& s) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    beast::error_code ec;
    http::read(s, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    // "/a?x=1" gives "/a". Without a query, find returns npos and substr keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    std::optional<std::string> range;
    if (auto it = req.find(http::field::range); it != req.end()) range = std::string(it->value());

    // A copy taken under the lock, so a long or stalled answer does not hold mu, and a put() in
    // the meantime does not change the body being sent.
    std::optional<FakeFile> file;
    {
      std::lock_guard l(mu);
      requests.push_back({target, range});
      if (auto it = files.find(path); it != files.end()) file = it->second;
    }
    if (!file) return answer_empty(s, 404);
    if (file->status != 0) return answer_empty(s, file->status);

    std::size_t from = 0;
    int status = 200;
    std::string extra;
    if (range && !file->ignore_ranges && range->starts_with("bytes=")) {
      // stoull stops at the dash, so only the start of the range counts. For "bytes=100-" and a
      // body of 1000 bytes the answer is 206 with "bytes 100-999/1000" and the last 900 bytes.
      from = std::stoull(range->substr(6));
      // Also turns away any range on an empty body, so size() - 1 below cannot wrap around.
      if (from >= file->body.size()) {
        return answer_empty(s, 416, fmt::format("Content-Range: bytes */{}\r\n", file->body.size()));
      }
      status = 206;
      extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, file->body.size() - 1, file->body.size());
    }
    const std::string_view body = std::string_view(file->body).substr(from);
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n{}", status, net::status_text(status).substr(4), extra);
    if (file->announce_length) head += fmt::format("Content-Length: {}\r\n", body.size());
    head += "\r\n";
    if (!send(s, head)) return;

    // The length announced above is that of the full body, so 1000 bytes with short_by 10 announce
    // 1000 and send 990. The min keeps a short_by larger than the body from wrapping around;
    // nothing is sent then.
    std::size_t to_send = body.size() - std::min(body.size(), file->short_by);
    std::size_t sent = 0;
    // Continues from sent, so the call after a stall sends only what is left. chunk has to be at
    // least 1, or sent would not move on.
    auto send_until = [&](std::size_t end) {
      while (sent < end) {
        const std::size_t n = std::min(file->chunk, end - sent);
        if (!send(s, body.substr(sent, n))) return false;
        sent += n;
      }
      return true;
    };
    if (file->stall_after) {
      if (!send_until(std::min(*file->stall_after, to_send))) return;
      std::unique_lock l(mu);
      // The condition also covers a release() that came before the stall, when no further notify
      // would follow.
      cv.wait(l, [&] { return released || stopping; });
      if (stopping) return;
    }
    if (!send_until(to_send)) return;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  void answer_empty(tcp::socket& s, int status, const std::string& extra = "") {
    // A text of four characters or fewer has nothing left after the cut, so a filler word stands
    // in as the phrase.
    const std::string phrase = net::status_text(status);
    const std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n{}Content-Length: 0\r\n\r\n", status,
                                         phrase.size() > 4 ? phrase.substr(4) : "Status", extra);
    (void)send(s, head);
    beast::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
};

FakeModelHost::FakeModelHost(uint16_t port) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl_->accept();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeModelHost::~FakeModelHost() {
  // The order matters. Once the accept thread is joined, no new worker can appear. The flag and
  // the shutdowns then end the stalled waits and blocked reads or writes.
  impl_->io.stop();
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    for (auto& s : impl_->sockets) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Moved out so that the joins happen without mu, which a waking worker needs before it can
    // finish.
    workers.swap(impl_->workers);
  }
  impl_->cv.notify_all();
  for (auto& w : workers) w.join();
}

std::string FakeModelHost::url() const {
  // Asks the acceptor rather than the constructor argument, so that port 0 shows the port really
  // bound.
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeModelHost::put(const std::string& path, FakeFile file) {
  std::lock_guard l(impl_->mu);
  impl_->files[path] = std::move(file);
}

void FakeModelHost::put_registry(const std::string& version, const nlohmann::json& models, int status) {
  put("/api/v1/models/list/uzu/" + version,
      FakeFile{.body = nlohmann::json{{"models", models}}.dump(), .status = status});
}

void FakeModelHost::release() {
  {
    std::lock_guard l(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::vector<FakeModelHost::Request> FakeModelHost::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<FakeModelHost::Request> FakeModelHost::requests_for(const std::string& path) const {
  std::vector<Request> out;
  // requests() returns a copy, so the filtering runs without the lock.
  for (auto& r : requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

nlohmann::json FakeModelHost::config_overlay() const { return {{"model_host", url()}, {"uzu_registry_origin", url()}}; }

}  // namespace corvale::fakes
