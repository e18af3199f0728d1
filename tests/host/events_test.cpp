// The event bus's sinks: what a sink holds goes when it is unsubscribed, but not while it runs.
#include "host/events.h"

#include <memory>

#include <gtest/gtest.h>

namespace corvale::host {
namespace {

struct Probe {
  bool* gone;
  ~Probe() { *gone = true; }
};

TEST(EventBusSinks, ASinkThatUnsubscribesItselfKeepsItsCapturesUntilItsCallEnds) {
  EventBus bus;
  bool gone = false;
  bool gone_inside = true;
  int calls = 0;
  EventBus::Subscription id = 0;
  auto probe = std::make_shared<Probe>(&gone);
  id = bus.subscribe(std::nullopt, [&bus, &id, &gone_inside, &calls, probe](const Event&) {
    // Read through the captures before unsubscribing, so that a sink destroyed too early shows
    // in the flag rather than as a read of freed memory.
    auto* inside = &gone_inside;
    bool* flag = probe->gone;
    ++calls;
    bus.unsubscribe(id);
    *inside = *flag;
  });
  probe.reset();

  ASSERT_TRUE(bus.emit("first", nullptr));
  EXPECT_FALSE(gone_inside);
  EXPECT_TRUE(gone) << "the captures go once the call has ended";
  ASSERT_TRUE(bus.emit("second", nullptr));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvale::host
