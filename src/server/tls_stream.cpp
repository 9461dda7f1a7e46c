#include "server/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <cstdint>

#include "util/fatal.h"

namespace zorvat {
namespace {

// The socket's descriptor travels in the BIO's data pointer: the BIO outlives no socket (the
// stream frees it with the SSL object) and the stream may move, the descriptor never does.
int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the page has
// closed; the server's sockets are written with MSG_NOSIGNAL whatever the process does with it.
int socket_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(descriptor(bio), data, size, MSG_NOSIGNAL);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  if (would_block(errno)) {
    BIO_set_retry_write(bio);
  }
  return 0;
}

int socket_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const ssize_t received = ::recv(descriptor(bio), data, size, 0);
  if (received > 0) {
    *read = static_cast<std::size_t>(received);
    return 1;
  }
  if (received == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (would_block(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long socket_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* socket_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorvat socket");
    if (made == nullptr || BIO_meth_set_write_ex(made, socket_write) != 1 ||
        BIO_meth_set_read_ex(made, socket_read) != 1 || BIO_meth_set_ctrl(made, socket_control) != 1) {
      fatal("OpenSSL cannot make a BIO method");
    }
    return made;
  }();
  return method;
}

// OpenSSL's oldest queued error; a failure that queued none must still read as a failure.
boost::system::error_code last_tls_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return asio::ssl::error::unspecified_system_error;
  }
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// `result` is what the SSL call returned; `system_error` the errno right after it.
TlsStep step_result(SSL* ssl, int result, int system_error, std::size_t size) {
  if (result > 0) {
    return {.size = size};
  }
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {.wait = TlsStep::Wait::Read};
    case SSL_ERROR_WANT_WRITE:
      return {.wait = TlsStep::Wait::Write};
    case SSL_ERROR_ZERO_RETURN:
      // Once the page's side has ended, every failed call reads as this end; a write that the
      // system refused (the page is gone) keeps the system's reason.
      if (system_error != 0 && !would_block(system_error)) {
        return {.error = {system_error, boost::system::system_category()}};
      }
      // Either the page's close_notify, or the end of the stream with none before it.
      if (BIO_test_flags(SSL_get_rbio(ssl), BIO_FLAGS_IN_EOF) != 0) {
        return {.error = asio::ssl::error::stream_truncated};
      }
      return {.error = asio::error::eof};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && system_error != 0) {
        return {.error = {system_error, boost::system::system_category()}};
      }
      return {.error = last_tls_error()};
    default:
      return {.error = last_tls_error()};
  }
}

// The error queue is per thread and a connection moves between threads: each step starts on an
// empty queue and leaves it empty.
template <typename Call>
TlsStep step(SSL* ssl, Call call) {
  ERR_clear_error();
  errno = 0;
  std::size_t size = 0;
  const int result = call(size);
  const int system_error = errno;
  return step_result(ssl, result, system_error, size);
}

}  // namespace

std::expected<TlsStream, boost::system::error_code> TlsStream::accept(asio::ip::tcp::socket socket,
                                                                     asio::ssl::context& context) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(context.native_handle()));
  BIO* bio = BIO_new(socket_method());
  if (!ssl || bio == nullptr) {
    BIO_free(bio);
    return std::unexpected(last_tls_error());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL would answer a stream that ends without close_notify with a fatal alert, which takes
  // the session out of the cache; browsers end their connections that way, and a page that comes
  // back must be able to resume. The end is still told apart from a close_notify (see step_result).
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A record is read with as few reads of the socket as it allows, not its header and body apart.
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_accept_state(ssl.get());
  boost::system::error_code error;
  socket.non_blocking(true, error);
  if (error) {
    return std::unexpected(error);
  }
  return TlsStream(std::move(socket), std::move(ssl));
}

TlsStep tls_handshake_step(SSL* ssl) {
  return step(ssl, [ssl](std::size_t&) { return SSL_do_handshake(ssl); });
}

TlsStep tls_read_step(SSL* ssl, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) {
    return {};
  }
  return step(ssl, [ssl, buffer](std::size_t& size) { return SSL_read_ex(ssl, buffer.data(), buffer.size(), &size); });
}

TlsStep tls_write_step(SSL* ssl, asio::const_buffer buffer) {
  if (buffer.size() == 0) {
    return {};
  }
  return step(ssl,
              [ssl, buffer](std::size_t& size) { return SSL_write_ex(ssl, buffer.data(), buffer.size(), &size); });
}

TlsStep tls_shutdown_step(SSL* ssl) {
  // The first call sends close_notify and answers 0 while the page's is still to come; the next
  // ones read until it is in.
  return step(ssl, [ssl](std::size_t&) {
    const int result = SSL_shutdown(ssl);
    return result == 0 ? SSL_shutdown(ssl) : result;
  });
}

}  // namespace zorvat
