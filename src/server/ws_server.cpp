#include "server/ws_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <exception>

#include "log/log.h"
#include "server/ws_session.h"
#include "util/fatal.h"

namespace zorvat {
namespace {

using asio::ip::tcp;

constexpr int listen_backlog = 128;

boost::system::error_code last_system_error() { return {errno, boost::system::system_category()}; }

// The descriptor is made close-on-exec by the call that creates it, so that no signer process
// started on another thread in between can inherit it.
std::expected<tcp::acceptor, ServerError> bind_listener(const asio::any_io_executor& executor,
                                                        const tcp::endpoint& addr) {
  const auto failed = [&addr](boost::system::error_code error) {
    return std::unexpected(ServerError{ServerError::Bind{addr, error}});
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failed(last_system_error());
  }
  tcp::acceptor listener(executor);
  boost::system::error_code error;
  listener.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return failed(error);
  }
  listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) {
    listener.bind(addr, error);
  }
  if (!error) {
    listener.listen(listen_backlog, error);
  }
  if (error) {
    return failed(error);
  }
  return listener;
}

// Like the listener, an accepted socket is close-on-exec from its first moment.
std::expected<std::pair<tcp::socket, tcp::endpoint>, boost::system::error_code> accept_connection(
    tcp::acceptor& listener) {
  tcp::endpoint peer;
  socklen_t peer_size = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(listener.native_handle(), peer.data(), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_system_error());
  }
  peer.resize(peer_size);
  tcp::socket socket(listener.get_executor());
  boost::system::error_code error;
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return std::pair{std::move(socket), peer};
}

// A connection task ends by itself; an exception out of one is a programming error and ends the
// process through the runtime's thread.
void rethrow(std::exception_ptr error) {
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace

std::expected<WsServer, ServerError> WsServer::create(const TlsMaterial& material, std::shared_ptr<Handler> handler) {
  auto tls_config = build_tls_config(material.cert_der, material.key_der);
  if (!tls_config) {
    return std::unexpected(std::move(tls_config.error()));
  }
  boost::system::error_code error;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1", error);
  if (error) {
    fatal("loopback address is always valid");
  }
  return WsServer{{loopback, WS_PORT}, std::move(*tls_config), std::move(handler)};
}

asio::awaitable<ServerError> WsServer::run(WsServer server) {
  const auto executor = co_await asio::this_coro::executor;
  auto listener = bind_listener(executor, server.addr);
  if (!listener) {
    co_return std::move(listener.error());
  }
  boost::system::error_code ignored;
  log::info(log::ws_target, "listening on wss://127.0.0.1:{}", listener->local_endpoint(ignored).port());

  for (;;) {
    auto [wait_error] = co_await listener->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto accepted = wait_error ? std::unexpected(wait_error) : accept_connection(*listener);
    if (!accepted) {
      if (accepted.error() != boost::system::errc::operation_would_block &&
          accepted.error() != boost::system::errc::interrupted) {
        log::warn(log::ws_target, "accept error (continuing): {}", accepted.error().message());
      }
      continue;
    }
    auto& [socket, peer] = *accepted;
    asio::co_spawn(executor, connection_task(std::move(socket), peer, server.tls_config, server.handler), rethrow);
  }
}

}  // namespace zorvat
