#include "host/events.h"

namespace corvale::host {

EventBus::Subscription EventBus::subscribe(std::optional<std::string> label, Sink sink) {
  auto slot = std::make_shared<Slot>();
  slot->label = std::move(label);
  slot->fn = std::move(sink);
  std::lock_guard l(mu_);
  auto id = next_++;
  sinks_.emplace(id, std::move(slot));
  return id;
}

void EventBus::unsubscribe(Subscription id) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(mu_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return;
    slot = std::move(it->second);
    sinks_.erase(it);
  }
  // The sink's captures go now, not with the last copy of the slot: a fan-out in flight may hold
  // that copy past the owner, and the captures (sockets, timers) must not outlive what they use.
  // A sink unsubscribing itself is still running: its fan-out drops it once the call ends.
  Sink gone;
  std::lock_guard l(slot->mu);
  slot->alive = false;
  if (!slot->calling) gone = std::move(slot->fn);
}

Result<> EventBus::emit(std::string_view name, const nlohmann::json& payload) {
  return deliver(std::nullopt, name, payload);
}

Result<> EventBus::emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload) {
  return deliver(std::string(label), name, payload);
}

Result<> EventBus::deliver(std::optional<std::string> target, std::string_view name, const nlohmann::json& payload) {
  Event ev{std::move(target), std::string(name), payload, {}};
  try {
    ev.message = nlohmann::json{{"event", ev.name}, {"payload", payload}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail("Failed to serialize the payload of event {}: {}", name, e.what());
  }
  fan_out(ev);
  return {};
}

Result<> EventBus::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  Event ev{std::nullopt, std::string(name), {}, {}};
  try {
    nlohmann::ordered_json message;
    message["event"] = ev.name;
    message["payload"] = payload;
    ev.message = message.dump();
    ev.payload = nlohmann::json::parse(payload.dump());
  } catch (const nlohmann::json::exception& e) {
    return fail("Failed to serialize the payload of event {}: {}", name, e.what());
  }
  fan_out(ev);
  return {};
}

void EventBus::fan_out(const Event& ev) {
  std::vector<std::shared_ptr<Slot>> chosen;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, slot] : sinks_) {
      if (!slot->label || !ev.target || *slot->label == *ev.target) chosen.push_back(slot);
    }
  }
  // Outside the bus lock, so that a sink may subscribe or unsubscribe (emitting is not allowed:
  // see events.h).
  for (const auto& slot : chosen) {
    Sink gone;  // outside the slot lock: its captures may use the bus as they go
    std::lock_guard l(slot->mu);
    if (!slot->alive) continue;
    slot->calling = true;
    slot->fn(ev);
    slot->calling = false;
    if (!slot->alive) gone = std::move(slot->fn);
  }
}

EventRecorder::EventRecorder(EventBus& bus) : bus_(bus) {
  sub_ = bus_.subscribe(std::nullopt, [this](const Event& ev) {
    std::lock_guard l(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  });
}

EventRecorder::~EventRecorder() { bus_.unsubscribe(sub_); }

std::vector<Event> EventRecorder::events() const {
  std::lock_guard l(mu_);
  return events_;
}

std::vector<Event> EventRecorder::named(std::string_view name) const {
  std::lock_guard l(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool EventRecorder::wait_for(std::string_view name, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void EventRecorder::clear() {
  std::lock_guard l(mu_);
  events_.clear();
}

}  // namespace corvale::host
