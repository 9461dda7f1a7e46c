/*
 * Runs a benchmark server program in a child process on a loopback port and stops it on
 * destruction. The constructor takes a port from free_port, then start_server spawns the program
 * found next to the running executable with kind, port and thread count as arguments. It then
 * polls with listening until the child accepts, and throws if either step fails. The destructor
 * sends SIGTERM and waits up to ten seconds.
 */
#include "server_process.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zorvat::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context context;
  // Binding port 0 lets the kernel choose; the acceptor closes on return, so the port is free
  // again.
  tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool listening(const tcp::endpoint& endpoint) {
  asio::io_context context;
  // 1000 tries with a 10 ms pause each bound the wait to about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(endpoint, error);
    if (!error) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

ChildProcess start_server(std::string_view kind, int threads, std::uint16_t port) {
  // On Linux, /proc/self/exe links to the running executable.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zorvat_bench_server";
  const std::vector<std::string> argv{program.string(), std::string(kind), std::to_string(port),
                                      std::to_string(threads)};
  auto child = ChildProcess::spawn(argv);
  if (!child) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + child.error().message());
  }
  if (!listening({asio::ip::address_v4::loopback(), port})) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " did not start listening");
  }
  return std::move(*child);
}

}  // namespace

// port_ is declared before child_, so it is set before start_server reads it.
ServerProcess::ServerProcess(std::string_view kind, int threads)
    : port_(free_port()), child_(start_server(kind, threads, port_)) {}

ServerProcess::~ServerProcess() {
  // A server that does not end when asked within ten seconds is killed on release.
  child_.kill(SIGTERM);
  (void)child_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

tcp::endpoint ServerProcess::endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

}  // namespace zorvat::bench
