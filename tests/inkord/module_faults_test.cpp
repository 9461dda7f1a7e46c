/*
 * Drives the signer against a fake token module configured by a settings text, then checks
 * standard-error lines, exit code, standard output and the order of module calls. FakeModuleRun
 * gives each run its own directory and a module whose settings also name a trace file, plus
 * readers for that trace and the expected progress line. The trace constants build up step by
 * step, so each case states how far the signer got and which clean-up calls followed. Signatures
 * are checked with fake_signature, which reproduces the fake module's output from the data it
 * signs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "inkord_process.h"
#include "support/fake_pkcs11.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zorvat::testing {
namespace {

using namespace std::string_literals;

const std::string program = ZORVAT_INKORD_BINARY;
// The default digest argument, all lower case.
const std::string hash = "7f83b1657ff1fc53b92dc18148a1d65dfc2d4b1fa3d677284addd200126d9069";
// Bytes the signer puts before the 32 digest bytes; the prefix is 19 bytes, so the signed data is
// 51 bytes.
const std::string digest_info_prefix = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"s;

// Turns each pair of hex characters into one byte, for example "7f" into 0x7f; it expects an
// even-length string of valid pairs.
std::string digest_bytes(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// The fake module's stand-in for a signature: byte i is byte i (cyclically) of the signed data,
// exclusive-or i.
std::string fake_signature(std::string_view data, std::size_t length) {
  std::string signature;
  for (std::size_t i = 0; i < length; ++i) {
    // XOR with the position undoes itself, so applying this to a signature of the data's length
    // gives the data back. With length 0 the loop never touches data; any other length needs
    // non-empty data.
    signature += static_cast<char>(data[i % data.size()] ^ static_cast<char>(i & 0xff));
  }
  return signature;
}

// A run of the signer against a private copy of the fake module that writes the names of the
// calls it receives to a trace file.
class FakeModuleRun {
public:
  // Members are built in declaration order: dir_ exists before trace_ takes a path inside it, and
  // module_ gets the caller's settings plus a trace line naming that file.
  explicit FakeModuleRun(const std::string& settings)
      : trace_(dir_.path() / "trace"), module_(settings + "\ntrace=" + trace_.string() + "\n") {}

  // The default PIN matches the pin=1234 setting in the baseline token text.
  InkordRun run(std::string_view pin = "1234", const std::string& hex = hash, const InkordOptions& options = {}) {
    return run_inkord({program, module_.path().string(), hex}, pin, options);
  }

  // pin_len=4 is fixed, so this matches only runs with a four-byte PIN after trimming, such as
  // "1234" or "1234\n".
  std::string progress_line(const std::string& hex = hash) const {
    return "inkord: module=" + module_.path().string() + " pin_len=4 hash=" + hex;
  }

  // The calls in order, separated by spaces.
  std::string trace() const {
    // If the trace file was never written, the stream fails and the result is empty.
    std::ifstream in(trace_);
    std::string calls;
    for (std::string name; std::getline(in, name);) {
      calls += (calls.empty() ? "" : " ") + name;
    }
    return calls;
  }

private:
  TempDir dir_;
  std::filesystem::path trace_;
  FakeModule module_;
};

// Baseline settings for a token that signs; each fault case appends one more setting.
const std::string token = "private_key=1\npin=1234\n";
// C_GetSlotList appears twice before C_OpenSession; settings ending in ".2" target the second
// call.
const std::string opened = "C_GetFunctionList C_Initialize C_GetSlotList C_GetSlotList C_OpenSession";
const std::string logged_in = opened + " C_Login";
const std::string found_key = logged_in + " C_FindObjectsInit C_FindObjects C_FindObjectsFinal";
// C_Sign appears twice: a length probe, then the real signing call, matching the ".1" and ".2"
// settings below.
const std::string signed_in_full = found_key + " C_SignInit C_Sign C_Sign C_Logout C_CloseSession";

// Exit codes are 0 for a signature, 3 for the wrong-PIN and locked-PIN cases, and 4 for other
// module failures. Missing entry points report rv 0, and codes are printed as at least eight hex
// digits, wider values in full. Clean-up follows what was opened: C_Logout only after a login
// succeeded, C_CloseSession once a session exists, and absent clean-up functions are skipped
// without spoiling success.
TEST(InkordTokenSequence, EveryOutcomeEndsWithItsLineExitCodeAndCleanUp) {
  // Progress lines reached by failures after the session, after login and after the key search;
  // each stage adds one line.
  const std::vector<std::string> up_to_session = {"✓ C_Initialize OK", "✓ Slot: 1", "✓ Session opened: 1"};
  const std::vector<std::string> up_to_login = {"✓ C_Initialize OK", "✓ Slot: 1", "✓ Session opened: 1",
                                                "✓ C_Login OK"};
  const std::vector<std::string> up_to_key = {"✓ C_Initialize OK", "✓ Slot: 1", "✓ Session opened: 1",
                                              "✓ C_Login OK", "✓ Private key handle: 1"};
  const struct {
    std::string name;
    std::string settings;
    std::vector<std::string> progress;
    std::string last_line;
    int exit_code;
    std::string trace;
  } cases[] = {
      {"signed", token, {}, "inkord: OK (256 bytes signature)", 0, signed_in_full},
      {"already initialised", token + "initialize_null_rv=0x191", {}, "inkord: OK (256 bytes signature)", 0,
       signed_in_full},
      {"function list refused", token + "rv.C_GetFunctionList=0x6", {}, "inkord: C_GetFunctionList rv=0x00000006",
       4, "C_GetFunctionList"},
      {"null function list", token + "function_list=null", {}, "inkord: C_GetFunctionList rv=0x00000000", 4,
       "C_GetFunctionList"},
      {"no C_Initialize", token + "missing=C_Initialize", {}, "inkord: C_Initialize (null fn) rv=0x00000000", 4,
       "C_GetFunctionList"},
      {"initialise fails", token + "initialize_null_rv=0x5", {}, "inkord: C_Initialize rv=0x00000005", 4,
       "C_GetFunctionList C_Initialize"},
      {"no token", token + "slots=", {"✓ C_Initialize OK"}, "inkord: C_GetSlotList (no token) rv=0x00000000", 4,
       "C_GetFunctionList C_Initialize C_GetSlotList"},
      {"slot list fails", token + "rv.C_GetSlotList=0x30", {"✓ C_Initialize OK"},
       "inkord: C_GetSlotList (no token) rv=0x00000000", 4, "C_GetFunctionList C_Initialize C_GetSlotList"},
      {"no C_GetSlotList", token + "missing=C_GetSlotList", {"✓ C_Initialize OK"},
       "inkord: C_GetSlotList (no token) rv=0x00000000", 4, "C_GetFunctionList C_Initialize"},
      // The list stays as it was made, zero-filled, and slot 0 holds no token here.
      {"second slot list fails", token + "rv.C_GetSlotList.2=0x5", {"✓ C_Initialize OK", "✓ Slot: 0"},
       "inkord: C_OpenSession rv=0x00000003", 4, opened},
      {"session refused", token + "rv.C_OpenSession=0xb4", {"✓ C_Initialize OK", "✓ Slot: 1"},
       "inkord: C_OpenSession rv=0x000000b4", 4, opened},
      {"wrong PIN", "private_key=1\npin=4321", up_to_session, "inkord: PIN_INCORRECT", 3,
       logged_in + " C_CloseSession"},
      {"PIN locked", token + "rv.C_Login=0xa4", up_to_session, "inkord: PIN_LOCKED — PUK needed to unlock", 3,
       logged_in + " C_CloseSession"},
      {"PIN length out of range", token + "rv.C_Login=0xa2", up_to_session, "inkord: C_Login rv=0x000000a2", 4,
       logged_in + " C_CloseSession"},
      {"already logged in", token + "rv.C_Login=0x100", up_to_session, "inkord: C_Login rv=0x00000100", 4,
       logged_in + " C_CloseSession"},
      {"vendor code", token + "rv.C_Login=0x80000123", up_to_session, "inkord: C_Login rv=0x80000123", 4,
       logged_in + " C_CloseSession"},
      {"no C_Login", token + "missing=C_Login", up_to_session, "inkord: C_Login rv=0x00000000", 4,
       opened + " C_CloseSession"},
      {"search refused", token + "rv.C_FindObjectsInit=0x5", up_to_login, "inkord: C_FindObjectsInit rv=0x00000005",
       4, logged_in + " C_FindObjectsInit C_Logout C_CloseSession"},
      {"search fails", token + "rv.C_FindObjects=0x5", up_to_login, "inkord: C_FindObjects rv=0x00000005", 4,
       found_key + " C_Logout C_CloseSession"},
      {"no private key", "pin=1234", up_to_login, "inkord: C_FindObjects (no private key) rv=0x00000000", 4,
       found_key + " C_Logout C_CloseSession"},
      {"no C_FindObjects", token + "missing=C_FindObjects", up_to_login, "inkord: C_FindObjects rv=0x00000000", 4,
       logged_in + " C_FindObjectsInit C_FindObjectsFinal C_Logout C_CloseSession"},
      {"sign refused", token + "rv.C_SignInit=0x1234567890", up_to_key, "inkord: C_SignInit rv=0x1234567890", 4,
       found_key + " C_SignInit C_Logout C_CloseSession"},
      {"length probe fails", token + "rv.C_Sign.1=0x150", up_to_key, "inkord: C_Sign (length probe) rv=0x00000150",
       4, found_key + " C_SignInit C_Sign C_Logout C_CloseSession"},
      {"sign fails", token + "rv.C_Sign.2=0x5", up_to_key, "inkord: C_Sign rv=0x00000005", 4,
       found_key + " C_SignInit C_Sign C_Sign C_Logout C_CloseSession"},
      // An empty buffer is still a buffer: the module is asked to sign into it, not for a length.
      {"length probe of zero", token + "signature_length=0\nsignature_written_length=256", up_to_key,
       "inkord: C_Sign rv=0x00000150", 4, found_key + " C_SignInit C_Sign C_Sign C_Logout C_CloseSession"},
      {"no C_Sign", token + "missing=C_Sign", up_to_key, "inkord: C_Sign (length probe) rv=0x00000000", 4,
       found_key + " C_SignInit C_Logout C_CloseSession"},
      {"no clean-up entries", token + "missing=C_FindObjectsFinal,C_Logout,C_CloseSession", {},
       "inkord: OK (256 bytes signature)", 0, logged_in + " C_FindObjectsInit C_FindObjects C_SignInit C_Sign C_Sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModuleRun fake(c.settings);
    const InkordRun run = fake.run();
    EXPECT_EQ(run.exit_code, c.exit_code);
    auto expected = c.progress;
    // Success always shows all six ✓ lines, so the table leaves them out for those cases.
    if (c.exit_code == 0) {
      expected = {"✓ C_Initialize OK", "✓ Slot: 1", "✓ Session opened: 1", "✓ C_Login OK",
                  "✓ Private key handle: 1", "✓ C_Sign OK (256 bytes)"};
    }
    // Every run starts with the progress line and ends with the case's own last line.
    expected.insert(expected.begin(), fake.progress_line());
    expected.push_back(c.last_line);
    EXPECT_EQ(run.err_lines(), expected);
    // err_lines drops a trailing empty piece, so this separately checks that the last line ends
    // with a newline.
    EXPECT_EQ(run.err.back(), '\n');
    // Standard output holds something exactly when the run succeeded.
    EXPECT_EQ(run.out.empty(), c.exit_code != 0);
    EXPECT_EQ(fake.trace(), c.trace);
  }
}

// Upper, lower and mixed-case digits must all sign the same bytes. A length of 51 equals the
// prefix plus the digest, so undoing fake_signature over the whole signature recovers exactly the
// signed data.
TEST(InkordTokenSequence, SignsTheDigestInfoOfTheDigestInAnyLetterCase) {
  const std::string expected = digest_info_prefix + digest_bytes(hash);
  for (const std::string& hex : {hash, std::string("7F83B1657FF1FC53B92DC18148A1D65DFC2D4B1FA3D677284ADDD200126D9069"),
                                std::string("7f83B1657Ff1fC53b92dC18148a1D65dFc2D4b1Fa3D677284aDdD200126d9069")}) {
    FakeModuleRun fake(token + "signature_length=51");
    const InkordRun run = fake.run("1234\n", hex);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.back(), '\n');
    // The output is one base64 line; the newline is cut off before decoding.
    const auto signature = base64_decode(std::string_view(run.out).substr(0, run.out.size() - 1));
    ASSERT_TRUE(signature) << run.out;
    EXPECT_EQ(fake_signature(as_text(*signature), 51), expected) << hex;
    // The progress line echoes the digest exactly as given, in its original letter case.
    EXPECT_EQ(run.err_lines().front(), fake.progress_line(hex));
  }
}

// Lengths 0 to 3 cover base64 output with no characters, with two '=' padding characters, with
// one, and with none.
TEST(InkordTokenSequence, WritesTheSignatureOfEveryLengthAsOneBase64Line) {
  const std::string data = digest_info_prefix + digest_bytes(hash);
  const struct {
    std::string settings;
    std::size_t length;
  } cases[] = {
      {"signature_length=0", 0},
      {"signature_length=1", 1},
      {"signature_length=2", 2},
      {"signature_length=3", 3},
      {"signature_length=256", 256},
      {"signature_length=512", 512},
      // A second call that reports less than the buffer cuts the signature to that length ...
      {"signature_length=256\nsignature_written_length=128", 128},
      // ... and one that reports more keeps the buffer's size.
      {"signature_length=64\nsignature_reported_length=300", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    FakeModuleRun fake(token + c.settings);
    const InkordRun run = fake.run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, base64_encode(as_bytes(fake_signature(data, c.length))) + "\n");
    const auto lines = run.err_lines();
    // One progress line, six ✓ lines, then the OK line.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "✓ C_Sign OK (" + std::to_string(c.length) + " bytes)");
    EXPECT_EQ(lines[7], "inkord: OK (" + std::to_string(c.length) + " bytes signature)");
  }
}

TEST(InkordTokenSequence, UsesTheFirstSlotWithATokenAndTheFirstPrivateKey) {
  FakeModuleRun fake("slots=7,3\nprivate_key=3\nprivate_key=7\nprivate_key=7\npin=1234");
  const InkordRun run = fake.run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = run.err_lines();
  // Counting the progress line as 0, index 2 is the slot line and index 5 the key-handle line.
  EXPECT_EQ(lines[2], "✓ Slot: 7");
  EXPECT_EQ(lines[5], "✓ Private key handle: 2");
}

// The reading end of standard output is closed before the run, so the signature has no reader. The
// run must still exit 0 with the OK line, not end by a signal.
TEST(InkordTokenSequence, SignatureStandsWhenStandardOutputHasNoReader) {
  FakeModuleRun fake(token);
  InkordOptions options;
  options.stdout_reader_gone = true;
  const InkordRun run = fake.run("1234", hash, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.last_err_line(), "inkord: OK (256 bytes signature)");
}

TEST(InkordTokenSequence, RefusesANullEntryPointWithoutCallingIt) {
  // This module's C_GetFunctionList entry resolves to null; the run must report rv 0 and exit 4
  // without calling it.
  const InkordRun run = run_inkord({program, ZORVAT_NULL_ENTRY_POINT_MODULE, hash}, "1234");
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.last_err_line(), "inkord: C_GetFunctionList rv=0x00000000");
}

}  // namespace
}  // namespace zorvat::testing
