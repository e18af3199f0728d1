#pragma once
// OpenSSL's error queue as text, for the messages of the notes' crypto and token verification.
#include <string>

namespace corvale::crypto {

// The oldest error in OpenSSL's queue of this thread as text; the queue is emptied.
std::string openssl_error();

}  // namespace corvale::crypto
