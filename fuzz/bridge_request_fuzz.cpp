// The bridge's reading of a request: the header block and target (path and query) as the
// session reads them, then the /ipc body as handle_ipc does (nesting check first).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "host/ipc.h"
#include "util/url.h"

namespace http = boost::beast::http;

FUZZ_TARGET(data) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  parser.header_limit(16 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (!parser.is_header_done()) return 0;
  std::string_view target(parser.get().target().data(), parser.get().target().size());
  auto qpos = target.find('?');
  (void)corvale::util::parse_query(qpos == std::string_view::npos ? std::string_view{} : target.substr(qpos + 1));
  const std::string& body = parser.get().body();
  if (corvale::host::ipc::nesting_depth(body) > corvale::host::ipc::kMaxNesting) return 0;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("cmd") && j["cmd"].is_string()) (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
