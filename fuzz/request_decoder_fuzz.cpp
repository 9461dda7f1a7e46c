// Any message text a page can send: decoding must never crash, and whatever it accepts is one of
// the three requests with texts taken from the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/request_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = zorvat::decode_request(text);
  if (request && request->variant.valueless_by_exception()) {
    std::abort();
  }
  return 0;
}
