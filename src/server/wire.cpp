/*
 * Gives the wire text of each error kind.
 */
#include "server/wire.h"

#include <array>

namespace zorvat {

std::string_view wire_text(ErrorCode::Kind kind) {
  static constexpr std::array<std::string_view, 5> texts{
      "USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND", "HELPER_ERROR", "BAD_REQUEST",
  };
  // The table's order must follow the enum's declaration order.
  return texts[static_cast<std::size_t>(kind)];
}

}  // namespace zorvat
