// Minisign public keys and signatures, and a check of the input against them.
#include "fuzz/input.h"
#include "updater/minisign.h"

namespace ms = corvale::minisign;

FUZZ_TARGET(data) {
  // Input: a key line, a newline, then the signature file (plain or Base64).
  auto nl = data.find('\n');
  std::string_view key_text = data.substr(0, nl);
  std::string_view sig_text = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
  auto key = ms::parse_public_key(key_text);
  auto sig = ms::parse_signature(sig_text);
  auto sig64 = ms::parse_base64_signature(sig_text);
  if (key && sig) (void)ms::verify_bytes(*key, *sig, data);
  if (key && sig64) (void)ms::verify_bytes(*key, *sig64, sig_text);
  return 0;
}
