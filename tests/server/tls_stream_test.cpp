#include "server/tls_stream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>
#include <thread>

#include "server/tls_config.h"
#include "ws_test_support.h"

namespace zorvat {
namespace {

using asio::ip::tcp;
using ClientStream = asio::ssl::stream<tcp::socket>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How the page ends its side after the handshake.
enum class PageEnd { CloseNotify, DropTcp, Reset };

std::string_view name(PageEnd end) {
  switch (end) {
    case PageEnd::CloseNotify:
      return "close_notify";
    case PageEnd::DropTcp:
      return "TCP dropped";
    case PageEnd::Reset:
      return "reset";
  }
  return "?";
}

// One connection on loopback: the server end is the stream under test, the page an Asio TLS client
// on the test's thread.
class Connection {
public:
  Connection() {
    tcp::acceptor acceptor(context_, {asio::ip::address_v4::loopback(), 0});
    page_.next_layer().connect(acceptor.local_endpoint());
    auto stream = TlsStream::accept(acceptor.accept(), *config());
    EXPECT_TRUE(stream);
    server_.emplace(std::move(*stream));
  }

  [[nodiscard]] TlsStream& server() { return *server_; }
  [[nodiscard]] ClientStream& page() { return page_; }

  // Runs `work` on the server's context while the page runs `page_side` on this thread.
  template <typename T, typename PageSide>
  T run(asio::awaitable<T> work, PageSide page_side) {
    auto result = asio::co_spawn(context_, std::move(work), asio::use_future);
    std::thread runner([this] { context_.run(); });
    page_side();
    runner.join();
    context_.restart();
    return result.get();
  }

  void handshake() {
    boost::system::error_code page_error;
    const auto server_error = run(server_->async_handshake(use_tuple), [&] {
      page_.handshake(asio::ssl::stream_base::client, page_error);
    });
    ASSERT_FALSE(std::get<0>(server_error)) << std::get<0>(server_error).message();
    ASSERT_FALSE(page_error) << page_error.message();
  }

private:
  static const TlsConfig& config() {
    static const TlsConfig built = *build_tls_config(testing::test_identity().cert_der, testing::test_identity().key_der);
    return built;
  }

  asio::io_context context_;
  asio::ssl::context page_tls_ = testing::client_tls();
  ClientStream page_{context_, page_tls_};
  std::optional<TlsStream> server_;
};

asio::awaitable<boost::system::error_code> read_once(TlsStream& stream) {
  std::array<char, 64> buffer{};
  auto [error, size] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
  co_return error;
}

// The read's outcome; the server then ends its own side, which a page closing with close_notify
// waits for.
asio::awaitable<boost::system::error_code> read_then_shut_down(TlsStream& stream) {
  const auto error = co_await read_once(stream);
  co_await stream.async_shutdown(use_tuple);
  co_return error;
}

void end_page(ClientStream& page, PageEnd end) {
  boost::system::error_code ignored;
  switch (end) {
    case PageEnd::CloseNotify:
      page.shutdown(ignored);
      break;
    case PageEnd::DropTcp:
      // Its end of the stream, without close_notify. (A close would answer the session tickets
      // it has not read with a reset.)
      page.next_layer().shutdown(asio::socket_base::shutdown_send, ignored);
      break;
    case PageEnd::Reset:
      page.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      page.next_layer().close(ignored);
      break;
  }
}

TEST(TlsStream, AReadTellsHowThePageEndedItsSide) {
  const std::array cases{
      std::pair{PageEnd::CloseNotify, boost::system::error_code(asio::error::eof)},
      std::pair{PageEnd::DropTcp, boost::system::error_code(asio::ssl::error::stream_truncated)},
      std::pair{PageEnd::Reset, boost::system::error_code(asio::error::connection_reset)},
  };
  for (const auto& [end, expected] : cases) {
    Connection connection;
    connection.handshake();
    const auto error =
        connection.run(read_then_shut_down(connection.server()), [&] { end_page(connection.page(), end); });
    EXPECT_EQ(error, expected) << name(end) << ": " << error.message();
  }
}

// Once the page's side has ended, OpenSSL reports every failed call as that end; a write the system
// refused keeps the system's reason.
TEST(TlsStream, AWriteToAPageThatResetKeepsTheSystemsReason) {
  Connection connection;
  connection.handshake();
  end_page(connection.page(), PageEnd::Reset);
  const auto error = connection.run(
      [](TlsStream& stream) -> asio::awaitable<boost::system::error_code> {
        const std::string payload(4096, 'x');
        for (;;) {
          auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(payload), use_tuple);
          if (write_error) {
            co_return write_error;
          }
        }
      }(connection.server()),
      [] {});
  EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::broken_pipe) << error.message();
}

TEST(TlsStream, ASocketClosedUnderTheStreamIsNeverReadThroughItsOldNumber) {
  Connection connection;
  connection.handshake();
  boost::system::error_code ignored;
  connection.server().next_layer().close(ignored);
  const auto error = connection.run(read_once(connection.server()), [] {});
  EXPECT_EQ(error, asio::error::bad_descriptor) << error.message();
}

}  // namespace
}  // namespace zorvat
