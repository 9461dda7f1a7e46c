#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace zorvat {

namespace http = boost::beast::http;

// The pages that may talk to the helper. The signing service's own domain is not known here, so
// its seven origins use the reserved name zorvat.example, which no one else can ever hold.
inline constexpr std::array<std::string_view, 8> ALLOWED_ORIGINS = {
    "https://zorvat.example",          "https://app.zorvat.example",      "https://imza.zorvat.example",
    "https://api.zorvat.example",      "https://app-test.zorvat.example", "https://imza-test.zorvat.example",
    "https://api-test.zorvat.example", "http://localhost:5174",
};

// Looks at the first Origin field of a validated WebSocket upgrade request, given as the header
// block the page sent, so that the value's bytes are compared as they were sent, trailing blanks
// included. No value when the origin equals an entry of ALLOWED_ORIGINS up to ASCII case (nothing
// is allocated then). Otherwise writes the WARN line with the origin in quoted form and returns
// the refusal: HTTP/1.1 403 with the body "Origin not allowed" and no header field at all. A value
// with a byte that is not visible ASCII or a tab counts as no field, and shows as the empty origin.
[[nodiscard]] std::optional<http::response<http::string_body>> check_origin(std::string_view header_block);

}  // namespace zorvat
