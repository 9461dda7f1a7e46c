#pragma once

#include <span>
#include <string_view>

namespace zorvat::inkord {

// Exit codes, as the helper's signer client reads them.
inline constexpr int exit_signed = 0;
inline constexpr int exit_bad_input = 2;
inline constexpr int exit_pin_refused = 3;  // wrong and locked PIN alike
inline constexpr int exit_token_call_failed = 4;
inline constexpr int exit_load_failed = 5;

// The signer's whole run: `<module-path> <sha256-hex>` on the command line, the PIN on standard
// input. Prints the base64 signature on standard output on success; progress and the outcome go
// to standard error. Returns the exit code.
[[nodiscard]] int main(std::span<char* const> args);

// The text without its trailing carriage returns and line feeds, in any number and order.
[[nodiscard]] std::string_view trim_pin_line_end(std::string_view text);

}  // namespace zorvat::inkord
