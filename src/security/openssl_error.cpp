/*
 * Turns OpenSSL's oldest queued error into text, taking it before the clear that would lose it.
 */
#include "security/openssl_error.h"

#include <openssl/err.h>

namespace corvale::crypto {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace corvale::crypto
