#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <memory>
#include <string>

#include "server/tls_config.h"

namespace zorvat::testing {

namespace asio = boost::asio;

using SslSessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// What a client saw of one TLS handshake with a server that uses the configuration under test.
struct HandshakeOutcome {
  bool ok = false;
  std::string server_error;
  std::string version;
  std::string cipher;
  std::string alpn;
  std::string group;
  bool resumed = false;
  SslSessionPtr session{nullptr, &SSL_SESSION_free};
};

// One TLS connection on loopback: the server side runs a plain handshake with `config`, the client
// is configured by `configure` (on its SSL_CTX) and may offer a session to resume. The server sends
// one byte after its handshake so that the client also takes in the session tickets; both sides
// close with close_notify.
inline HandshakeOutcome tls_handshake(const TlsConfig& config, const std::function<void(SSL_CTX*)>& configure,
                                      SSL_SESSION* resume = nullptr) {
  using asio::ip::tcp;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  const auto endpoint = acceptor.local_endpoint();
  HandshakeOutcome outcome;

  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto [accept_error, socket] = co_await acceptor.async_accept(tuple);
        if (accept_error) {
          co_return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *config);
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
        if (error) {
          outcome.server_error = error.message();
          co_return;
        }
        co_await asio::async_write(stream, asio::buffer("x", 1), tuple);
        char byte = 0;
        co_await asio::async_read(stream, asio::buffer(&byte, 1), tuple);
        co_await stream.async_shutdown(tuple);
      },
      asio::detached);

  asio::ssl::context client_context(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(client_context.native_handle(), SSL_VERIFY_NONE, nullptr);
  configure(client_context.native_handle());
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> stream(context, client_context);
        auto [connect_error] = co_await stream.next_layer().async_connect(endpoint, tuple);
        if (connect_error) {
          co_return;
        }
        if (resume != nullptr) {
          SSL_set_session(stream.native_handle(), resume);
        }
        auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
        if (error) {
          co_return;
        }
        char byte = 0;
        co_await asio::async_read(stream, asio::buffer(&byte, 1), tuple);
        SSL* ssl = stream.native_handle();
        outcome.ok = true;
        outcome.version = SSL_get_version(ssl);
        outcome.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        const unsigned char* alpn = nullptr;
        unsigned int alpn_size = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
        outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
        outcome.resumed = SSL_session_reused(ssl) == 1;
        outcome.session.reset(SSL_get1_session(ssl));
        outcome.group = OBJ_nid2sn(static_cast<int>(SSL_get_negotiated_group(ssl)));
        // OpenSSL forgets a session whose connection ends without close_notify.
        co_await stream.async_shutdown(tuple);
      },
      asio::detached);

  context.run();
  return outcome;
}

}  // namespace zorvat::testing
