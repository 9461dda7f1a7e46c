/*
 * Builds a throwaway SoftHSM2 token store for tests inside its own TempDir by driving the
 * command-line tools softhsm2-util, openssl and pkcs11-tool. The constructor writes a config,
 * points SOFTHSM2_CONF at it and initialises the first token; later calls add tokens and objects.
 * Every tool call goes through run_command_or_throw, so any failure throws with the tool's output.
 */
#include "support/softhsm_token.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "support/run_command.h"

namespace zorvat::testing {
SoftHsmToken::SoftHsmToken(std::string label, std::string user_pin, std::string so_pin)
    : label_(std::move(label)), user_pin_(std::move(user_pin)), so_pin_(std::move(so_pin)) {
  // The token folder and config are written before SOFTHSM2_CONF is set and before the token is
  // initialised. Otherwise softhsm2-util, as a child, would read whatever config the environment
  // named before.
  std::filesystem::create_directory(directory() / "tokens");
  const auto conf = directory() / "softhsm2.conf";
  std::ofstream(conf) << "directories.tokendir = " << (directory() / "tokens").string() << "\n"
                      << "objectstore.backend = file\n"
                      << "log.level = ERROR\n";
  conf_.emplace("SOFTHSM2_CONF", conf.string());
  add_token(label_);
}

// Members are destroyed in reverse order: conf_ restores SOFTHSM2_CONF before dir_, declared
// first, removes the store.
SoftHsmToken::~SoftHsmToken() = default;

void SoftHsmToken::add_token(const std::string& label) {
  // --free initialises the token in the first free slot, so each call takes a new slot.
  run_command_or_throw(
      {"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", user_pin_, "--so-pin", so_pin_});
}

TokenCertificate SoftHsmToken::add_certificate(const CertificateOptions& options) {
  // The shared counter gives every item its own stem (item1, item2, ...), so files from
  // add_certificate and import_certificate never collide.
  const auto stem = directory() / ("item" + std::to_string(++files_));
  TokenCertificate made{stem.string() + "-cert.der", stem.string() + "-key.pem", {}};
  // -nodes leaves the PEM key unencrypted so it can be converted without a passphrase. -utf8 makes
  // openssl read the subject as UTF-8.
  run_command_or_throw({"openssl", "req", "-x509", "-utf8", "-newkey", "rsa:" + std::to_string(options.key_bits),
                        "-nodes", "-keyout", made.private_key_file.string(), "-outform", "DER", "-out",
                        made.certificate_file.string(), "-subj", options.subject, "-days",
                        std::to_string(options.days)});
  const std::string der = read_file(made.certificate_file);
  made.der.assign(der.begin(), der.end());
  pkcs11_tool_write(made.certificate_file, "cert", options.id, options.label);
  if (options.with_private_key) {
    // pkcs11-tool is given the key in DER. The temporary DER copy is removed, and the PEM stays
    // for the caller.
    const auto key_der = stem.string() + "-key.der";
    run_command_or_throw(
        {"openssl", "pkey", "-in", made.private_key_file.string(), "-outform", "DER", "-out", key_der});
    pkcs11_tool_write(key_der, "privkey", options.id, options.label);
    std::filesystem::remove(key_der);
  }
  return made;
}

void SoftHsmToken::import_certificate(ByteView der, std::string_view id, std::string_view label) {
  const auto file = directory() / ("item" + std::to_string(++files_) + "-raw.der");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                               static_cast<std::streamsize>(der.size()));
  pkcs11_tool_write(file, "cert", id, label);
}

std::string SoftHsmToken::pkcs11_tool_write(const std::filesystem::path& file, std::string_view type,
                                            std::string_view id, std::string_view label) {
  // Logs in to the token named label_ with the user PIN, so objects always go to the first token,
  // never to ones added later with add_token.
  return run_command_or_throw({"pkcs11-tool", "--module", softhsm_module_path, "--token-label", label_, "--login",
                               "--pin", user_pin_, "--write-object", file.string(), "--type", std::string(type),
                               "--id", std::string(id), "--label", std::string(label)});
}

}  // namespace zorvat::testing
