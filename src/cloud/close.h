#pragma once
// The text that names how a WebSocket ended, for the live and Soniox roads' errors:
// "socket closed" without a close frame (or one without a code), else "socket closed ({code} {reason})"
// with the code as received; an empty reason leaves the space before the parenthesis.
#include <cstdint>
#include <optional>
#include <string>

namespace corvale::cloud_dictation {

struct CloseFrame {
  std::optional<uint16_t> code;  // absent: a close frame without a code
  std::string reason;
};

std::string describe_close(const std::optional<CloseFrame>& frame);

}  // namespace corvale::cloud_dictation
