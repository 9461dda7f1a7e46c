#include "signing/signer_client.h"

namespace zorvat {

std::filesystem::path signer_program_path() { return "inkord"; }

std::expected<Bytes, Pkcs11Error> run_signer(const std::string&, const Digest&, const PinText&,
                                              std::chrono::steady_clock::duration) {
  return std::unexpected(Pkcs11Error{Pkcs11Error::DerParse{"not yet"}});
}

std::optional<std::string_view> find_base64_line(std::string_view) { return std::nullopt; }

std::expected<Bytes, Pkcs11Error> map_signature_decode(std::expected<Bytes, std::string> decoded) {
  if (!decoded) {
    return std::unexpected(Pkcs11Error{Pkcs11Error::DerParse{"decode inkord stdout: " + decoded.error()}});
  }
  return std::move(*decoded);
}

std::string no_base64_line_error() { return "inkord stdout had no base64 line"; }

}  // namespace zorvat
