/*
 * Holds the URL parser to two tables, one of inputs with the exact text they serialise back to and
 * one of inputs with the exact message of their refusal. Accepted URLs are also asked for their
 * port, their host and their text without the fragment. Every check parses afresh from a literal,
 * so the cases share no state and can be reordered or extended freely.
 */
#include "net/whatwg_url.h"

#include <gtest/gtest.h>

namespace corvale::net {
namespace {

TEST(WhatwgUrl, SerialisesAsBrowsersDo) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://App.Corvale.Example:443/a/./b/../c?x=1#f", "https://app.corvale.example/a/c?x=1#f"},
      {"  https://h.example\t/p\n  ", "https://h.example/p"},
      {"https:\\\\h.example\\a\\b", "https://h.example/a/b"},
      {"https:h.example/x", "https://h.example/x"},
      {"https://h.example:8443", "https://h.example:8443/"},
      {"https://u:p@h.example/", "https://u:p@h.example/"},
      {"https://a@b@h.example/", "https://a%40b@h.example/"},
      {"https://h.example/a b<>\"`{}?q='x y'#a b", "https://h.example/a%20b%3C%3E%22%60%7B%7D?q=%27x%20y%27#a%20b"},
      {"https://h.example/%2e%2E/x/.%2e/y", "https://h.example/y"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://0x7f.0.0.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://H%41.example/", "https://ha.example/"},
      {"mailto:a@b", "mailto:a@b"},
      {"foo://Host/x", "foo://Host/x"},
      {"file:///C|/x", "file:///C:/x"},
  };
  for (auto [in, out] : cases) {
    auto url = parse_whatwg_url(in);
    ASSERT_TRUE(url) << in << ": " << url.error().message;
    EXPECT_EQ(url->serialize(), out) << in;
  }
  auto u = *parse_whatwg_url("https://h.example:8443/p#frag");
  EXPECT_EQ(u.serialize(false), "https://h.example:8443/p");
  EXPECT_EQ(u.port_or_known_default(), 8443);
  // No port is written here, so the answer comes from the scheme; foo has no known default and
  // gives nullopt.
  EXPECT_EQ(parse_whatwg_url("wss://h/")->port_or_known_default(), 443);
  EXPECT_EQ(parse_whatwg_url("foo://h/")->port_or_known_default(), std::nullopt);
  EXPECT_FALSE(parse_whatwg_url("mailto:a@b")->host.has_value());
}

TEST(WhatwgUrl, RefusesWithTheReason) {
  // A scheme can't start with a digit, so 1https is read as a relative URL. 65536 is one past the
  // largest port. a%25b decodes to a%b, and the decoded % is what gets refused.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1https://h/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://:443/", "empty host"},
      {"https://h.example:65536/", "invalid port number"},
      {"https://h.example:8a/", "invalid port number"},
      {"https://xn--a.example/", "invalid international domain name"},
      {"https://a<b.example/", "invalid domain character"},
      {"https://a%25b.example/", "invalid domain character"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
  };
  for (auto [in, reason] : cases) {
    auto url = parse_whatwg_url(in);
    ASSERT_FALSE(url) << in << " gave " << url->serialize();
    EXPECT_EQ(url.error().message, reason) << in;
  }
}

}  // namespace
}  // namespace corvale::net
