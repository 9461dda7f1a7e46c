// The PEM reader on any text: it always ends, every section it takes comes back unchanged through
// the writer, and the text it leaves is a strict suffix of what it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t before = text.size();
    const auto section = zorvat::next_pem_section(text);
    if (!section || !*section) {
      return 0;
    }
    if (text.size() >= before) {
      std::abort();
    }
    const std::string written = zorvat::pem_encode((*section)->label, (*section)->der);
    std::string_view again = written;
    const auto reread = zorvat::next_pem_section(again);
    if (!reread || !*reread || (*reread)->label != (*section)->label || (*reread)->der != (*section)->der ||
        !again.empty()) {
      std::abort();
    }
  }
}
