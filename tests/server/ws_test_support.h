#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "server/ws_server.h"
#include "support/log_capture.h"
#include "support/run_awaitable.h"

namespace zorvat::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

inline constexpr std::string_view allowed_origin = "https://app.zorvat.example";

// A handler with a fixed script: one certificate (or one whose subject is not UTF-8); `sign` answers with the digest itself, fails with
// PIN_BLOCKED for the thumbprint "blocked", and for "slow" waits until release() is called.
class ScriptedHandler final : public Handler {
public:
  static CertificateInfo certificate() {
    return {std::string(64, 'a'), "CN=Test", "CN=Issuer", "2024-01-01T00:00:00Z", "2034-01-01T00:00:00Z", "AAEC"};
  }

  asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() override {
    CertificateInfo cert = certificate();
    if (invalid_utf8_) {
      cert.subject = "CN=\xff";
    }
    co_return std::vector<CertificateInfo>{cert};
  }

  asio::awaitable<HandlerResult<Bytes>> sign(Digest digest, std::string cert_thumbprint) override {
    ++signs_;
    if (cert_thumbprint == "blocked") {
      co_return std::unexpected(ErrorCode::pin_blocked());
    }
    if (cert_thumbprint == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released_) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return Bytes(digest.begin(), digest.end());
  }

  std::string_view version() const override { return "0.1.0"; }

  void release() { released_ = true; }
  // Later listings carry a subject that is not UTF-8, which no reply can hold.
  void list_invalid_utf8() { invalid_utf8_ = true; }
  [[nodiscard]] int signs() const { return signs_; }

private:
  std::atomic<bool> released_ = false;
  std::atomic<bool> invalid_utf8_ = false;
  std::atomic<int> signs_ = 0;
};

// Waits until the capture holds a line ("LEVEL message") that `matches`, and returns it; gives up
// after a minute so that a fault shows as a failure rather than a hang.
template <typename Predicate>
std::optional<std::string> wait_for_line_where(const LogCapture& log, Predicate matches) {
  for (int i = 0; i < 6000; ++i) {
    for (const std::string& seen : log.lines()) {
      if (matches(seen)) {
        return seen;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

inline bool wait_for_line(const LogCapture& log, std::string_view line) {
  if (wait_for_line_where(log, [line](std::string_view seen) { return seen == line; })) {
    return true;
  }
  ADD_FAILURE() << "no log line " << line;
  return false;
}

inline const TlsMaterial& test_identity() {
  static const TlsMaterial material = [] {
    const TempDir dir;
    return *load_or_create_cert(dir.path());
  }();
  return material;
}

// The real server task on a pool of four threads, listening on a port of the system's choice.
class RunningServer {
public:
  explicit RunningServer(const LogCapture& log) {
    auto server = WsServer::create(test_identity(), handler);
    EXPECT_TRUE(server);
    server->addr.port(0);
    asio::co_spawn(context_, WsServer::run(std::move(*server)), [this](std::exception_ptr, ServerError error) {
      stopped_with_ = to_string(error);
    });
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
    const auto listening = wait_for_line_where(
        log, [](std::string_view line) { return line.starts_with("INFO listening on wss://127.0.0.1:"); });
    EXPECT_TRUE(listening);
    if (listening) {
      port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
    }
  }

  ~RunningServer() {
    context_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  [[nodiscard]] tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port}; }

  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::uint16_t port = 0;

private:
  asio::io_context context_;
  std::vector<std::thread> threads_;
  std::optional<std::string> stopped_with_;
};

inline asio::ssl::context client_tls() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  return context;
}

// A page: a Beast WebSocket client over TLS, used synchronously from the test's thread.
class WsClient {
public:
  explicit WsClient(const tcp::endpoint& server, std::optional<std::string_view> origin = allowed_origin,
                    SSL_SESSION* resume = nullptr)
      : ws_(context_, tls_) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(server, error);
    if (resume != nullptr) {
      SSL_set_session(ws_.next_layer().native_handle(), resume);
    }
    if (!error) {
      ws_.next_layer().handshake(asio::ssl::stream_base::client, error);
    }
    if (!error) {
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (origin) {
          request.set(http::field::origin, *origin);
        }
      }));
      ws_.handshake("127.0.0.1", "/", error);
    }
    local_port = socket.local_endpoint().port();
  }

  // Sends one text message and returns the text of the next message, or the error that came instead.
  std::string request(std::string_view text) {
    send(text);
    return receive();
  }

  void send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text.data(), text.size()), error);
  }

  std::string receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer, error);
    if (error) {
      return "error: " + error.message();
    }
    return beast::buffers_to_string(buffer.data());
  }

  websocket::stream<asio::ssl::stream<tcp::socket>>& ws() { return ws_; }

  boost::system::error_code error;
  std::uint16_t local_port = 0;

private:
  asio::io_context context_;
  asio::ssl::context tls_ = client_tls();
  websocket::stream<asio::ssl::stream<tcp::socket>> ws_;
};

// Writes `bytes` after the TLS handshake and returns every byte the server sends until it closes.
inline std::string raw_exchange(const tcp::endpoint& server, std::string_view bytes) {
  asio::io_context context;
  auto tls = client_tls();
  asio::ssl::stream<tcp::socket> stream(context, tls);
  boost::system::error_code error;
  stream.next_layer().connect(server, error);
  stream.handshake(asio::ssl::stream_base::client, error);
  EXPECT_FALSE(error) << error.message();
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
  std::string received;
  std::array<char, 4096> chunk{};
  for (;;) {
    const std::size_t got = stream.read_some(asio::buffer(chunk), error);
    received.append(chunk.data(), got);
    if (error) {
      return received;
    }
  }
}

}  // namespace zorvat::testing
