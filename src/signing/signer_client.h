#pragma once

// The caller's side of the signer program: one child process per signature, the module path and
// the digest on its command line, the PIN on its standard input, the signature on its output.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pkcs11/error.h"
#include "server/wire.h"
#include "signing/pin_dialog.h"
#include "util/bytes.h"

namespace zorvat {

// A signer still running after this long is killed: it would hold the worker and every request
// behind it.
inline constexpr std::chrono::seconds SIGNER_TIME_LIMIT{120};

// ZORVAT_INKORD when set and valid UTF-8 (even empty), else "inkord" beside the running program,
// else the bare name "inkord".
[[nodiscard]] std::filesystem::path signer_program_path();

// Runs the signer and gives its signature, LoginFailed, or DerParse with the reason. Blocks for the
// child's whole life, at most `time_limit`. Runs on the pkcs11-worker thread.
[[nodiscard]] std::expected<Bytes, Pkcs11Error> run_signer(
    const std::string& path, const Digest& digest, const PinText& pin,
    std::chrono::steady_clock::duration time_limit = SIGNER_TIME_LIMIT);

// The last line of `output` that, trimmed, is non-empty and only base64 symbols and "=".
[[nodiscard]] std::optional<std::string_view> find_base64_line(std::string_view output);

// The decoded signature, or DerParse "decode inkord stdout: {}" with the decoder's text.
[[nodiscard]] std::expected<Bytes, Pkcs11Error> map_signature_decode(std::expected<Bytes, std::string> decoded);

// "inkord stdout had no base64 line".
[[nodiscard]] std::string no_base64_line_error();

}  // namespace zorvat
