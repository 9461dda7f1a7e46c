/*
 * Tests the signing handler end to end against a software PKCS#11 token. It covers listing
 * certificates, and signing a digest after the PIN window's page submits or cancels. It checks the
 * audit records and log lines each path leaves, and that the PIN appears in neither. The fixture
 * owns the io_context, the fake shell with its managed PIN dialog state, the audit log and the
 * handler. make_handler must run before sign or list, and the destructor resets the handler and
 * waits for the worker thread's shutdown line. Table tests cover the free functions for token
 * labels, PIN digit checks and worker error mapping.
 */
#include "signing/handler_impl.h"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/openssl_certificate.h"
#include "support/run_awaitable.h"
#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/softhsm_token.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zorvat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;

// A fixed 32-byte digest. sign passes it to the handler, and openssl_verifies writes it to a file
// for the check.
constexpr Digest digest{0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65, 0x9a, 0x2f, 0xea,
                        0xa0, 0xc5, 0x5a, 0xd0, 0x15, 0xa3, 0xbf, 0x4f, 0x1b, 0x2b, 0x0b,
                        0x82, 0x2c, 0xd1, 0x5d, 0x6c, 0x15, 0xb0, 0xf0, 0x0a, 0x08};

constexpr ModuleCandidate softhsm[] = {{testing::softhsm_module_path, TokenVendor::Akis}};
// A module path that does not exist, so loading fails and the handler reports TOKEN_NOT_FOUND.
constexpr ModuleCandidate no_middleware[] = {{"/nonexistent/zorvat/libtoken.so", TokenVendor::Akis}};

// What the PIN window's page does once the window is open.
enum class Page { Submit, Cancel };

// "<CODE>" or "signature" for a sign result.
std::string code_of(const HandlerResult<Bytes>& result) {
  return result ? "signature" : std::string(wire_text(result.error().kind));
}

// Verifies with the openssl command, not with the helper's own check.
bool openssl_verifies(const fs::path& folder, const Bytes& certificate, const Bytes& signature) {
  testing::write_file(folder / "cert.der", as_text(certificate));
  testing::write_file(folder / "digest.bin", as_text(digest));
  testing::write_file(folder / "signature.bin", as_text(signature));
  // Extracts the certificate's public key as PEM. pkeyutl then checks the signature over the raw
  // digest file with SHA-256 given as the digest algorithm, and exit code 0 means it verified.
  testing::write_file(folder / "key.pem", testing::run_command_or_throw({"openssl", "x509", "-inform", "DER", "-in",
                                                                        (folder / "cert.der").string(), "-noout",
                                                                        "-pubkey"}));
  const auto verified = testing::run_command(
      {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (folder / "key.pem").string(), "-in",
       (folder / "digest.bin").string(), "-sigfile", (folder / "signature.bin").string(), "-pkeyopt",
       "digest:sha256"});
  return verified.exit_code == 0;
}

class HandlerImplTest : public ::testing::Test {
protected:
  // For the whole suite, a write to a closed pipe returns an error instead of ending the test
  // process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // The dialog state is managed in the same shell that the handler and submit_pin or cancel_pin
  // receive.
  HandlerImplTest() { shell.manage(state); }
  ~HandlerImplTest() override {
    // Resetting the handler closes the worker's channel. Waiting for the shutdown line ensures the
    // worker has stopped before the token and other members are destroyed.
    if (handler) {
      handler.reset();
      EXPECT_TRUE(log.wait_for(log::Level::Info, "pkcs11-worker thread shutting down (channel closed)"));
    }
  }

  void make_handler(std::span<const ModuleCandidate> candidates) {
    // value() throws when the audit log cannot be opened, which fails the test at setup.
    audit = AuditLog::open(dir / "audit", AUDIT_MAX_BYTES, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES).value();
    handler.emplace(WorkerHandle::spawn({.candidates = candidates}), shell, audit);
  }

  // Signs; once the PIN window opens, the page submits `pin` or cancels.
  HandlerResult<Bytes> sign(std::string thumbprint, Page page = Page::Submit, std::string_view pin = "123456") {
    // Runs io until sign answers or the PIN window exists. A sign that fails early, for an unknown
    // thumbprint or a missing token, answers without a window.
    auto result = testing::start(io, handler->sign(digest, std::move(thumbprint)));
    EXPECT_TRUE(testing::run_until(io, [&] { return result->has_value() || shell.has_window(PIN_WINDOW_LABEL); }));
    if (!result->has_value()) {
      // Acts as the window's page would: it sends submit_pin or cancel_pin through the shared
      // dialog state, then runs io until sign finishes.
      auto invocation = testing::fake_invocation(shell, page == Page::Submit ? "submit_pin" : "cancel_pin",
                                                 {{"pin", std::string(pin)}}, std::make_shared<testing::InvocationOutcome>());
      asio::co_spawn(io,
                     page == Page::Submit ? submit_pin(std::move(invocation), *state, shell)
                                          : cancel_pin(std::move(invocation), *state, shell),
                     asio::detached);
      EXPECT_TRUE(testing::run_until(io, [&] { return result->has_value(); }));
    }
    // If io produced no answer, the expectation above has already failed and HELPER_ERROR "no
    // answer" is returned.
    return result->value_or(std::unexpected(ErrorCode::helper_error("no answer")));
  }

  // A token with one certificate and its key, and the handler over it; gives the certificate's
  // thumbprint as listed, or nothing when the listing fails.
  std::string single_certificate_token() {
    token.emplace();
    token->add_certificate({.subject = "/CN=Ayşe Yılmaz"});
    make_handler(softhsm);
    const auto listing = list();
    return listing && listing->size() == 1 ? listing->front().thumbprint : std::string();
  }

  HandlerResult<std::vector<CertificateInfo>> list() {
    auto result = testing::start(io, handler->list_certs());
    EXPECT_TRUE(testing::run_until(io, [&] { return result->has_value(); }));
    return result->value_or(std::unexpected(ErrorCode::helper_error("no answer")));
  }

  // Each record as "action success [thumbprint] [error]", without its time.
  std::vector<std::string> audit_records() const {
    std::vector<std::string> records;
    const std::string text = testing::read_file(audit->path());
    // Reads only lines ended by '\n'. A final line without one is skipped.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto record = boost::json::parse(text.substr(start, end - start)).as_object();
      std::string line = std::string(record.at("action").as_string()) + (record.at("success").as_bool() ? " true" : " false");
      for (const auto* key : {"cert_thumbprint", "error"}) {
        if (const auto* value = record.if_contains(key)) {
          line += ' ';
          line += value->as_string();
        }
      }
      EXPECT_TRUE(record.contains("ts"));
      // Handler records never carry a demand_id.
      EXPECT_FALSE(record.contains("demand_id"));
      records.push_back(line);
    }
    return records;
  }

  // Looks for the PIN in every captured log line and anywhere in the audit file.
  void expect_no_trace_of(std::string_view pin) const {
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find(pin), std::string::npos) << line;
    }
    EXPECT_EQ(testing::read_file(audit->path()).find(pin), std::string::npos);
  }

  LogCapture log;
  testing::TempDir dir;
  // ZORVAT_INKORD points to the built binary for the fixture's lifetime.
  testing::ScopedEnv inkord{"ZORVAT_INKORD", ZORVAT_INKORD_BINARY};
  asio::io_context io;
  testing::FakeShell shell;
  std::shared_ptr<PinDialogState> state = std::make_shared<PinDialogState>();
  std::optional<testing::SoftHsmToken> token;
  std::shared_ptr<AuditLog> audit;
  std::optional<HandlerImpl> handler;
};

TEST_F(HandlerImplTest, ListsTheTokensCertificatesWithTheirRecord) {
  token.emplace();
  const auto first = token->add_certificate({.subject = "/CN=Ayşe Yılmaz/O=Örnek A.Ş.", .id = "01"});
  const auto second = token->add_certificate({.subject = "/CN=Mehmet Kaya", .id = "02", .with_private_key = false});
  make_handler(softhsm);

  EXPECT_EQ(handler->version(), "0.1.0");
  const auto listing = list();
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->size(), 2u);
  std::vector<std::string> ders;
  for (const auto& cert : *listing) {
    ders.push_back(cert.der);
    const auto der = base64_decode(cert.der);
    ASSERT_TRUE(der);
    EXPECT_EQ(cert.thumbprint, testing::openssl_sha256_hex(*der));
    EXPECT_EQ(cert.valid_from.size(), 20u);
    EXPECT_EQ(cert.valid_to.size(), 20u);
    EXPECT_EQ(cert.issuer, cert.subject);
  }
  // Listing order is not fixed, so both sides are sorted before the DER texts are compared.
  std::ranges::sort(ders);
  std::vector<std::string> made{base64_encode(first.der), base64_encode(second.der)};
  std::ranges::sort(made);
  EXPECT_EQ(ders, made);
  EXPECT_EQ(audit_records(), std::vector<std::string>{"list_certs true"});
  EXPECT_TRUE(log.contains(log::Level::Debug, "list_certs request"));
}

TEST_F(HandlerImplTest, SignsWithTheRealSignerAfterThePin) {
  token.emplace();
  const auto made = token->add_certificate({.subject = "/CN=Ayşe Yılmaz/O=Örnek A.Ş."});
  make_handler(softhsm);
  const auto listing = list();
  ASSERT_TRUE(listing && listing->size() == 1);
  const CertificateInfo cert = listing->front();

  const auto signature = sign(cert.thumbprint);
  ASSERT_TRUE(signature) << signature.error().message;
  EXPECT_TRUE(openssl_verifies(dir.path(), made.der, *signature));

  const auto built = shell.built();
  ASSERT_EQ(built.size(), 1u);
  // The URL must match the one pin_window_settings builds from the issuer-based token label and
  // the listed subject.
  EXPECT_EQ(built.front().url, pin_window_settings("Örnek A.Ş. (NES USB Token)", cert.subject).url);
  EXPECT_EQ(audit_records(), (std::vector<std::string>{"list_certs true", "pin_prompt_shown true " + cert.thumbprint,
                                                       "sign true " + cert.thumbprint}));
  EXPECT_TRUE(log.contains(log::Level::Debug, "sign request for cert " + cert.thumbprint));
  EXPECT_TRUE(log.contains(log::Level::Info, "PIN received: length=6, all_ascii_digits=true"));
  // The token's real PIN appears in no log line and nowhere in the audit file.
  expect_no_trace_of(token->user_pin());
}

TEST_F(HandlerImplTest, EveryWayThePromptOrTheSignerEnds) {
  const std::string thumbprint = single_certificate_token();
  ASSERT_FALSE(thumbprint.empty());

  const struct {
    std::string name;
    Page page;
    std::string pin;
    bool window_fails;
    std::string expected;
    std::vector<std::string> records;  // after "pin_prompt_shown true <thumbprint>"
    std::optional<std::string> line;  // as LogCapture::lines() shows it
  } cases[] = {
      {"wrong PIN", Page::Submit, "000000", false, "PIN_BLOCKED", {"sign false " + thumbprint + " PIN_BLOCKED"},
       "INFO PIN received: length=6, all_ascii_digits=true"},
      {"a letter in the PIN is sent on", Page::Submit, "12a4", false, "PIN_BLOCKED",
       {"sign false " + thumbprint + " PIN_BLOCKED"}, "INFO PIN received: length=4, all_ascii_digits=false"},
      {"empty PIN is sent on", Page::Submit, "", false, "HELPER_ERROR", {"sign false " + thumbprint + " HELPER_ERROR"},
       "INFO PIN received: length=0, all_ascii_digits=true"},
      {"cancel", Page::Cancel, "", false, "USER_CANCELLED", {"pin_prompt_cancelled false " + thumbprint + " USER_CANCELLED"},
       std::nullopt},
      {"no window", Page::Submit, "", true, "HELPER_ERROR", {},
       R"(ERROR PIN dialog returned error: WindowCreate("the display went away"))"},
  };
  // Each case looks only at the records and log lines it added, counted from the sizes before it
  // ran.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines_before = log.lines().size();
    const auto records_before = audit_records().size();
    if (c.window_fails) {
      // The next window build fails, so sign ends with HELPER_ERROR after pin_prompt_shown and
      // writes no further record.
      shell.fail_next_build();
    }
    EXPECT_EQ(code_of(sign(thumbprint, c.page, c.pin)), c.expected);
    auto records = audit_records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records_before));
    std::vector<std::string> expected_records{"pin_prompt_shown true " + thumbprint};
    expected_records.insert(expected_records.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(records, expected_records);
    auto lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
    if (c.line) {
      EXPECT_NE(std::ranges::find(lines, *c.line), lines.end()) << *c.line;
    }
    const auto pins_received =
        std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("INFO PIN received"); });
    // "PIN received" is logged once for each submitted PIN, even an empty one. It is never logged
    // when the page cancels or the window failed to open.
    EXPECT_EQ(pins_received, c.page == Page::Cancel || c.window_fails ? 0 : 1);
  }
  // The wrong PINs tried above must leave no trace either.
  expect_no_trace_of("000000");
  expect_no_trace_of("12a4");
}

TEST_F(HandlerImplTest, ThumbprintNotInTheListingIsNotFound) {
  const std::string thumbprint = single_certificate_token();
  ASSERT_FALSE(thumbprint.empty());
  std::string upper = thumbprint;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });

  // Matching is exact and case-sensitive. Upper case, added spaces, an empty string, a thumbprint
  // missing one character or carrying an extra one, a very long string, and bytes that are not
  // UTF-8 are all unknown.
  for (const std::string& requested : {upper, thumbprint + " ", " " + thumbprint, std::string(), thumbprint.substr(1),
                                       thumbprint + "0", std::string(100000, 'a'), std::string("\n\xff")}) {
    const auto result = sign(requested);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorCode::Kind::HelperError);
    EXPECT_EQ(result.error().message, "cert not found: " + requested);
  }
  // Unknown thumbprints fail before any window is built and leave no audit record beyond the
  // listing.
  EXPECT_TRUE(shell.built().empty());
  EXPECT_EQ(audit_records(), std::vector<std::string>{"list_certs true"});
}

TEST_F(HandlerImplTest, NoMiddlewareIsTokenNotFound) {
  make_handler(no_middleware);
  const auto listing = list();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ErrorCode::Kind::TokenNotFound);
  // sign also reports TOKEN_NOT_FOUND, but the only audit record is the failed listing.
  EXPECT_EQ(code_of(sign(std::string(64, 'a'))), "TOKEN_NOT_FOUND");
  EXPECT_EQ(audit_records(), std::vector<std::string>{"list_certs false TOKEN_NOT_FOUND"});
}

// The signer signs with the token's first private key. Whichever key that is, only the
// certificate it belongs to may get a signature; the other is refused.
TEST_F(HandlerImplTest, SignatureOfAnotherKeyIsRefused) {
  token.emplace();
  const auto first = token->add_certificate({.subject = "/CN=First", .id = "01", .label = "first"});
  const auto second = token->add_certificate({.subject = "/CN=Second", .id = "02", .label = "second"});
  make_handler(softhsm);
  const auto listing = list();
  ASSERT_TRUE(listing && listing->size() == 2);

  int signed_count = 0;
  for (const auto& cert : *listing) {
    // The listing gives subjects without the leading '/', as in "CN=First".
    const Bytes& der = cert.subject == "CN=First" ? first.der : second.der;
    const auto result = sign(cert.thumbprint);
    if (result) {
      ++signed_count;
      EXPECT_TRUE(openssl_verifies(dir.path(), der, *result)) << cert.subject;
      EXPECT_EQ(audit_records().back(), "sign true " + cert.thumbprint);
    } else {
      EXPECT_EQ(result.error().kind, ErrorCode::Kind::HelperError) << cert.subject;
      EXPECT_TRUE(log.contains(log::Level::Warn, "signature does not match certificate " + cert.thumbprint));
      EXPECT_EQ(audit_records().back(), "sign false " + cert.thumbprint + " HELPER_ERROR");
    }
  }
  // Exactly one of the two certificates gets a signature.
  EXPECT_EQ(signed_count, 1);
}

TEST_F(HandlerImplTest, LostAuditRecordsAreLoggedAndTheAnswerStands) {
  make_handler(no_middleware);
  // The audit file may not grow: every write fails with EFBIG instead of ending the process.
  const auto previous_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit none = previous;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_FSIZE, &none);
  const auto listing = list();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_xfsz);

  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ErrorCode::Kind::TokenNotFound);
  EXPECT_TRUE(log.contains(log::Level::Warn,
                           "audit log write failed: audit log IO failed at " + audit->path().string() + ": File too large"));
}

TEST(TokenLabel, FromTheIssuerOrTheVendor) {
  const struct {
    std::string_view issuer;
    TokenVendor vendor;
    std::string_view expected;
  } cases[] = {
      {"C=TR, O=Kamu SM, CN=Kamu SM NES", TokenVendor::Akis, "Kamu SM (NES USB Token)"},
      {"CN=E-Tugra NES, O=E-Tugra EBG", TokenVendor::Akis, "E-Tugra EBG (NES USB Token)"},
      {"C=TR, CN=Only A Name", TokenVendor::Akis, "Only A Name (NES USB Token)"},
      {"O=, CN=Fallback, O=Later", TokenVendor::Akis, "Fallback (NES USB Token)"},
      {"O=  , CN=Fallback", TokenVendor::Akis, "Fallback (NES USB Token)"},
      {"O=Acme\\, Inc., CN=x", TokenVendor::Akis, "Acme\\ (NES USB Token)"},
      {"O=Acme+OU=Unit, CN=x", TokenVendor::Akis, "Acme+OU=Unit (NES USB Token)"},
      {"OU=Unit, C=TR", TokenVendor::Etugra, "E-Tuğra USB Token"},
      {"", TokenVendor::Akis, "AKİS / AYYILDIZ USB Token"},
      {"C=TR", TokenVendor::Turktrust, "TürkTrust USB Token"},
      {"C=TR", TokenVendor::Eguven, "E-Güven USB Token"},
      {"C=TR", TokenVendor::EgmSm, "EGM-SM USB Token"},
      {"C=TR", TokenVendor::Unknown, "USB Token"},
      {"o=lower, CN=Upper", TokenVendor::Unknown, "Upper (NES USB Token)"},
      {"\xe2\x80\x83O=Spaced\xc2\xa0 ,CN=x", TokenVendor::Unknown, "Spaced (NES USB Token)"},
  };
  // Only an attribute spelled "O" counts, wherever it stands and even before CN; "o=" is ignored.
  // Only the first O is read; trimmed of ASCII and Unicode spaces, it gives "<O> (NES USB Token)",
  // or the CN is used if it is blank. With neither, a fixed vendor name is used, or "USB Token"
  // for Unknown. A backslash does not protect a comma, and '+' does not split.
  for (const auto& c : cases) {
    EXPECT_EQ(token_label(c.issuer, c.vendor), c.expected) << c.issuer;
  }
}

TEST(IsAllAsciiDigits, OnlyZeroToNine) {
  EXPECT_TRUE(is_all_ascii_digits(""));
  EXPECT_TRUE(is_all_ascii_digits("0123456789"));
  // Full-width digits, signs, spaces and line ends all fail, while the empty string passes.
  for (const std::string_view text : {"12a4", " 1234", "1234\n", "１２３４", "-1"}) {
    EXPECT_FALSE(is_all_ascii_digits(text)) << text;
  }
}

TEST(MapWorkerError, CodeAndMessage) {
  const struct {
    Pkcs11Error error;
    ErrorCode::Kind kind;
    std::string message;
  } cases[] = {
      {{Pkcs11Error::ModuleLoad{"/lib/x.so", pkcs11::Error::library("no such file")}}, ErrorCode::Kind::TokenNotFound, ""},
      {{Pkcs11Error::Session{pkcs11::Error::refused("OpenSession", 0xe0)}}, ErrorCode::Kind::HelperError,
       "PKCS#11 session error: Function::OpenSession: PKCS11 error: CKR_TOKEN_NOT_PRESENT (0xe0)"},
      {{Pkcs11Error::NoToken{}}, ErrorCode::Kind::TokenNotFound, ""},
      {{Pkcs11Error::CertNotFound{"abc"}}, ErrorCode::Kind::HelperError, "certificate not found: abc"},
      {{Pkcs11Error::KeyNotFound{"abc"}}, ErrorCode::Kind::HelperError, "private key not found for cert thumbprint abc"},
      {{Pkcs11Error::DerParse{"inkord killed by signal"}}, ErrorCode::Kind::HelperError,
       "DER parse error: inkord killed by signal"},
      {{Pkcs11Error::LoginFailed{}}, ErrorCode::Kind::PinBlocked, ""},
      {{Pkcs11Error::PinRequired{}}, ErrorCode::Kind::BadRequest, "PIN_REQUIRED"},
      {{Pkcs11Error::WorkerUnavailable{}}, ErrorCode::Kind::HelperError, "pkcs11-worker dead"},
  };
  // ModuleLoad, NoToken and LoginFailed map to an empty message. PinRequired maps to BadRequest
  // with the message "PIN_REQUIRED".
  for (const auto& c : cases) {
    const ErrorCode code = map_worker_error(c.error);
    EXPECT_EQ(code.kind, c.kind) << to_string(c.error);
    EXPECT_EQ(code.message, c.message) << to_string(c.error);
  }
}

}  // namespace
}  // namespace zorvat
