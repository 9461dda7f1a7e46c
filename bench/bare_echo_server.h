#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace zorvat::bench {

// The reference: a Boost.Beast WebSocket echo server over TLS as Beast's own examples write one,
// with nothing of the helper's but the TLS configuration it is given and the helper's socket
// setting: small segments go out at once (TCP_NODELAY), as the helper sends them. Each text or
// binary message is sent back as it came. The listener's queue of pending connections is `backlog`
// long; Beast's examples take the system's maximum.
[[nodiscard]] boost::asio::awaitable<void> run_bare_echo_server(boost::asio::ip::tcp::endpoint endpoint,
                                                                std::shared_ptr<boost::asio::ssl::context> tls,
                                                                int backlog);

}  // namespace zorvat::bench
