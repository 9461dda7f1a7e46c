#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvat {

// The header block of an HTTP request as it came off the wire: the request line and the field
// lines, each ended by CR LF, then an empty line. A field line that starts with a space or a tab
// continues the field above it (the obsolete line folding), and belongs to that field here.

// The value of the first field called `name` (ASCII case ignored) exactly as it was sent: the
// blanks between the colon and the value are skipped, every other byte is kept up to the end of
// the field, trailing blanks and the CR LF of folded lines included. No value without such a field.
[[nodiscard]] std::optional<std::string_view> raw_field_value(std::string_view header_block, std::string_view name);

// The block without any field called `name`, folded lines included; everything else byte for byte.
[[nodiscard]] std::string without_field(std::string_view header_block, std::string_view name);

}  // namespace zorvat
