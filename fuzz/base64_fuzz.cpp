// Strict base64: whatever decodes must encode back to the very same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = zorvat::base64_decode(text)) {
    if (zorvat::base64_encode(*bytes) != text) {
      std::abort();
    }
  }
  return 0;
}
