// The token side of the helper on a real SoftHSM2 token, each figure side by side with its
// reference in one run. Prints one row per figure, tab-separated: figure, measured, reference,
// ratio, target, met (see scripts/bench.sh).
//   zorvat_bench_signing
// - Sign with the PIN answered at once: the request handler with a shell whose PIN window answers
//   as soon as it is built, the real worker thread, the built inkord and SoftHSM2, against a direct
//   inkord run and pkcs11-tool --sign with the same key and digest.
// - list-certs with 1, 10 and 100 certificates: the request handler over the real worker thread
//   and module, warm, and the same request over the WebSocket through the helper's server in this
//   process, each against a direct PKCS#11 listing of the same objects: the module's share.
// The token and everything else the run writes live in temporary folders removed at the end. The
// worker finds the module at SoftHSM2's own path and the server listens on a free port of
// 127.0.0.1; every load is bounded in count and in time.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "direct_listing.h"
#include "load_client.h"
#include "reference_signers.h"
#include "run_limits.h"
#include "server/ws_server.h"
#include "server_process.h"
#include "signing/handler_impl.h"
#include "support/fake_shell.h"
#include "support/openssl_certificate.h"
#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/softhsm_token.h"
#include "support/temp_dir.h"
#include "table_row.h"
#include "util/openssl.h"

namespace {

using namespace zorvat;
using namespace zorvat::bench;
using namespace std::chrono_literals;
namespace beast = boost::beast;

template <typename T>
using Result = std::expected<T, std::string>;

constexpr std::chrono::seconds whole_run_limit = std::chrono::minutes(5);
constexpr std::array<std::size_t, 3> certificate_counts{1, 10, 100};
constexpr int listing_rounds = 500;
constexpr auto listing_time = 6s;  // for each count, the three listings together
constexpr int sign_rounds = 21;
constexpr std::string_view document = "Zorvat benchmark: the document a page asks to sign.\n";
constexpr std::string_view signing_key_id = "01";
constexpr ModuleCandidate softhsm[] = {{testing::softhsm_module_path, TokenVendor::Akis}};
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// As many threads as the helper's own runtime has.
int runtime_threads() { return static_cast<int>(std::max(2U, std::thread::hardware_concurrency())); }

template <typename T>
std::future<T> start(asio::thread_pool& runtime, asio::awaitable<T> work) {
  return asio::co_spawn(runtime, std::move(work), asio::use_future);
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The PIN window's page as a person who has the PIN ready: it goes in the moment the window is
// built, through the page command the real page sends.
void answer_pin_at_once(testing::FakeShell& shell, PinDialogState& state, asio::any_io_executor runtime,
                        std::string pin) {
  shell.on_window_built([&shell, &state, runtime, pin = std::move(pin)](const shell::WindowSettings& settings) {
    if (settings.label != PIN_WINDOW_LABEL) {
      return;
    }
    auto invocation = testing::fake_invocation(shell, "submit_pin", {{"pin", pin}},
                                               std::make_shared<testing::InvocationOutcome>());
    asio::co_spawn(runtime, submit_pin(std::move(invocation), state, shell), asio::detached);
  });
}

// The helper's server over `handler` in this process, on a free port of 127.0.0.1, with a TLS
// identity made in `folder`.
Result<tcp::endpoint> start_server(asio::thread_pool& runtime, std::shared_ptr<Handler> handler,
                                   const std::filesystem::path& folder) {
  const auto material = load_or_create_cert(folder);
  if (!material) {
    return std::unexpected("TLS identity: " + to_string(material.error()));
  }
  auto server = WsServer::create(*material, std::move(handler));
  if (!server) {
    return std::unexpected(to_string(server.error()));
  }
  server->addr.port(free_port());
  const tcp::endpoint endpoint = server->addr;
  asio::co_spawn(runtime.get_executor(), WsServer::run(std::move(*server)), [](std::exception_ptr, ServerError error) {
    fmt::print(stderr, "zorvat_bench_signing: the helper's server stopped: {}\n", to_string(error));
  });
  if (!listening(endpoint)) {
    return std::unexpected(std::string("the helper's server did not start listening"));
  }
  return endpoint;
}

// Certificates that differ in their subject and serial number, imported until the token holds
// `count` of them.
void fill_token(testing::SoftHsmToken& token, std::size_t held, std::size_t count) {
  for (std::size_t n = held + 1; n <= count; ++n) {
    const auto der = testing::make_certificate({
        .subject = {{"2.5.4.3", V_ASN1_UTF8STRING, fmt::format("Çağrı Öztürk {}", n)},
                    {"2.5.4.10", V_ASN1_UTF8STRING, "Örnek A.Ş."}},
        .issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, "Örnek Nitelikli Elektronik Sertifika Hizmetleri"}},
        .serial = static_cast<long>(n),
    });
    token.import_certificate(der, fmt::format("{:04x}", 0x1000 + n), fmt::format("listing {}", n));
  }
}

std::string error_text(const ErrorCode& error) {
  return fmt::format("{} {}", wire_text(error.kind), error.message);
}

asio::awaitable<Result<double>> timed_listing(Handler& handler, std::size_t expected) {
  const auto start = Clock::now();
  const auto listing = co_await handler.list_certs();
  const double micros = micros_since(start);
  if (!listing) {
    co_return std::unexpected("the request handler did not list: " + error_text(listing.error()));
  }
  if (listing->size() != expected) {
    co_return std::unexpected(fmt::format("the request handler listed {} certificates, not {}", listing->size(),
                                          expected));
  }
  co_return micros;
}

// The number of certificates in a list-certs reply; none for any other reply.
std::optional<std::size_t> listed_in_reply(const std::string& reply) {
  boost::system::error_code error;
  const auto parsed = boost::json::parse(reply, error);
  const auto* object = parsed.if_object();
  if (error || object == nullptr || !object->contains("ok") || object->at("ok") != true) {
    return std::nullopt;
  }
  const auto* certs = object->if_contains("certs");
  if (certs == nullptr || !certs->is_array()) {
    return std::nullopt;
  }
  return certs->as_array().size();
}

asio::awaitable<Result<double>> timed_page_listing(WsClient& page, std::size_t expected) {
  beast::flat_buffer buffer;
  page.text(true);
  const auto start = Clock::now();
  auto [write_error, written] = co_await page.async_write(asio::buffer(list_certs_request), use_tuple);
  if (write_error) {
    co_return std::unexpected("the page could not send list-certs: " + write_error.message());
  }
  auto [read_error, read] = co_await page.async_read(buffer, use_tuple);
  const double micros = micros_since(start);
  if (read_error) {
    co_return std::unexpected("the page got no list-certs reply: " + read_error.message());
  }
  const auto listed = listed_in_reply(beast::buffers_to_string(buffer.data()));
  if (listed != expected) {
    co_return std::unexpected(fmt::format("the page's list-certs reply did not hold {} certificates", expected));
  }
  co_return micros;
}

Result<double> timed_direct_listing(const DirectListing& direct, std::size_t expected) {
  const auto start = Clock::now();
  const auto listed = direct.list();
  const double micros = micros_since(start);
  if (!listed) {
    return std::unexpected("the direct listing failed: " + listed.error());
  }
  if (*listed != expected) {
    return std::unexpected(fmt::format("the direct listing read {} certificates, not {}", *listed, expected));
  }
  return micros;
}

struct ListingSamples {
  std::vector<double> handler;
  std::vector<double> websocket;
  std::vector<double> direct;
};

// The three listings take turns, so that a change of the machine's load touches them alike. The
// first turn warms up and is not counted.
Result<ListingSamples> measure_listing(asio::thread_pool& runtime, Handler& handler, const DirectListing& direct,
                                       Client& client, WsClient& page, std::size_t count) {
  ListingSamples samples;
  const auto deadline = Clock::now() + listing_time;
  for (int turn = 0; turn <= listing_rounds && Clock::now() < deadline; ++turn) {
    const auto by_handler = start(runtime, timed_listing(handler, count)).get();
    if (!by_handler) {
      return std::unexpected(by_handler.error());
    }
    const auto over_websocket = client.start(timed_page_listing(page, count)).get();
    if (!over_websocket) {
      return std::unexpected(over_websocket.error());
    }
    const auto by_module = timed_direct_listing(direct, count);
    if (!by_module) {
      return std::unexpected(by_module.error());
    }
    if (turn > 0) {
      samples.handler.push_back(*by_handler);
      samples.websocket.push_back(*over_websocket);
      samples.direct.push_back(*by_module);
    }
  }
  return samples;
}

struct TimedSignature {
  double micros = 0;
  Bytes signature;
};

asio::awaitable<Result<TimedSignature>> timed_sign(Handler& handler, Digest digest, std::string thumbprint) {
  const auto start = Clock::now();
  auto signature = co_await handler.sign(digest, std::move(thumbprint));
  const double micros = micros_since(start);
  if (!signature) {
    co_return std::unexpected("the request handler did not sign: " + error_text(signature.error()));
  }
  co_return TimedSignature{micros, std::move(*signature)};
}

template <typename Sign>
Result<TimedSignature> timed_reference(Sign sign) {
  const auto start = Clock::now();
  auto signature = sign();
  const double micros = micros_since(start);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  return TimedSignature{micros, std::move(*signature)};
}

struct SignSamples {
  std::vector<double> handler;
  std::vector<double> inkord;
  std::vector<double> pkcs11_tool;
};

// The three signers take turns on the same digest; PKCS#1 v1.5 signatures are deterministic, so
// all three must give the same bytes. Each turn starts with a listing, as a page's does, which also
// waits for the worker's reload after the previous signature. The first turn is not counted.
Result<SignSamples> measure_signing(asio::thread_pool& runtime, Handler& handler, const std::string& thumbprint,
                                    const TokenKey& key) {
  const Digest digest = sha256(as_bytes(document));
  SignSamples samples;
  for (int turn = 0; turn <= sign_rounds; ++turn) {
    if (const auto listed = start(runtime, timed_listing(handler, 1)).get(); !listed) {
      return std::unexpected(listed.error());
    }
    const auto by_handler = start(runtime, timed_sign(handler, digest, thumbprint)).get();
    if (!by_handler) {
      return std::unexpected(by_handler.error());
    }
    const auto by_inkord =
        timed_reference([&] { return sign_with_inkord(ZORVAT_INKORD_BINARY, key.module_path, digest, key.pin); });
    if (!by_inkord) {
      return std::unexpected(by_inkord.error());
    }
    const auto by_tool = timed_reference([&] { return sign_with_pkcs11_tool(key, document); });
    if (!by_tool) {
      return std::unexpected(by_tool.error());
    }
    if (by_handler->signature != by_inkord->signature || by_handler->signature != by_tool->signature) {
      return std::unexpected(std::string("the three signers gave different signatures of one digest"));
    }
    if (turn > 0) {
      samples.handler.push_back(by_handler->micros);
      samples.inkord.push_back(by_inkord->micros);
      samples.pkcs11_tool.push_back(by_tool->micros);
    }
  }
  return samples;
}

void print_sign_rows(const SignSamples& samples) {
  const auto ms = [](double micros) { return fmt::format("{:.1f} ms", micros / 1000); };
  const double handler = percentile(samples.handler, 0.5);
  const double inkord = percentile(samples.inkord, 0.5);
  const double tool = percentile(samples.pkcs11_tool, 0.5);
  print_row(fmt::format("Sign p50 of {}, PIN answered at once: request handler, worker, inkord, SoftHSM2 "
                        "(reference: direct inkord run)", samples.handler.size()),
            ms(handler), ms(inkord), handler / inkord, "\u2264 reference + 15 ms", handler <= inkord + 15'000);
  print_row(fmt::format("Sign p50 of {}: direct inkord run (reference: pkcs11-tool --sign, same key and digest)",
                        samples.inkord.size()),
            ms(inkord), ms(tool), inkord / tool, "\u2014", std::nullopt);
}

std::string certificates_on_token(std::size_t count) {
  return fmt::format("{} certificate{} on SoftHSM2", count, count == 1 ? "" : "s");
}

void print_listing_rows(const ListingSamples& samples, std::size_t count) {
  const auto us = [](double micros) { return fmt::format("{:.0f} \u00b5s", micros); };
  const std::string certificates = certificates_on_token(count);
  const double handler = percentile(samples.handler, 0.5);
  const double websocket = percentile(samples.websocket, 0.5);
  const double direct = percentile(samples.direct, 0.5);
  print_row(fmt::format("list-certs p50, {}: request handler and worker, warm (reference: direct PKCS#11 listing)",
                        certificates),
            fmt::format("{} ({:.0f} % in the module)", us(handler), 100 * direct / handler), us(direct),
            handler / direct, "\u2014", std::nullopt);
  print_row(fmt::format("list-certs p50, {}: over the WebSocket, server in process (reference: direct PKCS#11 "
                        "listing)", certificates),
            fmt::format("{} ({:.0f} % in the module)", us(websocket), 100 * direct / websocket), us(direct),
            websocket / direct, "\u2014", std::nullopt);
}

// The first tool the benchmark needs that is not there, with its Debian package; empty when all are.
std::string missing_tool() {
  if (!std::filesystem::exists(testing::softhsm_module_path)) {
    return fmt::format("{} (package softhsm2)", testing::softhsm_module_path);
  }
  constexpr struct {
    std::string_view program;
    std::string_view package;
  } needed[] = {{"softhsm2-util", "softhsm2"}, {"pkcs11-tool", "opensc"}, {"openssl", "openssl"}};
  for (const auto& [program, package] : needed) {
    if (!testing::on_path(program)) {
      return fmt::format("{} on PATH (package {})", program, package);
    }
  }
  if (!std::filesystem::exists(ZORVAT_INKORD_BINARY)) {
    return fmt::format("the built signer {}", ZORVAT_INKORD_BINARY);
  }
  return {};
}

int fail(std::string text) {
  std::ranges::replace(text, '\n', ' ');
  fmt::print(stderr, "zorvat_bench_signing: {}\n", text);
  return 1;
}

int run() {
  const testing::TempDir work;
  testing::SoftHsmToken token;
  end_run_after(whole_run_limit, [folders = std::array{work.path(), token.directory()}] {
    std::error_code ignored;
    for (const auto& folder : folders) {
      std::filesystem::remove_all(folder, ignored);
    }
  });
  const testing::ScopedEnv inkord("ZORVAT_INKORD", ZORVAT_INKORD_BINARY);
  token.add_certificate({.subject = "/CN=Ayşe Yılmaz/O=Örnek A.Ş.", .id = std::string(signing_key_id)});

  auto audit = AuditLog::open(work.path(), AUDIT_MAX_BYTES, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES);
  if (!audit) {
    return fail("audit log: " + to_string(audit.error()));
  }
  testing::FakeShell shell;
  const auto pin_state = std::make_shared<PinDialogState>();
  shell.manage(pin_state);
  const auto handler = std::make_shared<HandlerImpl>(WorkerHandle::spawn({.candidates = softhsm}), shell, *audit);
  // Stopped and joined before the handler and the shell go, it ends the server task with it.
  asio::thread_pool runtime(runtime_threads());
  answer_pin_at_once(shell, *pin_state, runtime.get_executor(), token.user_pin());
  const auto endpoint = start_server(runtime, handler, work.path());
  if (!endpoint) {
    return fail(endpoint.error());
  }
  Client client(1);
  const auto page = client.start(open_page(*endpoint, client.tls)).get();
  if (!page) {
    return fail("the helper's server refused the page");
  }

  // The first request loads the module on the worker thread.
  const auto listing = start(runtime, handler->list_certs()).get();
  if (!listing || listing->size() != 1) {
    return fail("the request handler did not list the signing certificate");
  }

  std::fputs("signing: request handler, direct inkord, pkcs11-tool\n", stderr);
  const auto signing = measure_signing(
      runtime, *handler, listing->front().thumbprint,
      {testing::softhsm_module_path, token.label(), token.user_pin(), std::string(signing_key_id), work.path()});
  if (!signing) {
    return fail(signing.error());
  }
  print_sign_rows(*signing);

  // The worker initialised the module without asking for locking, so this thread uses it only while
  // the worker waits for work: from after a listing, which also waited for the reload that followed
  // the last signature.
  if (const auto waited = start(runtime, timed_listing(*handler, 1)).get(); !waited) {
    return fail(waited.error());
  }
  const auto direct = DirectListing::open(testing::softhsm_module_path);
  if (!direct) {
    return fail("direct listing: " + direct.error());
  }
  std::size_t held = 1;
  for (const std::size_t count : certificate_counts) {
    fill_token(token, held, count);
    held = count;
    fmt::print(stderr, "listing {}: request handler, WebSocket, direct PKCS#11\n", certificates_on_token(count));
    const auto samples = measure_listing(runtime, *handler, *direct, client, *page, count);
    if (!samples) {
      return fail(samples.error());
    }
    print_listing_rows(*samples, count);
  }
  drop(*page);
  return 0;
}

}  // namespace

int main() {
  if (const auto missing = missing_tool(); !missing.empty()) {
    return fail("needs " + missing);
  }
  try {
    return run();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
