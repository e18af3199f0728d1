// The model host's Content-Range on a resumed download.
#include <string>

#include "engines/model_files.h"
#include "fuzz/input.h"

FUZZ_TARGET(data) {
  if (auto r = corvale::model::parse_content_range(data)) {
    // Both ends are inclusive: 0-99 of 100 passes, 0-100 of 100 traps. Without a total only the
    // order of the ends is checked.
    if (r->last < r->first || (r->total && *r->total <= r->last)) __builtin_trap();
    std::string again = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" +
                        (r->total ? std::to_string(*r->total) : std::string("*"));
    // Written back out, the range must parse to an equal result.
    if (corvale::model::parse_content_range(again) != r) __builtin_trap();
  }
  return 0;
}
