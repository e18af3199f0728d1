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
// "AXHelp" is unreadable; "AXManualAccessibility" and "AXEnhancedUserInterface" are accepted and
// change nothing (toolkits here build their trees without being asked).
//
// Owner: one backend per process, made on first use and never destroyed (libatspi keeps global
// state and cannot be initialised twice); stop_linux_accessibility() ends its thread at the
// desktop's detach, after which every call fails at once (APIDisabled, empty answers).
//
// Threads: libatspi is not thread-safe, so one thread of the backend ("atspi") makes every AT-SPI
// call and runs libatspi's D-Bus dispatch on a main context of its own. Callers on any thread
// queue a call and wait for its answer up to the element's messaging timeout plus 2 s (3 s
// without one); a call not answered by then gives CannotComplete and its late answer is
// dropped. The trust check talks to the session bus from the caller's thread and never queues
// behind element calls. No lock of the backend is held while a caller waits or while AT-SPI runs.
// The "AXFrontmost" set and the "AXRaise" action ask the installed Workspace to activate the
// element's process, from the caller's thread (never the AT-SPI thread, so the Workspace may
// call accessibility_application_name meanwhile).
//
// Elements: a handle is a stable id mapped to one AtspiAccessible reference; the same accessible
// always gets the same id. Every element handed out adds one count, release() takes one, and at
// zero the reference is dropped; handles whose remote object is gone answer InvalidElement, and
// when the table grows large the gone ones are swept out.
//
// Privacy: names, values and titles read from other applications are never logged (lengths,
// roles and counts only).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/accessibility.h"

namespace corvale::native {

// The process's AT-SPI backend, its thread started on the first call (it connects to the
// accessibility bus in the background; calls made meanwhile wait for it within their limit).
std::shared_ptr<Accessibility> linux_accessibility();

// The name of pid's application in the accessibility tree; none when the backend is not running,
// the process has no application there, or its name is empty. Waits at most 1 s. Never call it
// from inside an AT-SPI call of the backend.
std::optional<std::string> accessibility_application_name(int32_t pid);

// Ends the backend's thread (the desktop's detach). Waits for the call in progress.
void stop_linux_accessibility();

}  // namespace corvale::native
