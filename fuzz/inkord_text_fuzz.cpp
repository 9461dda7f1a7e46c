// The signer carries its own UTF-8 check and base64 encoder: both must agree with the helper's.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inkord/base64.h"
#include "inkord/utf8.h"
#include "util/base64.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = zorvat::inkord::is_valid_utf8(bytes);
  if (valid != zorvat::is_valid_utf8(bytes)) {
    std::abort();
  }
  const std::string repaired = zorvat::inkord::to_valid_utf8(bytes);
  if (!zorvat::is_valid_utf8(repaired) || (valid && repaired != bytes)) {
    std::abort();
  }
  if (zorvat::inkord::base64_encode({data, size}) != zorvat::base64_encode({data, size})) {
    std::abort();
  }
  return 0;
}
