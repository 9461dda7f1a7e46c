#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "server/handler.h"
#include "server/wire.h"

namespace zorvat {

// Turns the text of one message into the Response that answers it: an undecodable text is a
// BAD_REQUEST with an empty id, a sign request's data must be canonical base64 of 32 bytes before
// the handler is called, and a handler failure becomes its wire code. Never fails, writes no log.
// The caller keeps `handler` and `text` alive until the result arrives.
[[nodiscard]] asio::awaitable<Response> handle_request(Handler& handler, std::string_view text);

}  // namespace zorvat
