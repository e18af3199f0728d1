/*
 * Builds the text for a WebSocket's end: code 1000 with reason "bye" gives "socket closed (1000
 * bye)".
 */
#include "cloud/close.h"

#include <fmt/format.h>

namespace corvale::cloud_dictation {

std::string describe_close(const std::optional<CloseFrame>& frame) {
  if (!frame || !frame->code) return "socket closed";
  return fmt::format("socket closed ({} {})", *frame->code, frame->reason);
}

}  // namespace corvale::cloud_dictation
