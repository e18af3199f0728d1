// A reply line from the LLM sidecar and the two values read from its data.
#include "fuzz/input.h"
#include "sidecars/llm_sidecar_protocol.h"

namespace ls = corvale::llm_sidecar;

FUZZ_TARGET(data) {
  auto reply = ls::parse_reply_line(data);
  if (!reply) return 0;
  (void)ls::read_text(*reply);
  (void)ls::read_loaded(*reply);
  return 0;
}
