/*
 * _Exit skips atexit handlers and destructors, so both standard streams are flushed by hand first.
 */
#include "util/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zorvat {

void fatal(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace zorvat
