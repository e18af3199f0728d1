/*
 * Runs a set of fake cloud services inside the test process, on one io_context served by one
 * background thread. The services share a single state object that holds options, scripted faults
 * and a log. Tests steer them either through direct calls or through control requests under
 * /_fake/, which arrive at the desktop API service and end in the same functions. Construction
 * joins every service before the thread starts, and destruction stops the thread before it takes
 * anything apart.
 */
#include "fakes/fake_cloud.h"

#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/fake_desktop_api.h"
#include "fakes/fake_dictate.h"
#include "fakes/fake_live.h"
#include "fakes/fake_soniox.h"

namespace corvale::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

struct FakeCloud::Impl {
  CloudState state;
  // Held by pointer so that the destructor can destroy it at a chosen moment, while the state its
  // connections use is still there.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Keeps run() from returning while no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io->get_executor()};
  // Bound but never listening: the live service's address until its fake joins refuses connections.
  tcp::socket closed_port{*io};
  // Guards the map, not the services in it. find() hands out a raw pointer after unlocking, which
  // stays valid as long as that entry is not replaced or cleared.
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<FakeService>> services;
  std::thread thread;

  FakeService* find(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second.get();
  }

  // An address announced through the options wins over the real one for "dictate". After that
  // comes the joined service, then the refusing port for "live", and any other name gives nothing.
  std::optional<std::string> url_of(const std::string& name) const {
    if (name == "dictate")
      if (auto announced = state.options().dictate_url) return *announced;
    if (auto* s = find(name)) return s->url();
    if (name == "live") return "ws://127.0.0.1:" + std::to_string(closed_port.local_endpoint().port()) + "/live";
    return std::nullopt;
  }

  // All faults are parsed and checked before the state is touched, so a list whose third entry is
  // bad adds none of them.
  Result<void> script(const std::string& service, const json& faults) {
    FakeService* s = find(service);
    if (!s) return fail("unknown service \"{}\"", service);
    if (!faults.is_array()) return fail("\"faults\" must be a list");
    std::vector<Fault> parsed;
    for (const auto& j : faults) {
      auto f = Fault::parse(j);
      if (!f) return std::unexpected(f.error());
      if (auto ok = s->check_fault(*f); !ok) return ok;
      parsed.push_back(std::move(*f));
    }
    state.script(service, std::move(parsed));
    return {};
  }

  Result<void> set_up(const std::string& service, bool up) {
    FakeService* s = find(service);
    if (!s) return fail("unknown service \"{}\"", service);
    return s->set_up(up);
  }

  std::pair<int, json> control(const std::string& method, const std::string& path, const std::string& body) {
    auto answer = [](const Result<void>& r) -> std::pair<int, json> {
      if (!r) return {400, {{"error", r.error().message}}};
      return {200, nullptr};
    };
    // Answered ahead of the body checks because a GET carries no JSON; everything below needs a
    // POST.
    if (method == "GET" && path == "/_fake/log") return {200, state.log()};
    if (method != "POST") return {404, {{"error", "not found"}}};
    // Parsing without exceptions turns bad text into a discarded value, which is not an object and
    // so gets the 400 answer below.
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return {400, {{"error", "the body must be a JSON object"}}};
    auto service = j.contains("service") && j["service"].is_string() ? j["service"].get<std::string>() : "";
    // A request without "faults" passes null, which script() refuses as not being a list.
    if (path == "/_fake/script") return answer(script(service, j.value("faults", json())));
    if (path == "/_fake/up") {
      if (!j.contains("up") || !j["up"].is_boolean()) return {400, {{"error", "\"up\" must be true or false"}}};
      return answer(set_up(service, j["up"].get<bool>()));
    }
    if (path == "/_fake/options") return answer(state.set_options(j));
    return {404, {{"error", "not found"}}};
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  impl_->closed_port.open(tcp::v4());
  // Port 0 lets the system pick a free one, so several instances can run side by side.
  impl_->closed_port.bind({asio::ip::address_v4::loopback(), 0});
  join(std::make_unique<FakeDesktopApi>(FakeDesktopApi::Deps{
      *impl_->io, impl_->state, [impl = impl_.get()](const std::string& name) { return impl->url_of(name); },
      [impl = impl_.get()](const std::string& method, const std::string& path, const std::string& body) {
        return impl->control(method, path, body);
      }}));
  join(std::make_unique<FakeSoniox>(*impl_->io, impl_->state));
  join(std::make_unique<FakeDictate>(*impl_->io, impl_->state));
  join(std::make_unique<FakeLiveService>(*impl_->io, impl_->state));
  // Started last, so no handler runs while the services are still being joined.
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

// The order matters: stop() makes run() return without waiting for open connections, and only
// after join() is it certain that no handler is using a service.
FakeCloud::~FakeCloud() {
  impl_->work.reset();
  impl_->io->stop();
  impl_->thread.join();
  impl_->services.clear();  // their listeners close while the io_context still exists
  boost::system::error_code ignored;
  impl_->closed_port.close(ignored);
  impl_->io.reset();  // destroys the connections still being served
}

std::string FakeCloud::desktop_api_url() const { return impl_->find("desktop_api")->url(); }
std::string FakeCloud::soniox_url() const { return impl_->find("soniox")->url(); }
std::string FakeCloud::dictate_url() const { return impl_->find("dictate")->url(); }
// The cast relies on the constructor having registered a FakeDictate under this name; joining
// another type as "dictate" would break it.
std::string FakeCloud::dictate_origin() const { return static_cast<FakeDictate*>(impl_->find("dictate"))->origin(); }
std::string FakeCloud::live_url() const { return impl_->find("live")->url(); }
std::string FakeCloud::control_url() const { return desktop_api_url(); }

json FakeCloud::info() const {
  return {{"desktop_api", desktop_api_url()},
          {"soniox", soniox_url()},
          {"dictate", dictate_url()},
          {"live", live_url()},
          {"control", control_url()},
          {"config", {{"backend_origin", desktop_api_url()}, {"live_dictate_origin", dictate_origin()}}}};
}

std::pair<int, json> FakeCloud::answer_desktop_api(const std::string& path, const std::string& authorization,
                                                   const std::string& body) {
  auto* api = static_cast<FakeDesktopApi*>(impl_->find("desktop_api"));
  // Runs on the io_context like a real request instead of calling the service from the test's
  // thread. The arguments are captured by reference, so the call has to finish before this
  // returns.
  return on_io(*impl_->io, [&] { return api->answer(path, authorization, body); });
}

Result<void> FakeCloud::script(const std::string& service, const json& faults) {
  return impl_->script(service, faults);
}
Result<void> FakeCloud::set_up(const std::string& service, bool up) { return impl_->set_up(service, up); }
Result<void> FakeCloud::set_options(const json& options) { return impl_->state.set_options(options); }
json FakeCloud::log() const { return impl_->state.log(); }

asio::io_context& FakeCloud::io() { return *impl_->io; }
CloudState& FakeCloud::state() { return impl_->state; }

// The name is read before the service is moved from. A second service with the same name replaces
// and destroys the first, which invalidates pointers that find() gave out for it.
void FakeCloud::join(std::unique_ptr<FakeService> service) {
  std::lock_guard lock(impl_->mu);
  std::string name = service->name();
  impl_->services[name] = std::move(service);
}

}  // namespace corvale::fakes
