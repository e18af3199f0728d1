// URLs: the WHATWG parser and the query and percent codecs.
#include "fuzz/input.h"
#include "net/whatwg_url.h"
#include "util/url.h"

FUZZ_TARGET(data) {
  (void)corvale::net::parse_whatwg_url(data);
  (void)corvale::util::parse_query(data);
  (void)corvale::util::percent_encode(corvale::util::percent_decode(data));
  return 0;
}
