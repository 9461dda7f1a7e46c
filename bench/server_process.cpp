#include "server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorvat::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context context;
  tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

bool listening(const tcp::endpoint& endpoint) {
  asio::io_context context;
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

ServerProcess::ServerProcess(std::string_view kind, int threads) : port_(free_port()) {
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zorvat_bench_server";
  std::vector<std::string> args{program.string(), std::string(kind), std::to_string(port_), std::to_string(threads)};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  if (!listening(endpoint())) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error(args[0] + " " + args[1] + " did not start listening");
  }
}

ServerProcess::~ServerProcess() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

tcp::endpoint ServerProcess::endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

}  // namespace zorvat::bench
