#pragma once
// GLib's main loop as the driver of host::EventLoop: the loop's queue is drained from a GLib
// source that an eventfd wakes, so GTK's events and the application's posted jobs run on one
// thread, one at a time. Every GTK, GDK and WebKit call belongs on that thread.
//
// Owner: the EventLoop (set_driver) keeps the driver; make it on the main thread before
// EventLoop::run. wake() and quit() are safe from any thread. Runs the default GLib context.
#include <memory>

#include "host/event_loop.h"
#include "util/result.h"

namespace corvale::native {

// Fails when the eventfd cannot be made.
Result<std::shared_ptr<host::EventLoop::Driver>> make_glib_driver();

}  // namespace corvale::native
