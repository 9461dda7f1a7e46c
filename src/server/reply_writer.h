#pragma once

#include <expected>
#include <string>

#include "server/wire.h"

namespace zorvat {

// The reply as compact JSON: "id", "ok", the payload's key unless the payload is Empty, then
// "error" only when set. Fails with the JSON writer's text when a text is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> write_reply(const Response& response);

}  // namespace zorvat
