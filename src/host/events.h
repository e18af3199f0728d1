#pragma once
// Events from the back end to the pages: to every window, or to the one window of a label. Each
// subscriber (a page's event socket, a test's recorder) receives the events meant for it.
//
// Owner: the App owns the one EventBus (App::events()). A subscriber unsubscribes before it goes;
// unsubscribe waits for its sink's call in flight. EventRecorder subscribes when it is made and
// unsubscribes when it is destroyed.
//
// Threads: any thread emits; every chosen sink runs on the emitting thread before emit returns.
// The calls of one sink are serialised; different sinks may run at once on different threads. A
// sink receives one emitter's events in that emitter's order, with no order between emitters.
//
// Locks: the bus lock guards the subscription table and is never held while a sink runs; a sink's
// slot lock is held across each of its calls. A sink may subscribe or unsubscribe (itself too: the
// slot lock is recursive) but must not emit, nor wait for a thread that may be emitting to it: two
// sinks emitting on two threads would each wait for the other's slot. An emitter may hold its own
// locks while emitting as long as no sink takes them; a page socket's sink and EventRecorder take
// only their own lock (the socket's sink also posts to its executor).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvale::host {

struct Event {
  std::optional<std::string> target;  // none: every window
  std::string name;
  nlohmann::json payload;
  std::string message;  // {"event": name, "payload": value}, serialised once for every subscriber
};

class EventBus {
 public:
  using Sink = std::function<void(const Event&)>;
  using Subscription = uint64_t;

  // A sink must be quick and must not emit (it runs on the emitting thread, under its slot).
  // label none: every event, whatever its target (recorders); a label: the events to every
  // window and those aimed at that label.
  Subscription subscribe(std::optional<std::string> label, Sink sink);
  void unsubscribe(Subscription id);

  // Fails only when the payload cannot be written as JSON (text that is not UTF-8).
  Result<> emit(std::string_view name, const nlohmann::json& payload);
  Result<> emit_to(std::string_view label, std::string_view name, const nlohmann::json& payload);
  // To every window, the payload's members in the order they were written (records whose key
  // order is part of their contract); `Event::payload` holds the same value.
  Result<> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload);

 private:
  Result<> deliver(std::optional<std::string> target, std::string_view name, const nlohmann::json& payload);
  void fan_out(const Event& ev);

  std::mutex mu_;
  Subscription next_ = 1;
  // A slot serialises the calls of one sink; unsubscribe waits for a call in flight, so that a
  // sink's owner may go as soon as it has unsubscribed.
  struct Slot {
    std::optional<std::string> label;
    Sink fn;
    std::recursive_mutex mu;
    bool alive = true;
    bool calling = false;  // under mu: fn is running (only the lock's holder can see it set)
  };
  std::map<Subscription, std::shared_ptr<Slot>> sinks_;
};

// Keeps every event it sees, for tests and the simulated platform.
class EventRecorder {
 public:
  explicit EventRecorder(EventBus& bus);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  // Waits until `count` events of that name have been seen, or the timeout; false on the timeout.
  bool wait_for(std::string_view name, size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clear();

 private:
  EventBus& bus_;
  EventBus::Subscription sub_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace corvale::host
