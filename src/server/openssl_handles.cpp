/*
 * Turns the oldest error on this thread's OpenSSL error queue into text and empties the queue;
 * with no error queued it gives "unknown error".
 */
#include "server/openssl_handles.h"

#include <openssl/err.h>

#include <array>

namespace zorvat {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace zorvat
