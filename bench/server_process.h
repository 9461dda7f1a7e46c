#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string_view>

#include "util/child_process.h"

namespace zorvat::bench {

// A port of 127.0.0.1 that nothing listened on at the moment of the call.
[[nodiscard]] std::uint16_t free_port();

// Whether a server at `endpoint` takes a connection within ten seconds.
[[nodiscard]] bool listening(const boost::asio::ip::tcp::endpoint& endpoint);

// One zorvat_bench_server (the program beside this one) in a process of its own on a free port of
// 127.0.0.1, its runtime on `threads` threads, listening once the constructor returns; ended with
// this object. Throws std::runtime_error when it does not start.
class ServerProcess {
public:
  ServerProcess(std::string_view kind, int threads);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;
  [[nodiscard]] pid_t pid() const { return child_.pid(); }

private:
  std::uint16_t port_ = 0;
  ChildProcess child_;
};

}  // namespace zorvat::bench
