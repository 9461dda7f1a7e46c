#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "util/bytes.h"

namespace zorvat {

// The TLS identity of the local endpoint: both files' PEM text and the DER bytes of the first
// certificate and the first PKCS#8 key in them.
struct TlsMaterial {
  std::string cert_pem;
  std::string key_pem;
  Bytes cert_der;
  Bytes key_der;
};

struct TlsError {
  struct Generation {
    std::string text;
  };
  struct Io {
    std::string source;  // the system error's text, or the PEM reader's for a malformed section
    std::filesystem::path path;
  };
  struct InvalidPem {
    std::filesystem::path path;
  };

  std::variant<Generation, Io, InvalidPem> variant;
};

// "certificate generation failed: {}", "certificate file IO failed at {path}: {source}",
// "invalid PEM in {path}".
[[nodiscard]] std::string to_string(const TlsError& error);

// Loads cert.pem and key.pem from `dir` when both are there, never rewriting them; otherwise
// generates a fresh self-signed ECDSA P-256 identity for localhost, 127.0.0.1 and ::1 and writes
// both files, key.pem owner-only. Writes no log line.
[[nodiscard]] std::expected<TlsMaterial, TlsError> load_or_create_cert(const std::filesystem::path& dir);

// Makes `text` the whole content of `path`, in place and without a temporary file. A file it
// creates gets `mode` before the umask; with mode 0600 an existing file is restricted to exactly
// 0600 before any byte is written.
[[nodiscard]] std::expected<void, TlsError> write_pem_file(const std::filesystem::path& path, std::string_view text,
                                                           mode_t mode);

}  // namespace zorvat
