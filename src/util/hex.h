#pragma once

#include <string>

#include "util/bytes.h"

namespace zorvat {

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string hex_lower(ByteView bytes);

}  // namespace zorvat
