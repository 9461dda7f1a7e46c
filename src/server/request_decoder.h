#pragma once

#include <optional>
#include <string_view>

#include "server/wire.h"

namespace zorvat {

// The deepest nesting of arrays and objects a request may hold, the request object being level 1.
inline constexpr std::size_t MAX_REQUEST_DEPTH = 127;

// Decodes the text of one message strictly: one JSON value with only JSON white space around it;
// an object that holds "action" exactly once ("ping", "list-certs" or "sign") and each field of
// that variant exactly once as a string, other members ignored but well-formed; or an array of the
// action followed by exactly the variant's fields in order. Anything else gives no value: why a
// request is undecodable is shown nowhere, so no reason is kept.
[[nodiscard]] std::optional<Request> decode_request(std::string_view text);

}  // namespace zorvat
