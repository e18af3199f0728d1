#include "fakes/fake_soniox.h"

#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeSoniox::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::set<std::string> keys;
  Script script;
  std::vector<Log> logs;
  std::vector<std::thread> sessions;

  void serve(tcp::socket socket) {
    size_t index;
    Script s;
    {
      std::lock_guard lock(mu);
      index = logs.size();
      logs.emplace_back();
      s = script;
    }
    auto log = [&](auto fn) {
      std::lock_guard lock(mu);
      fn(logs[index]);
    };
    beast::error_code ec;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    std::string config = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    log([&](Log& l) { l.config = config; });
    auto j = nlohmann::json::parse(config, nullptr, false);
    bool known = false;
    {
      std::lock_guard lock(mu);
      known = j.is_object() && j.contains("api_key") && j["api_key"].is_string() && keys.count(j["api_key"]);
    }
    ws.text(true);
    if (!known) {
      ws.write(asio::buffer(std::string(R"({"error_code":401,"error_message":"Invalid API key"})")), ec);
      ws.close(websocket::close_code::policy_error, ec);
      return;
    }
    bool valid = j.value("model", "") == "stt-rt-v4" && j.value("audio_format", "") == "pcm_s16le" &&
                 j.value("sample_rate", 0) == 16000 && j.value("num_channels", 0) == 1;
    if (!valid) {
      ws.write(asio::buffer(std::string(R"({"error_code":400,"error_message":"Invalid configuration"})")), ec);
      ws.close(websocket::close_code::policy_error, ec);
      return;
    }
    for (;;) {
      ws.read(buf, ec);
      if (ec == websocket::error::closed) {
        log([](Log& l) { l.client_closed = true; });
        return;
      }
      if (ec) return;
      if (!ws.got_text()) {
        size_t n = buf.size();
        log([&](Log& l) { l.audio_sizes.push_back(n); });
        buf.consume(n);
        if (s.close_on_audio) {
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(s.close_on_audio->first),
                                           s.close_on_audio->second),
                   ec);
          // read until the client's answer so that the close completes
          while (!ec) ws.read(buf, ec);
          return;
        }
        continue;
      }
      bool end = buf.size() == 0;
      buf.consume(buf.size());
      if (!end) continue;
      log([](Log& l) { l.got_end = true; });
      ws.text(true);
      for (const auto& m : s.after_end) ws.write(asio::buffer(m), ec);
      if (!s.never_finish) ws.write(asio::buffer(std::string(R"({"tokens":[],"finished":true})")), ec);
    }
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::lock_guard lock(mu);
      sessions.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      accept();
    });
  }
};

FakeSoniox::FakeSoniox() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeSoniox::~FakeSoniox() {
  impl_->io.stop();
  impl_->thread.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& t : sessions) t.join();  // sessions end when their clients close or drop
}

std::string FakeSoniox::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/soniox";
}

void FakeSoniox::issue_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->keys.insert(std::move(key));
}

void FakeSoniox::set_script(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(s);
}

std::vector<FakeSoniox::Log> FakeSoniox::log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logs;
}

}  // namespace corvale::fakes
