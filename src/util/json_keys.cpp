/*
 * Finds repeated keys by letting the JSON library's SAX parser drive a handler that keeps a stack
 * of key sets. A callback that returns false stops the parse, and check_json_keys then moves the
 * duplicate or the error text out of the handler.
 */
#include "util/json_keys.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::util {
namespace {

using json = nlohmann::json;

struct DuplicateCheck : json::json_sax_t {
  // One set per open object, innermost last, so {"a":{"a":1}} has no duplicate: the inner key goes
  // into its own set.
  std::vector<std::set<std::string>> objects;
  std::optional<std::string> duplicate;
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override {
    objects.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (objects.back().insert(k).second) return true;
    duplicate = k;
    // Stops the parse at the first repeat, leaving ok false and the error text empty.
    return false;
  }
  bool end_object() override {
    objects.pop_back();
    return true;
  }
  bool start_array(size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

}  // namespace

JsonKeyCheck check_json_keys(std::string_view text) {
  DuplicateCheck sax;
  JsonKeyCheck out;
  out.ok = json::sax_parse(text, &sax);
  out.duplicate = std::move(sax.duplicate);
  out.parse_error = std::move(sax.error);
  if (out.parse_error.starts_with("[json.exception.")) {
    // The prefix ends at the first "] "; without one the text stays whole.
    auto end = out.parse_error.find("] ");
    if (end != std::string::npos) out.parse_error.erase(0, end + 2);
  }
  return out;
}

}  // namespace corvale::util
