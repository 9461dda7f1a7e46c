/*
 * Runs the built signer with bad argument lists, varied standard-input contents and modules that
 * cannot load, and checks the exit code, the exact standard-error text and the empty standard
 * output for each. Every run goes through run_inkord, which feeds the given input and reports what
 * the program left unread. That unread input shows whether argument checks happen before the PIN
 * is read. Module-load cases build their expected last line from the message the test process's
 * own dynamic loader gives for the same path, so they follow the host loader's wording.
 */
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "inkord_process.h"
#include "support/temp_dir.h"

namespace zorvat::testing {
namespace {

using namespace std::string_literals;

// Also used as argument 0, so the usage text echoes exactly this path.
const std::string program = ZORVAT_INKORD_BINARY;
// A well-formed 64-character digest mixing both letter cases; the bad cases are cut from it,
// extended or overwritten.
const std::string hash = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// Loading this path fails, so a run with a good digest and PIN stops at the loader step with exit
// code 5.
const std::string missing_module = "/nonexistent/zorvat/libtoken.so";

// A 64-byte digest argument with `text` written over it from `pos` on.
std::string hash_with(std::size_t pos, std::string_view text) {
  std::string hex = hash;
  hex.replace(pos, text.size(), text);
  // replace swaps equal byte counts, so the length only grows when the text runs past the end:
  // hash_with(63, "ab") gives 65 bytes, which substr trims back to 64.
  return hex.substr(0, 64);
}

// What the dynamic loader says about `path`, as the test process sees it.
std::string dlopen_error(const std::string& path) {
  // Loading in the test process yields the exact loader text the signer is expected to repeat on
  // this host.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  // Every path used here must fail to load, or the expected message would be meaningless.
  EXPECT_EQ(handle, nullptr) << path;
  // dlerror can return null; the fallback keeps the std::string construction defined.
  const char* error = dlerror();
  return error == nullptr ? "" : error;
}

// Each case must exit with 2 before the PIN is read. With fewer than three arguments the usage
// line repeats argument 0 verbatim, spaces and non-ASCII letters included.
TEST(InkordCommandLine, RefusesBadArgumentsWithoutReadingStandardInput) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{program}, "Usage: " + program + " <module-path> <sha256-hex>\n  stdin: PIN bytes\n"},
      {{program, missing_module}, "Usage: " + program + " <module-path> <sha256-hex>\n  stdin: PIN bytes\n"},
      {{"/opt/signer bin/ınkord", missing_module},
       "Usage: /opt/signer bin/ınkord <module-path> <sha256-hex>\n  stdin: PIN bytes\n"},
      {{program, missing_module, ""}, "hash must be 64 hex chars, got 0\n"},
      {{program, missing_module, hash.substr(0, 63)}, "hash must be 64 hex chars, got 63\n"},
      {{program, missing_module, hash + "0"}, "hash must be 64 hex chars, got 65\n"},
      {{program, missing_module, hash.substr(0, 62) + "é"}, "invalid hex at byte 31\n"},
      {{program, missing_module, hash.substr(0, 63) + "é"}, "hash must be 64 hex chars, got 65\n"},
      {{program, missing_module, hash_with(0, "g")}, "invalid hex at byte 0\n"},
      {{program, missing_module, hash_with(10, "g")}, "invalid hex at byte 5\n"},
      {{program, missing_module, hash_with(11, "g")}, "invalid hex at byte 5\n"},
      {{program, missing_module, hash_with(63, "G")}, "invalid hex at byte 31\n"},
      {{program, missing_module, hash_with(0, "0x")}, "invalid hex at byte 0\n"},
      {{program, missing_module, hash_with(30, " ")}, "invalid hex at byte 15\n"},
      {{program, missing_module, hash_with(20, "é")}, "invalid hex at byte 10\n"},
      {{program, missing_module, hash_with(21, "é")}, "invalid hex at byte 10\n"},
      {{program, missing_module, hash_with(1, "ü")}, "invalid hex at byte 0\n"},
      {{program, missing_module, hash_with(40, "\xff")}, "invalid hex at byte 20\n"},
      {{program, missing_module, std::string(64, '\xc4')}, "invalid hex at byte 0\n"},
      // The digest is checked before the module path means anything.
      {{program, "", hash_with(62, "-1")}, "invalid hex at byte 31\n"},
  };
  // Lengths count bytes, not characters: 62 hex digits plus "é" make 64 bytes and fail as hex at
  // byte 31, while 63 digits plus "é" make 65 bytes and fail on length. A bad character is
  // reported by output byte, its index divided by two, so positions 10 and 11 both give byte 5.
  for (const auto& c : cases) {
    // The digest argument names the case when present, otherwise the argument count does.
    const std::string label = c.args.size() > 2 ? c.args[2] : std::to_string(c.args.size());
    const InkordRun run = run_inkord(c.args, "1234");
    EXPECT_EQ(run.exit_code, 2) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.out, "") << label;
    // The whole "1234" still sits in the pipe, proving the program never read standard input.
    EXPECT_EQ(run.unread_input, "1234") << label;
  }
}

// pin_len in the progress line shows the trimming. Any mix of trailing \r and \n is dropped, and
// everything else counts: spaces, a tab before the line end ("1234\t\n" is 5), inner or leading
// line ends, a NUL byte. Lengths are bytes, so "şifre" is 6, and a 1 MiB PIN is taken whole.
TEST(InkordCommandLine, ReadsThePinToTheEndAndStripsOnlyTrailingLineEnds) {
  // Every run here fails to load the missing module, so each ends with the same loader line.
  const std::string last_line = "inkord: dlopen failed: " + dlopen_error(missing_module) + "\n";
  const struct {
    std::string input;
    std::size_t pin_len;
  } cases[] = {
      {"1234", 4},
      {"1234\n", 4},
      {"1234\r\n", 4},
      {"1234\n\r\n", 4},
      {"1234\r\r\n\n", 4},
      {" 1234 ", 6},
      {"1234\t\n", 5},
      {"12\n34\n", 5},
      {"\r\n1234", 6},
      {"1234\0"s, 5},
      {"şifre", 6},
      {std::string(1 << 20, '7'), 1 << 20},
  };
  for (const auto& c : cases) {
    // A fourth argument is accepted and ignored; the run still reaches the module step.
    const InkordRun run = run_inkord({program, missing_module, hash, "ignored"}, c.input);
    // Labels use only the first 16 bytes so the 1 MiB case keeps failure messages short.
    EXPECT_EQ(run.exit_code, 5) << c.input.substr(0, 16);
    EXPECT_EQ(run.err, "inkord: module=" + missing_module + " pin_len=" + std::to_string(c.pin_len) +
                           " hash=" + hash + "\n" + last_line)
        << c.input.substr(0, 16);
    EXPECT_EQ(run.out, "");
    // Empty means the program read its input to the end, even the 1 MiB case.
    EXPECT_EQ(run.unread_input, "");
  }
}

// Input made only of line ends trims to nothing and gives "empty PIN". Input that is not valid
// UTF-8 is a read failure, even where the bad byte sits among line ends that trimming would
// remove. Both exit with 2, like argument errors.
TEST(InkordCommandLine, RefusesEmptyOrBrokenStandardInput) {
  const struct {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "empty PIN\n"},
      {"\n", "empty PIN\n"},
      {"\r\n\n\r\r", "empty PIN\n"},
      {"\xff", "failed to read PIN from stdin\n"},
      {"12\xc3", "failed to read PIN from stdin\n"},           // cut short
      {"\xc0\xaf", "failed to read PIN from stdin\n"},         // overlong form
      {"\xed\xa0\x80", "failed to read PIN from stdin\n"},     // surrogate
      {"\xf4\x90\x80\x80", "failed to read PIN from stdin\n"}, // above U+10FFFF
      {"\n\xfe\n", "failed to read PIN from stdin\n"},         // invalid before any trimming
  };
  for (const auto& c : cases) {
    const InkordRun run = run_inkord({program, missing_module, hash}, c.input);
    EXPECT_EQ(run.exit_code, 2) << c.input;
    EXPECT_EQ(run.err, c.err) << c.input;
    EXPECT_EQ(run.out, "");
  }
}

TEST(InkordCommandLine, MissingStandardInputIsAReadFailure) {
  InkordOptions options;
  options.stdin_closed = true;
  // With no standard input descriptor at all, reading fails, which gives a different message from
  // empty input.
  const InkordRun run = run_inkord({program, missing_module, hash}, "", options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "failed to read PIN from stdin\n");
}

// Four ways a module can fail to load all end with exit code 5 and a last line carrying the
// loader's own error text.
TEST(InkordCommandLine, ModuleThatCannotBeLoadedEndsWithTheLoaderText) {
  const TempDir folder;
  const std::string not_a_library = folder.path() / "libnotes.so";
  // A text file with a library name: the loader finds the file but rejects its contents.
  std::ofstream(not_a_library) << "not a shared object\n";

  Dl_info info{};
  // dladdr on an OpenSSL function gives the path of the shared object providing it. That is a real
  // library that loads, and the lookup below confirms it has no C_GetFunctionList.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&OpenSSL_version), &info), 0);
  const std::string without_entry_point = info.dli_fname;
  void* library = dlopen(without_entry_point.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr);
  // Clears any earlier loader error so the next dlerror reports only the failed symbol lookup.
  dlerror();
  EXPECT_EQ(dlsym(library, "C_GetFunctionList"), nullptr);
  const std::string symbol_error = dlerror();
  dlclose(library);

  const std::string invalid_utf8_path = "/nonexistent/lib\xff\xfe.so";
  std::string invalid_utf8_error = dlopen_error(invalid_utf8_path);
  // The loader echoes the raw bytes, but the signer is expected to print each invalid byte as
  // U+FFFD. The progress line, by contrast, keeps the bytes as given.
  invalid_utf8_error.replace(invalid_utf8_error.find("\xff\xfe"), 2, "\uFFFD\uFFFD");

  const struct {
    std::string module;
    std::string last_line;
  } cases[] = {
      {missing_module, "inkord: dlopen failed: " + dlopen_error(missing_module)},
      {not_a_library, "inkord: dlopen failed: " + dlopen_error(not_a_library)},
      {invalid_utf8_path, "inkord: dlopen failed: " + invalid_utf8_error},
      {without_entry_point, "inkord: dlopen failed: C_GetFunctionList: " + symbol_error},
  };
  for (const auto& c : cases) {
    // "1234\n" trims to four bytes, matching pin_len=4 below.
    const InkordRun run = run_inkord({program, c.module, hash}, "1234\n");
    EXPECT_EQ(run.exit_code, 5) << c.module;
    // The module path goes into the progress line as the bytes it was given.
    EXPECT_EQ(run.err, "inkord: module=" + c.module + " pin_len=4 hash=" + hash + "\n" + c.last_line + "\n");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace zorvat::testing
