/*
 * Exercises the PKCS#11 worker thread through WorkerHandle against three kinds of module: a real
 * test token, a fake module driven by a settings string, or a path where nothing exists yet. Some
 * tests also set a shell script as the external signer through an environment variable. Each
 * request is an awaitable answered by the worker thread, and the fixture captures log entries. On
 * stop, the fixture drops the handle and waits for the thread's shutdown line, so the thread never
 * outlives the directory, environment or candidate arrays it uses. The tests cover listing, vendor
 * lookup, module reloading after a signature, serialized signing, dropped askers and a gone
 * thread.
 */
#include "signing/pkcs11_worker.h"

#include <openssl/asn1.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_pkcs11.h"
#include "support/log_capture.h"
#include "support/openssl_certificate.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"
#include "support/softhsm_token.h"
#include "support/temp_dir.h"

namespace zorvat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_awaitable;
using testing::start;

// A fixed digest; the signer scripts discard their standard input, so its bytes never matter.
constexpr Digest digest{1, 2, 3};

Bytes certificate(std::string_view common_name) {
  return testing::make_certificate({.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, std::string(common_name)}},
                                    .issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, "Test CA"}}});
}

// Returns the subjects joined by commas, or the error text when the listing failed, so one string
// comparison covers both outcomes.
std::string common_name_of(const WorkerResult<std::vector<CertRecord>>& listing) {
  if (!listing) {
    return to_string(listing.error());
  }
  std::string names;
  for (const auto& cert : *listing) {
    names += (names.empty() ? "" : ",") + cert.subject;
  }
  return names;
}

class Pkcs11Worker : public ::testing::Test {
protected:
  // A signer script may exit without reading its input, and writing to that closed pipe would
  // otherwise raise SIGPIPE and kill the test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // The destructor body runs before the members are destroyed, so the thread ends while the log,
  // directory and environment still exist.
  ~Pkcs11Worker() override { stop(); }

  void spawn(std::span<const ModuleCandidate> candidates) {
    // Tests whose candidate arrays are locals call stop() at their end, before those locals are
    // destroyed.
    worker.emplace(WorkerHandle::spawn({.candidates = candidates}));
  }

  // Releases the handle and waits for the thread to end, so nothing it still reads goes first.
  void stop() {
    if (!worker) {
      return;
    }
    // Dropping the handle closes the request channel, and that is what ends the thread's loop, as
    // the awaited log line shows.
    worker.reset();
    ASSERT_TRUE(log.wait_for(log::Level::Info, "pkcs11-worker thread shutting down (channel closed)"))
        << "the worker thread did not end";
  }

  void use_signer(std::string_view body) {
    testing::write_script(dir / "signer.sh", body);
    // The scripts use dirname "$0" to find this directory and leave marker files beside
    // themselves. The variable stays set only while the ScopedEnv lives.
    signer.emplace("ZORVAT_INKORD", (dir / "signer.sh").string());
  }

  // Counts the entries matching both level and message exactly. This is how the tests tell how
  // many times the worker searched for a module.
  [[nodiscard]] std::size_t count(log::Level level, std::string_view message) const {
    const auto entries = log.entries();
    return static_cast<std::size_t>(std::ranges::count_if(
        entries, [&](const auto& entry) { return entry.level == level && entry.message == message; }));
  }

  LogCapture log;
  testing::TempDir dir;
  std::optional<testing::ScopedEnv> signer;
  std::optional<WorkerHandle> worker;
};

TEST_F(Pkcs11Worker, ListsAndNamesTheVendorOfARealToken) {
  testing::SoftHsmToken token;
  const auto made = token.add_certificate({.subject = "/CN=Ayşe Yılmaz"});
  static constexpr ModuleCandidate candidates[] = {{testing::softhsm_module_path, TokenVendor::Etugra}};
  spawn(candidates);

  const auto listing = run_awaitable(worker->list_certs());
  ASSERT_TRUE(listing) << to_string(listing.error());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().der, made.der);
  EXPECT_EQ(listing->front().subject, "CN=Ayşe Yılmaz");
  // The vendor comes from the candidate entry whose module loaded, not from the token.
  EXPECT_EQ(run_awaitable(worker->token_vendor()), TokenVendor::Etugra);
  stop();
  EXPECT_EQ(log.lines().front(), "INFO pkcs11-worker thread started");
  EXPECT_EQ(log.lines().back(), "INFO pkcs11-worker thread shutting down (channel closed)");
}

TEST_F(Pkcs11Worker, WithoutMiddlewareEveryRequestLooksAgain) {
  // Nothing exists at this path yet; the test creates a symlink here later.
  const auto module = dir / "libtoken.so";
  const std::string module_path = module.string();
  const ModuleCandidate candidates[] = {{module_path, TokenVendor::Akis}};
  spawn(candidates);
  constexpr std::string_view none_found = "no PKCS#11 middleware found on this system";

  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "no token present in any slot");
  EXPECT_EQ(count(log::Level::Warn, none_found), 1u);
  EXPECT_FALSE(run_awaitable(worker->token_vendor()).has_value());
  // A second request searches again, so a failed search is never remembered.
  EXPECT_EQ(count(log::Level::Warn, none_found), 2u);
  // A signature looks three times: the loop's look, its own second look, the reload after it.
  const auto signature = run_awaitable(worker->sign({}, PinText("123456"), digest));
  ASSERT_FALSE(signature);
  EXPECT_TRUE(signature.error().is<Pkcs11Error::NoToken>());
  // The reload runs after the reply; the next request waits for it and then looks once more.
  EXPECT_FALSE(run_awaitable(worker->token_vendor()).has_value());
  // The count reaches six: two earlier searches, three for the signature and one for this vendor
  // request.
  EXPECT_EQ(count(log::Level::Warn, none_found), 6u);

  // The middleware turns up: the next request finds it.
  testing::SoftHsmToken token;
  token.add_certificate({.subject = "/CN=Later"});
  // The symlink makes the path loadable, and the same worker finds it on its next request without
  // a restart.
  fs::create_symlink(testing::softhsm_module_path, module);
  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "CN=Later");
  EXPECT_EQ(run_awaitable(worker->token_vendor()), TokenVendor::Akis);
  stop();
}

TEST_F(Pkcs11Worker, AfterASignatureTheNextListingUsesTheFreshlyLoadedModule) {
  testing::write_file(dir / "before.der", as_text(certificate("Before")));
  testing::write_file(dir / "after.der", as_text(certificate("After")));
  const testing::FakeModule fake("certificate=1:" + (dir / "before.der").string());
  const std::string module_path = fake.path().string();
  const ModuleCandidate candidates[] = {{module_path, TokenVendor::Unknown}};
  // The script writes its first argument into a "module" file beside itself, discards its input,
  // and prints a fixed line that the test expects back as the bytes "ABC".
  use_signer("printf '%s' \"$1\" > \"$(dirname \"$0\")/module\"; cat > /dev/null; printf 'QUJD\\n'");
  spawn(candidates);

  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "CN=Before");
  fake.set_settings("certificate=1:" + (dir / "after.der").string());
  // The module is loaded once and kept, so the changed settings stay unseen until something
  // reloads it.
  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "CN=Before") << "loaded once, kept";

  const auto signature = run_awaitable(worker->sign({}, PinText("123456"), digest));
  ASSERT_TRUE(signature) << to_string(signature.error());
  EXPECT_EQ(as_text(*signature), "ABC");
  EXPECT_EQ(testing::read_file(dir / "module"), module_path);
  // The signature triggered a reload, so the new settings now show.
  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "CN=After");
  stop();
}

TEST_F(Pkcs11Worker, SignRequestsFromTwoTasksRunOneAfterTheOther) {
  testing::SoftHsmToken token;
  static constexpr ModuleCandidate candidates[] = {{testing::softhsm_module_path, TokenVendor::Unknown}};
  // A second signer that starts while the first runs finds the lock taken.
  use_signer("mkdir \"$(dirname \"$0\")/running\" || { echo overlap >&2; exit 9; }\n"
             "cat > /dev/null; sleep 0.2\n"
             "rmdir \"$(dirname \"$0\")/running\"; printf 'QUJD\\n'");
  spawn(candidates);

  asio::io_context io;
  // Both requests are queued on one io_context before it runs, and each script holds the lock for
  // 0.2 s. They both succeed only if the worker runs them one after the other.
  auto first = start(io, worker->sign({}, PinText("1111"), digest));
  auto second = start(io, worker->sign({}, PinText("2222"), digest));
  ASSERT_TRUE(testing::run_until(io, [&] { return first->has_value() && second->has_value(); }));
  for (const auto& outcome : {first, second}) {
    ASSERT_TRUE(**outcome) << to_string((*outcome)->error());
    EXPECT_EQ(as_text(***outcome), "ABC");
  }
  stop();
}

TEST_F(Pkcs11Worker, ADroppedAskerLeavesNoLineAndTheWorkerGoesOn) {
  testing::SoftHsmToken token;
  token.add_certificate({.subject = "/CN=Kept"});
  static constexpr ModuleCandidate candidates[] = {{testing::softhsm_module_path, TokenVendor::Unknown}};
  // The signer holds the worker until the test opens the gate.
  use_signer("cat > /dev/null\n"
             "while [ ! -e \"$(dirname \"$0\")/gate\" ]; do sleep 0.01; done\n"
             "printf 'QUJD\\n'");
  spawn(candidates);

  asio::io_context io;
  // The signer blocks until the gate file exists, so the listing queued behind it cannot be
  // answered yet.
  auto signature = start(io, worker->sign({}, PinText("123456"), digest));
  {
    // Destroying this io_context abandons the listing while the worker still holds it queued.
    asio::io_context dropped;
    auto listing = start(dropped, worker->list_certs());
    dropped.poll();
    ASSERT_FALSE(listing->has_value());
  }
  // Opening the gate lets the signature finish, and then the worker reaches the abandoned listing.
  testing::write_file(dir / "gate", "");
  ASSERT_TRUE(testing::run_until(io, [&] { return signature->has_value(); }));
  EXPECT_TRUE(*signature && **signature);
  // The worker still answers after meeting a request whose asker is gone.
  EXPECT_EQ(common_name_of(run_awaitable(worker->list_certs())), "CN=Kept");
  stop();
  // The listing nobody waited for was released without a word of the worker's own.
  for (const auto& entry : log.entries()) {
    // Only entries from the worker's own target are checked. Each must stay below Warn, so the
    // abandoned reply produced neither a warning nor an error.
    if (entry.target == log::pkcs11_worker_target) {
      EXPECT_LT(entry.level, log::Level::Warn) << entry.message;
    }
  }
}

TEST_F(Pkcs11Worker, GoneThreadGivesWorkerUnavailable) {
  {
    // A handle over a bare channel: nothing receives its requests except the local receiver.
    auto [sender, receiver] = make_channel<WorkerRequest>();
    const WorkerHandle orphan(std::move(sender));
    asio::io_context io;
    auto queued = start(io, orphan.list_certs());
    // The poll sends the request into the channel, where it waits because nobody reads it.
    io.poll();
    ASSERT_FALSE(queued->has_value());
    // The thread ends with the request still queued: its reply channel goes with it.
    { const auto gone = std::move(receiver); }
    // Destroying the receiver resolves the queued request with WorkerUnavailable.
    ASSERT_TRUE(testing::run_until(io, [&] { return queued->has_value(); }));
    EXPECT_TRUE((*queued)->error().is<Pkcs11Error::WorkerUnavailable>());

    // Sent after the end: refused at once, the PIN released with the request.
    EXPECT_TRUE(run_awaitable(orphan.list_certs()).error().is<Pkcs11Error::WorkerUnavailable>());
    EXPECT_TRUE(run_awaitable(orphan.token_vendor()).error().is<Pkcs11Error::WorkerUnavailable>());
    EXPECT_TRUE(
        run_awaitable(orphan.sign({}, PinText("123456"), digest)).error().is<Pkcs11Error::WorkerUnavailable>());
  }
  // No worker thread ever ran, and none of the refusals wrote a log entry.
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace zorvat
