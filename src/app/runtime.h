#pragma once

#include <boost/asio/thread_pool.hpp>

namespace zorvat {

// The asynchronous runtime that the server, its connections and the page commands share: a pool of
// threads made on first use and never stopped, so its tasks end with the process.
[[nodiscard]] boost::asio::thread_pool& shared_runtime();

}  // namespace zorvat
