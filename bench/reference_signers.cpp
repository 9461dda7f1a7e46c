/*
 * Signs with the two reference signers, each run as a child program. sign_with_inkord passes the
 * module path and the hex digest as arguments and writes the PIN to its standard input. It then
 * reads the standard output until it closes or the deadline passes, and decodes the trimmed
 * base64. sign_with_pkcs11_tool writes the document into the key's work folder and has pkcs11-tool
 * write the signature file beside it.
 */
#include "reference_signers.h"

#include <array>
#include <chrono>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/child_process.h"
#include "util/file_io.h"
#include "util/hex.h"
#include "util/white_space.h"

namespace zorvat::bench {

std::expected<Bytes, std::string> sign_with_inkord(const std::filesystem::path& inkord, const std::string& module_path,
                                                   const Digest& digest, std::string_view pin) {
  const std::array<std::string, 3> argv{inkord.string(), module_path, hex_lower(digest)};
  auto child = ChildProcess::spawn(argv, {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Null});
  if (!child) {
    return std::unexpected("start inkord: " + child.error().message());
  }
  if (const auto written = write_all(child->in().get(), pin); written) {
    return std::unexpected("write the PIN to inkord: " + written.message());
  }
  // Replacing the writing end with an empty descriptor releases it, so inkord meets the end of its
  // input right after the PIN.
  child->in() = UniqueFd(-1);
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + testing::program_limit;
  const auto out = testing::read_to_end(child->out().get(), deadline);
  const auto status = child->wait_until(deadline);
  // A wait that returned without an exit status means the deadline passed, as does a failed read;
  // a failed wait or a non-zero exit code is reported below as not signing.
  if (!out || (status && !*status)) {
    return std::unexpected(testing::did_not_answer("inkord", testing::program_limit));
  }
  if (!status || (*status)->exit_code != 0) {
    return std::unexpected(std::string("inkord did not sign"));
  }
  auto signature = base64_decode(trim_white_space(*out));
  if (!signature) {
    return std::unexpected("inkord printed no base64 signature: " + *out);
  }
  return std::move(*signature);
}

std::expected<Bytes, std::string> sign_with_pkcs11_tool(const TokenKey& key, std::string_view document) {
  const auto input = key.work_folder / "document";
  const auto output = key.work_folder / "signature.bin";
  testing::write_file(input, document);
  const auto run = testing::run_command({"pkcs11-tool", "--module", key.module_path, "--token-label", key.token_label,
                                         "--login", "--pin", key.pin, "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id",
                                         key.key_id, "--input-file", input.string(), "--output-file",
                                         output.string()});
  if (run.exit_code != 0) {
    return std::unexpected("pkcs11-tool --sign failed: " + run.output);
  }
  const std::string signature = testing::read_file(output);
  return Bytes(signature.begin(), signature.end());
}

}  // namespace zorvat::bench
