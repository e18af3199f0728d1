#pragma once
// Whether a separating space goes in front of dictated text: one rule looks at the character
// just before the caret in the target application, the other at the first character of the
// text. Neither fails; the first reads Accessibility (any thread), the second is pure.
#include <cstdint>
#include <string_view>

namespace corvale::leading_space {

bool needs_leading_space(int32_t pid);
// `text` is not empty.
bool should_prepend_space(bool leading_space, std::string_view text);

}  // namespace corvale::leading_space
