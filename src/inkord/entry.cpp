#include "inkord/entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "inkord/base64.h"
#include "inkord/output.h"
#include "inkord/signing.h"
#include "inkord/utf8.h"
#include "util/overloaded.h"

namespace zorvat::inkord {
namespace {

void report(std::string_view line) { write_line(STDERR_FILENO, line); }

std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

// The argument is taken as bytes: its length counts bytes, and a byte of a multi-byte character
// (or one that is no UTF-8 at all) is simply not a hex digit.
std::expected<Digest, std::string> decode_digest(std::string_view hex) {
  Digest digest{};
  if (hex.size() != 2 * digest.size()) {
    return std::unexpected("hash must be 64 hex chars, got " + std::to_string(hex.size()));
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto high = hex_digit_value(hex[2 * i]);
    const auto low = hex_digit_value(hex[2 * i + 1]);
    if (!high || !low) {
      return std::unexpected("invalid hex at byte " + std::to_string(i));
    }
    digest[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return digest;
}

// Everything up to the end of input; the caller closes it after the PIN.
std::optional<std::string> read_standard_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t received = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (received > 0) {
      text.append(buffer, static_cast<std::size_t>(received));
    } else if (received == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::string rv_text(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "rv=0x%08lx", rv);
  return text;
}

int finish(const SignOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Signed& signed_) {
            write_line(STDOUT_FILENO, base64_encode(signed_.signature));
            report("inkord: OK (" + std::to_string(signed_.signature.size()) + " bytes signature)");
            return exit_signed;
          },
          [](const PinIncorrect&) {
            report("inkord: PIN_INCORRECT");
            return exit_pin_refused;
          },
          [](const PinLocked&) {
            report("inkord: PIN_LOCKED — PUK needed to unlock");
            return exit_pin_refused;
          },
          [](const TokenCallFailed& failed) {
            report("inkord: " + std::string(failed.step) + " " + rv_text(failed.rv));
            return exit_token_call_failed;
          },
          [](const LoadFailed& failed) {
            report("inkord: dlopen failed: " + failed.text);
            return exit_load_failed;
          },
      },
      outcome);
}

}  // namespace

std::string_view trim_pin_line_end(std::string_view text) {
  const auto last = text.find_last_not_of("\r\n");
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

int main(std::span<char* const> args) {
  // A reader that has gone away makes a write fail instead of ending the run: the exit code
  // still tells the outcome.
  std::signal(SIGPIPE, SIG_IGN);

  if (args.size() < 3) {
    const std::string_view program = args.empty() ? "inkord" : args[0];
    report("Usage: " + std::string(program) + " <module-path> <sha256-hex>");
    report("  stdin: PIN bytes");
    return exit_bad_input;
  }
  const std::string_view module_path = args[1];
  const std::string_view hash = args[2];
  // The digest is checked in full before standard input is touched.
  const auto digest = decode_digest(hash);
  if (!digest) {
    report(digest.error());
    return exit_bad_input;
  }

  const auto input = read_standard_input();
  if (!input || !is_valid_utf8(*input)) {
    report("failed to read PIN from stdin");
    return exit_bad_input;
  }
  const std::string_view pin = trim_pin_line_end(*input);
  if (pin.empty()) {
    report("empty PIN");
    return exit_bad_input;
  }

  report("inkord: module=" + std::string(module_path) + " pin_len=" + std::to_string(pin.size()) +
         " hash=" + std::string(hash));
  return finish(do_sign(args[1], pin, *digest));
}

}  // namespace zorvat::inkord
