#pragma once
// The optional polish of a finished dictation by the desktop API. It never fails: every problem
// gives the input back with `changed` false. A trimmed text of at most 2 bytes is not sent. A
// failed call logs "Dictation polish failed (falling back cleanly): {message}" at warn level
// (target corvale::cloud::polish); text, token and words are never logged.
// Threads: a coroutine on the runtime's io threads; holds no state.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/desktop_api.h"

namespace corvale::cloud_dictation {

// mode: "live" or "paste", the road the dictation took.
boost::asio::awaitable<PolishResult> polish_dictation(const DesktopApi& api, std::string bearer, std::string text,
                                                      std::vector<std::string> custom_words, std::string language,
                                                      std::string mode);

}  // namespace corvale::cloud_dictation
