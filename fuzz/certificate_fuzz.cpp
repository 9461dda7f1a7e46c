// Any token value: decoding never crashes, and whatever decodes prints as valid UTF-8 with
// validity texts of exactly 20 characters.
#include <cstdint>
#include <cstdlib>

#include "pkcs11/certificate.h"
#include "pkcs11/dn_text.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto certificate = zorvat::x509::decode_certificate({data, size});
  if (!certificate) {
    return 0;
  }
  for (const auto* name : {&certificate->subject, &certificate->issuer}) {
    if (!zorvat::is_valid_utf8(zorvat::dn_text(*name))) {
      std::abort();
    }
  }
  for (const auto& time : {certificate->not_before, certificate->not_after}) {
    if (zorvat::der::date_time_text(time).size() != 20) {
      std::abort();
    }
  }
  return 0;
}
