/*
 * Sends a finished dictation to the desktop API for polishing and hands back the caller's own text
 * whenever no usable answer comes.
 */
#include "cloud/polish.h"

#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

namespace {
auto logger() { return log::get("corvale::cloud::polish"); }
}  // namespace

boost::asio::awaitable<PolishResult> polish_dictation(const DesktopApi& api, std::string bearer, std::string text,
                                                      std::vector<std::string> custom_words, std::string language,
                                                      std::string mode) {
  // Only the length test uses the trimmed text; the caller gets the input back with its white
  // space.
  if (unicode::unicode_trim(text).size() <= 2) co_return PolishResult{std::move(text), false};
  // The body holds a copy of text, because the original must survive the call for the fallbacks
  // below.
  nlohmann::json body = {
      {"text", text}, {"medicalDictionary", nlohmann::json(custom_words)}, {"language", language}, {"mode", mode}};
  auto reply =
      co_await post_desktop_api<PolishResult>(api, std::move(bearer), std::string(kPolishPath), body, kPolishTimeout);
  if (!reply) {
    logger()->warn("Dictation polish failed (falling back cleanly): {}", reply.error().message);
    co_return PolishResult{std::move(text), false};
  }
  // An empty answer counts as a failure, so it cannot wipe out the dictation.
  if (reply->text.empty()) co_return PolishResult{std::move(text), false};
  co_return std::move(*reply);
}

}  // namespace corvale::cloud_dictation
