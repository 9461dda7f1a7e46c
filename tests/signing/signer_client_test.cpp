/*
 * Tests run_signer by pointing the ZORVAT_INKORD variable at small shell scripts that play the
 * signer, then checking the result text and the captured log. Each test gets a fresh fixture that
 * owns a temporary directory for the script and any files it writes, an optional environment
 * override that use_program replaces, and a log capture. The cases cover how exit status, stdout
 * and stderr become a result, what the signer receives as arguments and on stdin, pipes filled
 * before the PIN is read, the time limit, programs that cannot start, where the program path comes
 * from, and find_base64_line on its own.
 */
#include "signing/signer_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/executable_path.h"

namespace zorvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;

// Passed through as the signer's first argument; the scripts never open it, so it need not exist.
constexpr std::string_view module_path = "/opt/token/libtoken.so";
constexpr Digest digest{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                        0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5,
                        0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
// Lowercase hex of `digest`; the arguments test expects exactly this text as the second argument
// and checks that it never reaches the log.
constexpr std::string_view digest_hex = "000102030405060708090a0b0c0d0e0ff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// "signature <bytes as text>" or the error's display text.
std::string outcome(const std::expected<Bytes, Pkcs11Error>& result) {
  // Folding both branches into one string lets each case table compare a single expected text,
  // e.g. "QUJD" on stdout gives "signature ABC".
  return result ? "signature " + std::string(as_text(*result)) : to_string(result.error());
}

class SignerClient : public ::testing::Test {
protected:
  // The helper ignores SIGPIPE, so a signer gone before its input is written is an error to handle.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Makes a shell script with this body the signer.
  void use_signer(const std::string& body) {
    const auto script = dir / "signer.sh";
    testing::write_script(script, body);
    use_program(script.string());
  }
  // std::nullopt is the unset case: ProgramLocation passes it and expects the path beside the test
  // executable.
  void use_program(const std::optional<std::string>& program) {
    env.reset();
    env.emplace("ZORVAT_INKORD", program);
  }

  std::expected<Bytes, Pkcs11Error> run(std::string_view pin = "123456",
                                        std::chrono::steady_clock::duration limit = SIGNER_TIME_LIMIT) {
    // Defaults are a six-digit PIN and the production SIGNER_TIME_LIMIT, so only the limit tests
    // shorten the wait.
    return run_signer(std::string(module_path), digest, PinText(pin), limit);
  }

  testing::TempDir dir;
  std::optional<ScopedEnv> env;
  LogCapture log;
};

// Exit 0 takes the last base64 line of stdout; exit 3 means login failed even when stdout holds a
// valid line; other codes report their trimmed stderr, with invalid UTF-8 replaced by U+FFFD; a
// signal outranks the output already printed.
TEST_F(SignerClient, ExitStatusAndOutputsGiveTheirResult) {
  const struct {
    std::string body;  // runs after the signer has read its whole input
    std::string expected;
  } cases[] = {
      {"printf 'QUJD\\n'", "signature ABC"},
      {"printf 'QUJD'", "signature ABC"},
      {"printf 'QUJD\\nhello world\\n\\n'", "signature ABC"},
      {"printf 'step 1\\n  QUJD \\r\\n'; echo 'progress' >&2", "signature ABC"},
      {"printf 'QUJD\\n\\342\\200\\203\\n'", "signature ABC"},  // a line of U+2003 EM SPACE is blank
      {"printf 'QUJD\\n=\\n'", "DER parse error: decode inkord stdout: length is not a multiple of four"},
      {"printf 'QUJ=\\n'", "DER parse error: decode inkord stdout: non-zero pad bits in the last symbol"},
      {"printf 'QU=D\\n'", "DER parse error: decode inkord stdout: symbol outside the alphabet or misplaced padding"},
      {"true", "DER parse error: inkord stdout had no base64 line"},
      {"printf 'QUJD!\\n\\377\\n'", "DER parse error: inkord stdout had no base64 line"},
      {"printf 'QUJD\\n'; exit 3", "login failed (wrong PIN or token blocked)"},
      {"echo 'error: PIN must not be empty' >&2; exit 2", "DER parse error: inkord exited with code 2: error: PIN must not be empty"},
      {"exit 4", "DER parse error: inkord PKCS#11 protocol error: "},
      {"printf '  C_Sign: 0x5\\n\\n' >&2; exit 4", "DER parse error: inkord PKCS#11 protocol error: C_Sign: 0x5"},
      {"echo 'libtoken.so: cannot open' >&2; exit 5", "DER parse error: inkord dlopen failed: libtoken.so: cannot open"},
      {"printf 'bad \\377\\300 byte' >&2; exit 7", "DER parse error: inkord exited with code 7: bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"printf 'cut \\360\\237\\230' >&2; exit 255", "DER parse error: inkord exited with code 255: cut \xEF\xBF\xBD"},
      {"printf 'QUJD\\n'; kill -KILL $$", "DER parse error: inkord killed by signal"},
  };
  for (const auto& c : cases) {
    // Reading all of stdin first keeps the PIN write from meeting a closed pipe, so each case
    // tests only its body; SignerGoneBeforeReadingThePin covers the other order.
    use_signer("cat > /dev/null\n" + c.body);
    EXPECT_EQ(outcome(run()), c.expected) << c.body;
  }
}

TEST_F(SignerClient, HandsOverModulePathDigestAndExactlyThePin) {
  // The script stores its argument count and both arguments, then its whole stdin, in files beside
  // itself, since dirname of $0 is the fixture's directory.
  use_signer("printf '%s\\n' \"$#\" \"$1\" \"$2\" > \"$(dirname \"$0\")/args\"\n"
             "cat > \"$(dirname \"$0\")/stdin\"\n"
             "echo 'got it' >&2\n"
             "printf 'QUJD\\n'");
  // The empty PIN and one with spaces, a trailing newline and non-ASCII bytes must arrive byte for
  // byte, so nothing may be trimmed or appended.
  for (const std::string_view pin : {"123456", "", " 12 a\xC4\xB0\n"}) {
    EXPECT_EQ(outcome(run(pin)), "signature ABC");
    EXPECT_EQ(testing::read_file(dir / "args"), "2\n" + std::string(module_path) + "\n" + std::string(digest_hex) + "\n");
    EXPECT_EQ(testing::read_file(dir / "stdin"), pin);
  }
  const std::string script = (dir / "signer.sh").string();
  // The debug line shows the digest as "<hash>" and leaves the PIN out entirely.
  EXPECT_TRUE(log.contains(log::Level::Debug, "spawning inkord: " + script + " /opt/token/libtoken.so <hash>"));
  EXPECT_TRUE(log.contains(log::Level::Debug, "inkord stderr: got it"));
  // No captured line at all may contain the digest hex or the default PIN.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(digest_hex), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos) << line;
  }
}

TEST_F(SignerClient, NoBase64LineLogsTheRawOutput) {
  // The raw stdout is logged quoted, with the tab, the quotes and the newline escaped.
  use_signer("cat > /dev/null; printf 'done\\tnow \"x\"\\n'");
  EXPECT_EQ(outcome(run()), "DER parse error: inkord stdout had no base64 line");
  EXPECT_TRUE(log.contains(log::Level::Error,
                           R"(inkord exit 0 but no base64 line found in stdout. Raw stdout: "done\tnow \"x\"\n")"));

  use_signer("cat > /dev/null");
  EXPECT_EQ(outcome(run()), "DER parse error: inkord stdout had no base64 line");
  EXPECT_TRUE(log.contains(log::Level::Error, R"(inkord exit 0 but no base64 line found in stdout. Raw stdout: "")"));
}

// The signer fills both output pipes far beyond their capacity before it reads the PIN, so this
// only finishes if the client drains stdout and stderr while writing. The megabyte of 'o' is
// itself a base64-looking line; the later "QUJD" wins because the last such line is taken.
TEST_F(SignerClient, OutputsBeyondThePipeCapacityBeforeTheInputIsRead) {
  use_signer("head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
             "head -c 1048576 /dev/zero | tr '\\0' o\n"
             "printf '\\n'\n"
             "cat > /dev/null\n"
             "printf 'QUJD\\n'");
  EXPECT_EQ(outcome(run()), "signature ABC");
  // The whole of stderr comes back as one debug line.
  EXPECT_TRUE(log.contains(log::Level::Debug, "inkord stderr: " + std::string(1048576, 'e')));
}

TEST_F(SignerClient, SignerGoneBeforeReadingThePin) {
  use_signer("exit 9");
  // More than a pipe holds, so the write cannot land before the signer is gone.
  EXPECT_EQ(outcome(run(std::string(1 << 20, '1'))), "DER parse error: write PIN to inkord: Broken pipe");
}

TEST_F(SignerClient, SignerStillRunningAtTheLimitIsKilled) {
  const struct {
    std::string pin;
    std::chrono::steady_clock::duration limit;
    std::string expected;
  } cases[] = {
      {"123456", 200ms, "DER parse error: inkord still running after 200 ms: killed"},
      {"123456", 1s, "DER parse error: inkord still running after 1 s: killed"},
      {std::string(1 << 20, '1'), 200ms, "DER parse error: inkord still running after 200 ms: killed"},
  };
  // exec makes the sleep keep the pid the script wrote, so the recorded pid is the process the
  // client must kill.
  use_signer("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60");
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(c.pin, c.limit)), c.expected);
    const pid_t pid = std::stoi(testing::read_file(dir / "pid"));
    // kill with signal 0 still succeeds on an unreaped zombie, so failure here shows the process
    // was both killed and waited for.
    EXPECT_NE(::kill(pid, 0), 0) << "the signer was neither killed nor reaped";
  }
}

// A missing or empty path is reported as a missing binary; a directory, and a script made with
// write_file instead of write_script, are expected to fail at spawn with Permission denied.
TEST_F(SignerClient, ProgramThatCannotRunFailsCleanly) {
  const auto folder = dir / "folder";
  fs::create_directory(folder);
  const auto plain = dir / "plain";
  testing::write_file(plain, "#!/bin/sh\nprintf 'QUJD\\n'\n");
  const auto missing = dir / "missing";
  const struct {
    std::string program;
    std::string expected;
    std::string error_line;
  } cases[] = {
      {missing.string(), "DER parse error: inkord binary missing from bundle: " + missing.string(),
       "inkord binary not found at \"" + missing.string() + "\""},
      {"", "DER parse error: inkord binary missing from bundle: ", "inkord binary not found at \"\""},
      {folder.string(), "DER parse error: spawn inkord: Permission denied", "inkord spawn failed: Permission denied"},
      {plain.string(), "DER parse error: spawn inkord: Permission denied", "inkord spawn failed: Permission denied"},
  };
  for (const auto& c : cases) {
    use_program(c.program);
    EXPECT_EQ(outcome(run()), c.expected) << c.program;
    EXPECT_TRUE(log.contains(log::Level::Error, c.error_line)) << c.program;
  }
}

// Unset, or set to bytes that are not valid UTF-8, falls back to "inkord" beside the test
// executable; relative and empty values come back unchanged.
TEST_F(SignerClient, ProgramLocation) {
  const auto beside = executable_path()->parent_path() / "inkord";
  const struct {
    std::optional<std::string> variable;
    fs::path expected;
  } cases[] = {
      {std::nullopt, beside},
      {"/usr/local/bin/inkord", "/usr/local/bin/inkord"},
      {"relative/inkord", "relative/inkord"},
      {"", ""},
      {"/opt/\xff/inkord", beside},  // not valid text: ignored
  };
  for (const auto& c : cases) {
    use_program(c.variable);
    EXPECT_EQ(signer_program_path(), c.expected) << c.variable.value_or("unset");
  }
}

// Surrounding spaces, tabs and carriage returns are trimmed; a line with an inner space or with
// '-' or '_' does not count, so the earlier line is taken; a line of only '=' counts; with no such
// line the result is std::nullopt.
TEST(FindBase64Line, TakesTheLastLineOfBase64Symbols) {
  const struct {
    std::string_view output;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"QUJD\n", "QUJD"},
      {"QUJD\nhello world\n\n", "QUJD"},
      {"AAAA\nQUJD\n", "QUJD"},
      {"\t QUJD  \r\n", "QUJD"},
      {"QUJD\r", "QUJD"},
      {"QUJD\n\r\n", "QUJD"},
      {"=\n", "="},
      {"a+/=\n", "a+/="},
      {"QUJD\nQU JD\n", "QUJD"},
      {"QUJD\n-_\n", "QUJD"},
      {"", std::nullopt},
      {"\n\n  \n", std::nullopt},
      {"hello world", std::nullopt},
      {"QUJD\xC2\xA0x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_base64_line(c.output), c.expected) << c.output;
  }
}

}  // namespace
}  // namespace zorvat
