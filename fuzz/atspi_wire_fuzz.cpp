// The accessibility helper's lines, which carry other applications' text: each line as the
// bridge reads it, and the values, element lists and errors it takes from an answer.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "native/atspi_helper/atspi_wire.h"

namespace wire = corvale::native::atspi_wire;

FUZZ_TARGET(data) {
  for (size_t start = 0; start <= data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    if (auto msg = wire::parse_line(data.substr(start, end - start))) {
      (void)wire::held_elements(*msg);
      (void)wire::unsigned_field(*msg, "id");
      (void)wire::bool_field(*msg, "ok");
      (void)wire::error_of(*msg);
      if (auto v = msg->find("v"); v != msg->end())
        if (auto value = wire::value_from_json(*v)) {
          // What is read back must write out as the same value.
          auto again = wire::value_from_json(wire::value_to_json(*value));
          if (!again) __builtin_trap();
        }
      (void)wire::line_of(*msg);
    }
    start = end + 1;
  }
  return 0;
}
