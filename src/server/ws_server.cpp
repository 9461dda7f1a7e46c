#include "server/ws_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "server/open_connections.h"
#include "server/ws_session.h"
#include "util/fatal.h"
#include "util/unique_fd.h"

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

struct Accepted {
  UniqueFd fd;
  tcp::endpoint peer;
};

// Like the listener, an accepted socket is close-on-exec from its first moment.
std::expected<Accepted, boost::system::error_code> accept_pending(tcp::acceptor& listener) {
  tcp::endpoint peer;
  socklen_t peer_size = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(listener.native_handle(), peer.data(), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_system_error());
  }
  peer.resize(peer_size);
  return Accepted{UniqueFd(fd), peer};
}

void log_accept_error(const boost::system::error_code& error) {
  log::warn(log::ws_target, "accept error (continuing): {}", error.message());
}

// A connection task ends by itself; an exception out of one is a programming error and ends the
// process through the runtime's thread.
void rethrow(std::exception_ptr error) {
  if (error) {
    std::rethrow_exception(error);
  }
}

// Runs on the runtime: the accepted descriptor becomes the connection's socket, and its task
// starts there.
void start_connection(Accepted accepted, TlsConfig tls_config, std::shared_ptr<Handler> handler,
                      const asio::any_io_executor& runtime, std::shared_ptr<OpenConnections> open) {
  tcp::socket socket(runtime);
  boost::system::error_code error;
  socket.assign(tcp::v4(), accepted.fd.get(), error);
  if (error) {
    log_accept_error(error);
    return;
  }
  static_cast<void>(accepted.fd.release());
  // Replies and handshake messages are whole when they are sent: holding a small segment back until
  // the page acknowledges the previous one only adds the page's delayed acknowledgement to every
  // answer. A socket that refused the option would still work, only slower.
  socket.set_option(tcp::no_delay(true), error);
  open->opened();
  asio::co_spawn(runtime, connection_task(std::move(socket), accepted.peer, std::move(tls_config), std::move(handler), open),
                 [open](std::exception_ptr failure) {
                   open->closed();
                   rethrow(failure);
                 });
}

// Accepting has a thread of its own. In a burst every worker thread of the runtime is busy with
// TLS handshakes, and a listener served among them gets its turn only behind a long queue of
// them; meanwhile its queue of 128 pending connections overflows, and the kernel drops connection
// attempts that the pages repeat only a second later.
class AcceptThread {
public:
  AcceptThread() = default;
  ~AcceptThread() {
    context_.stop();
    thread_.join();
  }
  AcceptThread(const AcceptThread&) = delete;
  AcceptThread& operator=(const AcceptThread&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return context_.get_executor(); }

private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_{[this] { context_.run(); }};
};

// What one pass over the listener's queue took off it.
struct Drained {
  std::vector<Accepted> batch;
  // The pass ended on a failure (logged) rather than on an empty queue.
  bool failed = false;
};

Drained drain_queue(tcp::acceptor& listener) {
  Drained drained;
  for (;;) {
    auto accepted = accept_pending(listener);
    if (!accepted && accepted.error() == boost::system::errc::connection_aborted) {
      // A page gone while it waited in the queue: the ones behind it are still there.
      log_accept_error(accepted.error());
      continue;
    }
    if (!accepted) {
      if (accepted.error() != boost::system::errc::operation_would_block &&
          accepted.error() != boost::system::errc::interrupted) {
        log_accept_error(accepted.error());
        drained.failed = true;
      }
      return drained;
    }
    drained.batch.push_back(std::move(*accepted));
  }
}

// A thread woken from a wait may get a CPU only some milliseconds later on a busy machine or a
// virtual one; meanwhile the connections of a burst fill the queue of 128 and the kernel drops
// further attempts, which the pages repeat only a second later. So the accept thread does not
// wait while a burst lasts: it keeps taking connections until none has come for `burst_window`,
// which costs nothing while no page connects.
// The connections taken meanwhile are handed to the runtime together when the burst is over, or
// once the oldest of them has waited `longest_hold`: runtime threads woken in the middle of the
// burst would take the CPUs from under this thread, and it would fall behind all the same.
constexpr auto burst_window = std::chrono::milliseconds(1);
constexpr auto longest_hold = std::chrono::milliseconds(50);

// Runs on the accept thread for ever. It only takes the connections off the listener; the rest of
// their start is done on the runtime, so that this thread drains the queue as fast as it can.
asio::awaitable<void> accept_connections(tcp::acceptor listener, asio::any_io_executor runtime, WsServer server) {
  const auto open = std::make_shared<OpenConnections>();
  const auto hand_over = [&](std::vector<Accepted> batch) {
    if (batch.empty()) {
      return;
    }
    asio::post(runtime, [batch = std::move(batch), tls_config = server.tls_config, handler = server.handler, runtime,
                         open]() mutable {
      for (Accepted& accepted : batch) {
        start_connection(std::move(accepted), tls_config, handler, runtime, open);
      }
    });
  };
  for (;;) {
    auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) {
      log_accept_error(wait_error);
      continue;
    }
    std::vector<Accepted> held;
    auto last_arrival = std::chrono::steady_clock::now();
    auto held_since = last_arrival;
    for (;;) {
      Drained drained = drain_queue(listener);
      const auto now = std::chrono::steady_clock::now();
      if (!drained.batch.empty()) {
        last_arrival = now;
        held_since = held.empty() ? now : held_since;
        std::ranges::move(drained.batch, std::back_inserter(held));
      }
      const bool burst_over = drained.failed || now - last_arrival >= burst_window;
      if (burst_over || now - held_since >= longest_hold) {
        hand_over(std::exchange(held, {}));
      }
      if (burst_over) {
        break;
      }
    }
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
  const auto runtime = co_await asio::this_coro::executor;
  AcceptThread accepting;
  auto listener = bind_listener(accepting.executor(), server.addr);
  if (!listener) {
    co_return std::move(listener.error());
  }
  boost::system::error_code ignored;
  log::info(log::ws_target, "listening on wss://127.0.0.1:{}", listener->local_endpoint(ignored).port());
  asio::co_spawn(accepting.executor(), accept_connections(std::move(*listener), runtime, std::move(server)), rethrow);

  // The task holds the accept thread for as long as it lives: until the runtime ends it.
  asio::steady_timer forever(runtime, asio::steady_timer::time_point::max());
  for (;;) {
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zorvat
