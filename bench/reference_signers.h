#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/wire.h"
#include "util/bytes.h"

namespace zorvat::bench {

// The signer program run by hand, as the helper's worker runs it: the module's path and the
// digest in hex on its command line, the PIN on its standard input; the signature it printed.
[[nodiscard]] std::expected<Bytes, std::string> sign_with_inkord(const std::filesystem::path& inkord,
                                                                 const std::string& module_path,
                                                                 const Digest& digest, std::string_view pin);

// One key of one token, as the reference signers reach it. pkcs11-tool takes the PIN on its
// command line, so only a throwaway token's belongs here.
struct TokenKey {
  std::string module_path;
  std::string token_label;
  std::string pin;
  std::string key_id;                 // CKA_ID in hex
  std::filesystem::path work_folder;  // where the document and the signature are written
};

// OpenSC's pkcs11-tool signing `document` with CKM_SHA256_RSA_PKCS: the token hashes it, and the
// signature is the PKCS#1 v1.5 one the signer makes of the document's SHA-256 digest.
[[nodiscard]] std::expected<Bytes, std::string> sign_with_pkcs11_tool(const TokenKey& key,
                                                                      std::string_view document);

}  // namespace zorvat::bench
