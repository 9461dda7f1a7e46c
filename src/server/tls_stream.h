#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>

#include "util/release_with.h"

namespace zorvat {

namespace asio = boost::asio;

// What one attempt at a TLS step came to: finished (with an error or the bytes it moved), or
// waiting until the socket can be read or written.
struct TlsStep {
  enum class Wait { None, Read, Write };
  Wait wait = Wait::None;
  boost::system::error_code error{};
  std::size_t size = 0;
};

[[nodiscard]] TlsStep tls_handshake_step(SSL* ssl);
[[nodiscard]] TlsStep tls_read_step(SSL* ssl, asio::mutable_buffer buffer);
[[nodiscard]] TlsStep tls_write_step(SSL* ssl, asio::const_buffer buffer);
// Sends TLS's close_notify and waits for the page's, or for the end of the stream.
[[nodiscard]] TlsStep tls_shutdown_step(SSL* ssl);

// The server's end of a TLS connection, which OpenSSL reads and writes straight on the socket. A
// connection that waits for a page's next request holds no buffer: OpenSSL lets its record
// buffers go between records, where Asio's TLS stream keeps four of 17 KiB for the connection's
// life, and a helper may hold hundreds of idle pages.
// Like any Asio stream, one read and one write at most at a time, from one strand.
class TlsStream {
public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;

  // Fails only when OpenSSL cannot make its objects (out of memory).
  [[nodiscard]] static std::expected<TlsStream, boost::system::error_code> accept(asio::ip::tcp::socket socket,
                                                                                 asio::ssl::context& context);

  [[nodiscard]] executor_type get_executor() { return socket_.get_executor(); }
  [[nodiscard]] next_layer_type& next_layer() { return socket_; }
  [[nodiscard]] SSL* native_handle() { return ssl_.get(); }

  // void(error_code)
  template <typename Token>
  auto async_handshake(Token&& token) {
    return run<void(boost::system::error_code)>([ssl = native_handle()] { return tls_handshake_step(ssl); },
                                                std::forward<Token>(token));
  }

  // void(error_code)
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return run<void(boost::system::error_code)>([ssl = native_handle()] { return tls_shutdown_step(ssl); },
                                                std::forward<Token>(token));
  }

  // void(error_code, std::size_t): some bytes into the first non-empty buffer.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return run<void(boost::system::error_code, std::size_t)>(
        [ssl = native_handle(), buffer = first_buffer<asio::mutable_buffer>(buffers)] {
          return tls_read_step(ssl, buffer);
        },
        std::forward<Token>(token));
  }

  // void(error_code, std::size_t): some bytes of the first non-empty buffer.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run<void(boost::system::error_code, std::size_t)>(
        [ssl = native_handle(), buffer = first_buffer<asio::const_buffer>(buffers)] {
          return tls_write_step(ssl, buffer);
        },
        std::forward<Token>(token));
  }

private:
  using SslPtr = std::unique_ptr<SSL, ReleaseWith<&SSL_free>>;

  TlsStream(asio::ip::tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  template <typename Buffer, typename Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer buffer(*it); buffer.size() > 0) {
        return buffer;
      }
    }
    return Buffer();
  }

  // Repeats `step` whenever the socket becomes ready for what it waits on. A step that finishes at
  // once is completed through the executor, never from inside the call that started it.
  template <typename Step>
  class Operation {
  public:
    Operation(asio::ip::tcp::socket& socket, Step step) : socket_(socket), step_(std::move(step)) {}

    template <typename Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (!finished_ && !wait_error) {
        // OpenSSL knows the socket by its descriptor's number, which a closed socket may already
        // have passed on to another connection.
        result_ = socket_.is_open() ? step_() : TlsStep{.error = asio::error::bad_descriptor};
        if (result_.wait != TlsStep::Wait::None) {
          waited_ = true;
          socket_.async_wait(result_.wait == TlsStep::Wait::Read ? asio::socket_base::wait_read
                                                                  : asio::socket_base::wait_write,
                             std::move(self));
          return;
        }
        finished_ = true;
        if (!waited_) {
          asio::post(socket_.get_executor(), std::move(self));
          return;
        }
      }
      if (wait_error) {
        result_ = {.error = wait_error};
      }
      complete(self);
    }

  private:
    template <typename Self>
    void complete(Self& self) {
      if constexpr (requires { self.complete(result_.error, result_.size); }) {
        self.complete(result_.error, result_.size);
      } else {
        self.complete(result_.error);
      }
    }

    asio::ip::tcp::socket& socket_;
    Step step_;
    TlsStep result_;
    bool waited_ = false;
    bool finished_ = false;
  };

  template <typename Signature, typename Step, typename Token>
  auto run(Step step, Token&& token) {
    return asio::async_compose<Token, Signature>(Operation<Step>(socket_, std::move(step)), token, socket_);
  }

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
};

// How the WebSocket layer ends a connection after the closing handshake: TLS's closing exchange.
template <typename Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace zorvat
