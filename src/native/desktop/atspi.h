#pragma once
// Accessibility of other applications on the Linux desktop, over AT-SPI (libatspi): their
// elements under the AX names the delivery and EMR code read and write, the trust (the
// accessibility bus answers and org.a11y.Status IsEnabled is true), and the application names of
// the accessibility tree for the Workspace.
//
// Roles: text or entry → "AXTextField" (single-line) or "AXTextArea" (multi-line); password text →
// "AXTextField" with subrole "AXSecureTextField" (its text is never requested); label →
// "AXStaticText"; web document → "AXWebArea"; frame, window, dialog → "AXWindow"; heading, link,
// table cell, combo box, check box, slider, scroll bar, menu bar, tool bar by their AX names.
// "AXChildren" lists an element's children in reading order (rows from the top, each row from the
// left) when all of them have a place on screen, else in the toolkit's order. "AXHelp" is
// unreadable; "AXManualAccessibility" and "AXEnhancedUserInterface" are accepted and change nothing
// (toolkits here build their trees without being asked).
//
// Processes: libatspi is not thread-safe and keeps one D-Bus connection per process, which GTK's
// accessibility bridge (loaded into this process for our own windows) uses too. So this process
// never calls libatspi: a helper of ours, corvale-atspi
// (native/atspi_helper/atspi_helper_linux.cpp, beside the program's executable), makes every
// AT-SPI call, one at a time, and answers over a socket pair in the line protocol of
// native/atspi_helper/atspi_wire.h. It is started on first use and again by the first call after
// it ended; a helper that ended within 5 s of its start waits 250 ms, doubling up to 30 s, before
// the next start. A helper that sits on a request for 20 s is ended as stuck.
// The calls in flight when it ends fail at once (CannotComplete), and the handles it gave answer
// InvalidElement from then on. stop_linux_accessibility() ends it at the desktop's detach (and at
// exit), after which every call fails at once (APIDisabled, empty answers); so do the calls while
// it cannot be started.
//
// Threads: callers on any thread send a request and wait for its answer up to the element's
// messaging timeout (2 s when none was set) plus 2 s; a call not answered by then gives
// CannotComplete and its late answer is dropped (the elements it held given back). Two threads of
// ours carry the lines ("atspi-read", "atspi-write"). The trust check talks to the session bus
// from the caller's thread and never queues behind element calls. No lock is held while a caller
// waits. The "AXFrontmost" set and the "AXRaise" action ask the installed Workspace to activate
// the element's process, from the caller's thread (so the Workspace may call
// accessibility_application_name meanwhile).
//
// Elements: a handle is a stable id mapped to one AtspiAccessible reference in the helper; the
// same accessible always gets the same id from one helper. Every element handed out adds one
// count, release() takes one, and at zero the reference is dropped; handles whose remote object
// is gone answer InvalidElement, and when the table grows large the gone ones are swept out.
//
// Privacy: names, values and titles read from other applications are never logged (lengths,
// roles and counts only).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/accessibility.h"

namespace corvale::native {

// The process's AT-SPI backend, its helper started on the first call (it connects to the
// accessibility bus in the background; calls made meanwhile wait for it within their limit).
std::shared_ptr<Accessibility> linux_accessibility();

// The name of pid's application in the accessibility tree; none when the backend is not running,
// the process has no application there, or its name is empty. Waits at most 1 s.
std::optional<std::string> accessibility_application_name(int32_t pid);

// Ends the helper for good (the desktop's detach); the calls in flight fail.
void stop_linux_accessibility();

// How long the helper may sit on a request before it is ended as stuck (0: the 20 s default).
// For tests.
void set_accessibility_helper_hang_limit(std::chrono::milliseconds limit);

}  // namespace corvale::native
