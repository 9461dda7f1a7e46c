#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zorvat {

// One RFC 7468 block: the label of its begin line and its decoded content.
struct PemSection {
  std::string label;
  Bytes der;
};

// Takes the next section off the front of `text`, skipping every line outside a section. No value
// when no section is left; an error text for a malformed section (a begin line without its end
// line, a malformed begin line, content that is not base64, more than 256 MiB of base64). Lines
// may end in CR LF; white space around a line is ignored.
[[nodiscard]] std::expected<std::optional<PemSection>, std::string> next_pem_section(std::string_view& text);

// The PEM text as this system writes it: begin line, base64 in lines of 64 characters, end line,
// each line ended by a line feed.
[[nodiscard]] std::string pem_encode(std::string_view label, ByteView der);

}  // namespace zorvat
