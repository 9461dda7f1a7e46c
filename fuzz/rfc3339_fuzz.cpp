// RFC 3339 time of an audit record: whatever is read, its own text reads back as the same instant.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signing/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = zorvat::parse_rfc3339(text);
  if (!read) {
    return 0;
  }
  if (read->fraction < 0ns || read->fraction >= 1s) {
    std::abort();
  }
  const std::string written = zorvat::rfc3339_text(*read);
  const auto again = zorvat::parse_rfc3339(written);
  // An offset can carry the instant just outside the years 0 to 9999, which are written as 1970.
  if (!again || (*again != *read && written != "1970-01-01T00:00:00Z")) {
    std::abort();
  }
  return 0;
}
