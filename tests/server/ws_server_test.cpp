/*
 * Drives a running server end to end over loopback TLS, with a scripted handler behind it, through
 * WsClient pages, raw byte exchanges and plain sockets. Each test compares what the page receives
 * with the lines the log capture recorded. The tests cover replies and their order, TLS session
 * resumption, the Origin check, the ways a connection can end, socket options, and the listener
 * under load. Several tests wait for a log line rather than read the log at once, since a
 * connection's end may be logged only after the page has already seen it.
 */
#include "server/ws_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/ws_session.h"
#include "server/ws_test_support.h"

namespace zorvat {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using testing::LogCapture;
using testing::raw_exchange;
using testing::RunningServer;
using testing::wait_for_line;
using testing::wait_for_line_where;
using testing::WsClient;

std::string peer_of(const WsClient& client) { return fmt::format("127.0.0.1:{}", client.local_port); }

// Data for sign requests: the test expects a successful sign to return this same text as its
// signature, while the shorter "AAEC" data is answered BAD_REQUEST.
constexpr std::string_view digest_base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(WsSession, AnswersEachTextMessageInOrder) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error) << client.error.message();
  // The certificate whose thumbprint the list-certs reply is expected to carry.
  const auto cert = testing::ScriptedHandler::certificate();

  // Requests and their expected replies: a sign for the thumbprint "blocked" is expected to fail
  // with PIN_BLOCKED, and text that is not JSON still gets a reply, with an empty id since none
  // could be read.
  const struct {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {R"({"action":"ping","id":"1"})", R"({"id":"1","ok":true,"version":"0.1.0"})"},
      {R"({"action":"list-certs","id":"2"})",
       fmt::format(R"({{"id":"2","ok":true,"certs":[{{"thumbprint":"{}","subject":"CN=Test","issuer":"CN=Issuer",)"
                   R"("valid_from":"2024-01-01T00:00:00Z","valid_to":"2034-01-01T00:00:00Z","der":"AAEC"}}]}})",
                   cert.thumbprint)},
      {fmt::format(R"({{"action":"sign","id":"3","data":"{}","cert_thumbprint":"t"}})", digest_base64),
       fmt::format(R"({{"id":"3","ok":true,"signature":"{}"}})", digest_base64)},
      {fmt::format(R"({{"action":"sign","id":"4","data":"{}","cert_thumbprint":"blocked"}})", digest_base64),
       R"({"id":"4","ok":false,"error":"PIN_BLOCKED"})"},
      {R"({"action":"sign","id":"5","data":"AAEC","cert_thumbprint":"t"})", R"({"id":"5","ok":false,"error":"BAD_REQUEST"})"},
      {"not json", R"({"id":"","ok":false,"error":"BAD_REQUEST"})"},
  };
  // Compared in table order, so a reply out of order or carrying the wrong id shows as a mismatch.
  for (const auto& exchange : exchanges) {
    EXPECT_EQ(client.request(exchange.request), exchange.reply);
  }

  // The WebSocket layer answers a ping by itself.
  std::string pong;
  // Beast calls this while a later read is under way, so the pong is recorded during the request
  // below, not during the ping call itself.
  client.ws().control_callback([&pong](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      pong = payload;
    }
  });
  client.ws().ping("are you there", client.error);
  // The request's read takes the pong off the wire first, which is what sets pong before the check
  // that follows.
  EXPECT_EQ(client.request(R"({"action":"ping","id":"p"})"), R"({"id":"p","ok":true,"version":"0.1.0"})");
  EXPECT_EQ(pong, "are you there");

  // A close from the page is answered by the WebSocket layer and ends the connection without a line.
  client.ws().close(websocket::close_code::normal, client.error);
  // A clean close leaves no error; the next page then shows the server still accepts.
  EXPECT_FALSE(client.error) << client.error.message();
  WsClient next(server.endpoint());
  EXPECT_EQ(next.request(R"({"action":"ping","id":"6"})"), R"({"id":"6","ok":true,"version":"0.1.0"})");
  // Exactly three lines: the orderly close adds no ended-with line, unlike the failing ends in
  // later tests.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             fmt::format("INFO listening on wss://127.0.0.1:{}", server.port),
                             "INFO WebSocket connection established from " + peer_of(client),
                             "INFO WebSocket connection established from " + peer_of(next),
                         }));
  const auto entries = log.entries();
  // Every captured entry is expected under the WebSocket log target.
  EXPECT_TRUE(std::ranges::all_of(entries, [](const auto& e) { return e.target == log::ws_target; }));
}

TEST(WsSession, PageReturningAfterAnOrderlyCloseResumesItsTlsSession) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient first(server.endpoint());
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
  first.ws().close(websocket::close_code::going_away, first.error);
  ASSERT_FALSE(first.error) << first.error.message();
  // Taken after the close; SSL_get1_session adds a reference that SSL_SESSION_free releases once
  // the second client has been given the session.
  SSL_SESSION* session = SSL_get1_session(first.ws().next_layer().native_handle());
  ASSERT_NE(session, nullptr);

  // The second page offers the saved session; SSL_session_reused returning 1 shows the server
  // found it and skipped a full handshake.
  WsClient second(server.endpoint(), testing::allowed_origin, session);
  SSL_SESSION_free(session);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(SSL_session_reused(second.ws().next_layer().native_handle()), 1);
  EXPECT_EQ(second.request(R"({"action":"ping","id":"2"})"), R"({"id":"2","ok":true,"version":"0.1.0"})");
}

// A page that goes without a WebSocket close, by dropping the TCP connection or by ending TLS
// alone, still finds its session in the server's cache when it returns.
TEST(WsSession, PageReturningAfterAnAbruptEndResumesItsTlsSession) {
  const LogCapture log;
  const RunningServer server(log);
  // The handler's use count with no page connected, the baseline that wait_until_connections_end
  // is given to wait for.
  const long idle_references = server.handler.use_count();
  enum class End { DropTcp, CloseTlsOnly };
  // Four rounds, each TLS version with each abrupt end; each first page starts with no session, so
  // one round's resumption never rests on another's.
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const End end : {End::DropTcp, End::CloseTlsOnly}) {
      const std::string label = fmt::format("TLS version {:#x}, {}", version,
                                            end == End::DropTcp ? "TCP dropped" : "TLS closed");
      WsClient first(server.endpoint(), testing::allowed_origin, nullptr, version);
      ASSERT_FALSE(first.error) << label;
      EXPECT_EQ(first.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
      // Fetched before the end, while the connection is still open.
      SSL_SESSION* session = SSL_get1_session(first.ws().next_layer().native_handle());
      ASSERT_NE(session, nullptr) << label;
      if (end == End::DropTcp) {
        // Closes the socket at once: no WebSocket close and no close_notify.
        beast::get_lowest_layer(first.ws()).close();
      } else {
        // Sends close_notify and nothing at the WebSocket level; the TCP connection stays open
        // until first goes out of scope.
        first.ws().next_layer().shutdown(first.error);
      }
      // The second page connects only after the server has finished with the first, so the session
      // must have survived the server's handling of the abrupt end.
      ASSERT_TRUE(testing::wait_until_connections_end(server, idle_references)) << label;

      WsClient second(server.endpoint(), testing::allowed_origin, session, version);
      SSL_SESSION_free(session);
      ASSERT_FALSE(second.error) << label;
      EXPECT_EQ(SSL_session_reused(second.ws().next_layer().native_handle()), 1) << label;
      // The version forced on both clients must also be the one resumed.
      EXPECT_EQ(SSL_version(second.ws().next_layer().native_handle()), version) << label;
      EXPECT_EQ(second.request(R"({"action":"ping","id":"2"})"), R"({"id":"2","ok":true,"version":"0.1.0"})");
    }
  }
}

TEST(WsSession, RefusedOriginGetsExactly403AndNothingReachesTheHandler) {
  const LogCapture log;
  const RunningServer server(log);
  // The sign request after the headers goes in the same write; with the origin refused it must
  // never reach the handler, which the sign count checks at the end.
  const std::string reply = raw_exchange(server.endpoint(),
                                         "GET /anything HTTP/1.1\r\n"
                                         "Host: 127.0.0.1\r\n"
                                         "Upgrade: websocket\r\n"
                                         "Connection: Upgrade\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Sec-WebSocket-Version: 13\r\n"
                                         "Origin: https://evil.example\r\n"
                                         "\r\n"
                                         R"({"action":"sign","id":"1","data":"AAEC","cert_thumbprint":"t"})");
  // The refusal is a bare status line, an empty header block and a fixed body, nothing more.
  EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not allowed");
  // The end line is waited for before the lines are counted, as it may come after the reply.
  EXPECT_TRUE(wait_for_line_where(log, [](std::string_view line) {
    return line.starts_with("WARN connection from 127.0.0.1:") &&
           line.ends_with(" ended with: websocket handshake: HTTP error: 403 Forbidden");
  }));
  const auto lines = log.lines();
  // Listening, the rejection and the end, with the rejection in between.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"(WARN rejected WebSocket connection from origin: "https://evil.example")");
  EXPECT_EQ(server.handler->signs(), 0);
}

TEST(WsSession, OriginCasesOverTheWire) {
  const LogCapture log;
  const RunningServer server(log);
  // Accepted: scheme and host compared without regard to case, and localhost on port 5174.
  for (const std::string_view origin : {"HTTPS://APP.ZORVAT.EXAMPLE", "http://localhost:5174"}) {
    WsClient client(server.endpoint(), origin);
    EXPECT_FALSE(client.error) << origin << ": " << client.error.message();
  }
  for (const std::optional<std::string_view> origin :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"http://127.0.0.1:5174"},
        std::optional<std::string_view>{"https://app.zorvat.example/"}}) {
    WsClient client(server.endpoint(), origin);
    // Nothing follows the refusal's body, not even TLS's close_notify.
    EXPECT_EQ(client.error, asio::ssl::error::stream_truncated) << origin.value_or("(none)") << ": " << client.error.message();
  }
  // A missing Origin is logged as an empty quoted value.
  EXPECT_TRUE(wait_for_line(log, R"(WARN rejected WebSocket connection from origin: "")"));
}

// The Origin field's bytes as the page sends them, written raw onto the TLS connection.
TEST(WsSession, OriginBytesAsSentDecide) {
  const LogCapture log;
  const RunningServer server(log);
  constexpr std::string_view refused = "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not allowed";
  // Each case is the Origin field lines as sent and, when refused, the quoted value the log shows.
  // Leading whitespace and the field name's case don't matter, but trailing whitespace and an
  // inner tab do, and with repeated fields the first decides. A value with control bytes, DEL,
  // non-ASCII bytes or a folded line is logged as empty, like an empty or missing field. The NUL
  // case needs its explicit length of 37, or the string would stop at the NUL.
  const struct {
    std::string origin_fields;
    std::optional<std::string_view> shown;  // none: accepted
  } cases[] = {
      {"Origin: https://app.zorvat.example\r\n", std::nullopt},
      {"origin:HTTPS://App.Zorvat.Example\r\n", std::nullopt},
      {"Origin: \t https://app.zorvat.example\r\n", std::nullopt},
      {"Origin: https://app.zorvat.example\r\nOrigin: https://evil.example\r\n", std::nullopt},
      {"Origin: https://app.zorvat.example \r\n", R"("https://app.zorvat.example ")"},
      {"Origin: https://app.zorvat.example\t\r\n", R"("https://app.zorvat.example\t")"},
      {"Origin: https://app.\tzorvat.example\r\n", R"("https://app.\tzorvat.example")"},
      {std::string("Origin: https://app.zorvat.example\0\r\n", 37), R"("")"},
      {"Origin: https://app.\x01zorvat.example\r\n", R"("")"},
      {"Origin: https://app.zorvat.example\x7f\r\n", R"("")"},
      {"Origin: https://app.zorvat.\xc3\xa9xample\r\n", R"("")"},
      {"Origin: https://app.zorvat\r\n .example\r\n", R"("")"},
      {"Origin: https://evil.example\r\nOrigin: https://app.zorvat.example\r\n", R"("https://evil.example")"},
      {"Origin: null\r\n", R"("null")"},
      {"Origin:\r\n", R"("")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // Everything except the Origin fields makes a valid upgrade, so the Origin alone decides the
    // answer.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                c.origin_fields + "\r\n";
    const std::string answer = raw_exchange(server.endpoint(), request);
    // For an accepted case only the status line is checked; the rest of the 101 response is
    // covered by the standard-response test.
    if (!c.shown) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.origin_fields << answer;
      continue;
    }
    EXPECT_EQ(answer, refused) << c.origin_fields;
    // Each refusal must log its own value, shown quoted with escapes.
    EXPECT_TRUE(wait_for_line(log, fmt::format("WARN rejected WebSocket connection from origin: {}", *c.shown)))
        << c.origin_fields;
  }
  EXPECT_EQ(server.handler->signs(), 0);
}

TEST(WsSession, AcceptedHandshakeIsTheStandardSwitchingProtocolsResponse) {
  const LogCapture log;
  const RunningServer server(log);
  asio::io_context context;
  auto tls = testing::client_tls();
  asio::ssl::stream<tcp::socket> stream(context, tls);
  // A bare TLS stream rather than WsClient, so the response can be read as raw text.
  stream.next_layer().connect(server.endpoint());
  stream.handshake(asio::ssl::stream_base::client);
  const std::string_view request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://localhost:5174\r\n\r\n";
  asio::write(stream, asio::buffer(request.data(), request.size()));
  std::string response;
  // Reads up to the blank line that ends the headers; any bytes past it go unchecked.
  asio::read_until(stream, asio::dynamic_buffer(response), "\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << response;
  // The accept value is the base64 SHA-1 of the key joined with the protocol's fixed GUID, so this
  // fixed key must give this fixed value.
  EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << response;
}

TEST(WsSession, RequestThatIsNoUpgradeFailsTheHandshake) {
  const LogCapture log;
  const RunningServer server(log);
  const std::string reply = raw_exchange(server.endpoint(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  const auto ended = wait_for_line_where(log, [](std::string_view line) {
    return line.starts_with("WARN connection from 127.0.0.1:") && line.find(" ended with: websocket handshake: ") != std::string_view::npos;
  });
  ASSERT_TRUE(ended);
  // The handshake fails for the missing upgrade, not for a missing Origin.
  EXPECT_FALSE(ended->ends_with("HTTP error: 403 Forbidden")) << *ended;
  // Only the listening and ended lines: no rejection line, so the origin is never checked.
  EXPECT_EQ(log.lines().size(), 2u) << "no origin check for a request that is no upgrade";
}

TEST(WsSession, BinaryMessageClosesWith1003AfterEarlierReplies) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  EXPECT_EQ(client.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
  // The second argument sends the bytes as a binary message, after the ping has been answered.
  client.send("\x01\x02", true);

  // The connection ends once the close frame is sent, whether or not the page ever answers it: this
  // page reads nothing until the end line is there.
  const std::string peer = peer_of(client);
  EXPECT_TRUE(wait_for_line(log, "WARN connection from " + peer + " ended with: websocket protocol: binary frames not supported"));
  EXPECT_TRUE(log.contains(log::Level::Warn, "binary frame from " + peer + " \u2014 closing"));
  // receive is expected to fail after the close, showing no reply came for the binary message.
  EXPECT_TRUE(client.receive().starts_with("error: ")) << "no reply";
  // The close frame carries 1003 with the reason text.
  EXPECT_EQ(client.ws().reason().code, 1003);
  EXPECT_EQ(client.ws().reason().reason, "binary frames not supported");
}

TEST(WsSession, MessageAboveTheLimitEndsWithTheReceiveErrorAndNoReply) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  // Without auto-fragmentation the message goes as one frame, so the server meets a single message
  // one byte over MAX_MESSAGE_SIZE.
  client.ws().auto_fragment(false);
  client.send(std::string(MAX_MESSAGE_SIZE + 1, ' '));
  EXPECT_TRUE(client.receive().starts_with("error: ")) << "no reply";
  const std::string prefix = "WARN receive error from " + peer_of(client) + ": ";
  EXPECT_TRUE(wait_for_line_where(log, [&prefix](std::string_view line) { return line.starts_with(prefix); }));
  EXPECT_EQ(server.handler->signs(), 0);
  // Listening, established and the receive error, and no other line.
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(WsSession, TextThatIsNotUtf8EndsWithTheReceiveError) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  // The \xff byte makes the text message invalid UTF-8.
  client.send("{\"action\":\"ping\",\"id\":\"\xff\"}");
  EXPECT_TRUE(client.receive().starts_with("error: ")) << "no reply";
  const std::string prefix = "WARN receive error from " + peer_of(client) + ": ";
  EXPECT_TRUE(wait_for_line_where(log, [&prefix](std::string_view line) { return line.starts_with(prefix); }));
}

TEST(WsSession, OneSlowSignDelaysNoOtherConnection) {
  const LogCapture log;
  const RunningServer server(log);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.endpoint()));
    ASSERT_FALSE(clients.back()->error);
  }
  // Sent without waiting: the "slow" thumbprint is expected to hold the sign until release is
  // called.
  clients[0]->send(fmt::format(R"({{"action":"sign","id":"slow","data":"{}","cert_thumbprint":"slow"}})", digest_base64));
  // The other nine pages get three rounds of pings answered while the sign is still held.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 1; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->request(fmt::format(R"({{"action":"ping","id":"{}"}})", i)),
                fmt::format(R"({{"id":"{}","ok":true,"version":"0.1.0"}})", i));
    }
  }
  // Only after the pings does the slow sign finish, and its reply still reaches the first page.
  server.handler->release();
  EXPECT_EQ(clients[0]->receive(), fmt::format(R"({{"id":"slow","ok":true,"signature":"{}"}})", digest_base64));
}

TEST(WsSession, SecondRequestWaitsForTheFirstOnOneConnection) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  // Both requests are sent before either is answered.
  client.send(fmt::format(R"({{"action":"sign","id":"a","data":"{}","cert_thumbprint":"slow"}})", digest_base64));
  client.send(R"({"action":"ping","id":"b"})");
  // Released after the ping is already sent, so the ping's reply must wait behind the sign's.
  server.handler->release();
  EXPECT_EQ(client.receive(), fmt::format(R"({{"id":"a","ok":true,"signature":"{}"}})", digest_base64));
  EXPECT_EQ(client.receive(), R"({"id":"b","ok":true,"version":"0.1.0"})");
}

// A browser ends the closing handshake by dropping the TCP connection, without TLS's close_notify.
TEST(WsSession, CloseFromAPageThatDropsTheConnectionAfterwardsEndsWithoutALine) {
  const LogCapture log;
  const RunningServer server(log);
  // Baseline use count, as in the resumption test.
  const long idle_references = server.handler.use_count();
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  // The raw close goes out only after the server has logged the connection.
  ASSERT_TRUE(wait_for_line(log, "INFO WebSocket connection established from " + peer_of(client)));

  // Writes go to the TLS layer directly, under Beast's WebSocket framing.
  auto& tls = client.ws().next_layer();
  // Close 1000, masked with the key 0.
  const std::array<unsigned char, 8> close_frame{0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
  asio::write(tls, asio::buffer(close_frame), client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  std::string answer;
  std::array<char, 64> chunk{};
  // The server's close frame is four bytes; reading goes on until all have come or a read fails.
  while (!client.error && answer.size() < 4) {
    answer.append(chunk.data(), tls.read_some(asio::buffer(chunk), client.error));
  }
  // The server echoes code 1000, unmasked as frames from a server are.
  EXPECT_EQ(answer, std::string_view("\x88\x02\x03\xe8", 4));
  // Drops TCP as a browser does, with no close_notify.
  beast::get_lowest_layer(client.ws()).close();

  EXPECT_TRUE(testing::wait_until_connections_end(server, idle_references)) << "the connection task has ended";
  // Listening and established only: the close and the dropped TLS end log nothing.
  EXPECT_EQ(log.lines().size(), 2u) << log.lines().back();
}

TEST(WsSession, PageGoneWhileItsRequestRunsEndsOnTheFailedSendOrRead) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  const std::string peer = peer_of(client);
  client.send(fmt::format(R"({{"action":"sign","id":"a","data":"{}","cert_thumbprint":"slow"}})", digest_base64));
  // Polls for up to about a minute until the handler has taken the sign.
  for (int i = 0; i < 60000 && server.handler->signs() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server.handler->signs(), 1);
  // The page is gone before the held sign is released, so the reply is sent to a closed
  // connection.
  beast::get_lowest_layer(client.ws()).close();
  server.handler->release();
  const auto ended = wait_for_line_where(log, [&peer](std::string_view line) {
    // Whether the server's failed send or its failed read comes first depends on timing, so either
    // line is accepted.
    return line.starts_with("WARN send error to " + peer + ": ") || line.starts_with("WARN receive error from " + peer + ": ");
  });
  EXPECT_TRUE(ended);

  WsClient next(server.endpoint());
  EXPECT_EQ(next.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
}

TEST(WsSession, ReplyThatCannotBeWrittenEndsWithTheSerialisationLine) {
  const LogCapture log;
  const RunningServer server(log);
  // Set before the page connects; the expected line shows the list-certs reply then cannot be
  // serialised.
  server.handler->list_invalid_utf8();
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  client.send(R"({"action":"list-certs","id":"1"})");
  const std::string prefix = "WARN serialisation error for " + peer_of(client) + ": ";
  EXPECT_TRUE(wait_for_line_where(log, [&prefix](std::string_view line) { return line.starts_with(prefix); }));
  EXPECT_TRUE(client.receive().starts_with("error: ")) << "no reply";
}

TEST(WsSession, ClientClosingRightAfterConnectingEndsWithTlsHandshakeEof) {
  const LogCapture log;
  const RunningServer server(log);
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(server.endpoint());
  // The port names this connection in the expected end line.
  const auto port = socket.local_endpoint().port();
  // Closed before any TLS byte is sent.
  socket.close();
  EXPECT_TRUE(wait_for_line(log, fmt::format("WARN connection from 127.0.0.1:{} ended with: TLS handshake: tls handshake eof", port)));
}

TEST(WsSession, GarbageBeforeTlsFailsTheTlsHandshakeAlone) {
  const LogCapture log;
  const RunningServer server(log);
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(server.endpoint());
  const auto port = socket.local_endpoint().port();
  // Plain HTTP where a ClientHello is expected.
  asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  boost::system::error_code error;
  std::array<char, 256> chunk{};
  // Reads until the server ends the connection, whatever it sends first.
  while (!error) {
    socket.read_some(asio::buffer(chunk), error);
  }
  const std::string prefix = fmt::format("WARN connection from 127.0.0.1:{} ended with: TLS handshake: ", port);
  const auto ended = wait_for_line_where(log, [&prefix](std::string_view line) { return line.starts_with(prefix); });
  ASSERT_TRUE(ended);
  // The handshake fails on the bytes, not on an early end.
  EXPECT_NE(*ended, prefix + "tls handshake eof");

  // One bad connection leaves the listener serving.
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  EXPECT_EQ(client.request(R"({"action":"ping","id":"after"})"), R"({"id":"after","ok":true,"version":"0.1.0"})");
}

// The listener and every accepted socket are the descriptors whose local port is the server's.
// An accepted socket sends without waiting for the page's acknowledgement of earlier segments.
TEST(WsServer, ListenerAndAcceptedSocketsAreCloseOnExecAndAcceptedOnesSendAtOnce) {
  const LogCapture log;
  const RunningServer server(log);
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error);
  // The client socket has an ephemeral local port and is skipped, leaving the listener and one
  // accepted socket.
  int server_sockets = 0;
  // Each entry's name in /proc/self/fd is a descriptor number of this process.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // Descriptors that aren't sockets make getsockname fail and are skipped, like sockets of
    // another family or port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != server.port) {
      continue;
    }
    ++server_sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    int listening = 0;
    int no_delay = 0;
    socklen_t option_size = sizeof listening;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_size), 0);
    option_size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &option_size), 0);
    // TCP_NODELAY must be on exactly for the sockets that aren't listening.
    EXPECT_EQ(no_delay != 0, listening == 0) << fd;
  }
  EXPECT_EQ(server_sockets, 2);
}

// Connections that never finish their TLS handshake, far more than the listener's queue holds,
// neither stop the listener nor delay a page that connects after them.
TEST(WsServer, PageIsServedBehindThousandsOfSilentConnections) {
  // Both ends of all 2000 connections live in this process.
  constexpr std::size_t silent_connections = 2000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Raises the soft limit to at least 6000 descriptors where the hard limit allows, never lowering
  // it.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 3 * silent_connections));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Each connection costs two descriptors, one per end, plus room for the server and the test.
  ASSERT_GE(files.rlim_cur, 2 * silent_connections + 100) << "both ends of every connection live in this process";

  const LogCapture log;
  const RunningServer server(log);
  asio::io_context context;
  // The start of a ClientHello whose length promises more than ever comes.
  constexpr std::array<unsigned char, 11> half_hello{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < silent_connections; ++i) {
    tcp::socket& socket = silent.emplace_back(context);
    socket.connect(server.endpoint());
    // Odd-numbered connections send a partial ClientHello and even ones send nothing, so both
    // kinds of stalled handshake are present.
    if (i % 2 == 1) {
      asio::write(socket, asio::buffer(half_hello));
    }
  }
  // Connects after all 2000 and must still be served.
  WsClient client(server.endpoint());
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(client.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
  // No accept failed for lack of descriptors.
  EXPECT_FALSE(log.contains(log::Level::Warn, "accept error (continuing): Too many open files"));
}

TEST(WsServer, TakenPortIsABindError) {
  asio::io_context context;
  // Binding to port 0 takes a free port, which stays taken while this acceptor lives.
  tcp::acceptor taken(context, {asio::ip::address_v4::loopback(), 0});
  auto server = WsServer::create(testing::test_identity(), std::make_shared<testing::ScriptedHandler>());
  ASSERT_TRUE(server);
  // The server is pointed at that port before it runs.
  server->addr.port(taken.local_endpoint().port());
  // run_awaitable drives WsServer::run to its result, which here must be the bind failure.
  const ServerError error = testing::run_awaitable(WsServer::run(std::move(*server)));
  EXPECT_EQ(to_string(error), fmt::format("bind 127.0.0.1:{} failed: Address already in use", taken.local_endpoint().port()));
}

}  // namespace
}  // namespace zorvat
