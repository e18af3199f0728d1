#pragma once
// The clipboard plugin of the pages: "plugin:clipboard-manager|write_text" {"text"} writes one
// plain-text item to the general pasteboard; "plugin:clipboard-manager|read_text" answers its
// plain text (null when there is none). On the simulated platform it also adds the `pasteboard`
// verb ({"plain", "rtf", "html"}) unless the simulated desktop added it first. Main thread.
#include <memory>

namespace corvale::host {
class Plugin;
}

namespace corvale::native {

std::unique_ptr<host::Plugin> make_clipboard_plugin();

}  // namespace corvale::native
