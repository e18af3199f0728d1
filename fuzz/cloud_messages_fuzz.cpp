// Messages from the speech services: Soniox responses and live-service messages, then the live
// text pipeline's cleaning of what they carry.
#include "cloud/live_session.h"
#include "cloud/soniox.h"
#include "fuzz/input.h"
#include "util/hidden_controls.h"
#include "util/unicode.h"

namespace cd = corvale::cloud_dictation;

FUZZ_TARGET(data) {
  if (auto r = cd::parse_soniox_response(data))
    for (const auto& t : r->tokens) {
      auto c = corvale::unicode::without_hidden_controls(t.text);
      if (corvale::unicode::without_hidden_controls(c.text).removed != 0) __builtin_trap();
    }
  (void)cd::parse_live_message(data);
  std::vector<std::string> words;
  for (auto w : corvale::unicode::unicode_split(data.substr(0, 4096))) words.emplace_back(w);
  (void)cd::soniox_config_message("key", "en", words, words);
  return 0;
}
