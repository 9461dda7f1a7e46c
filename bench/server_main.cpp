// One server of the benchmark in a process of its own, so that its resident memory can be read:
//   zorvat_bench_server helper|bare|bare-128 PORT THREADS
// "helper" is the helper's own server behind a fixed handler, "bare-128" the reference Beast echo
// server with the helper's listen queue of 128, "bare" the same with the system's longest queue;
// all use the helper's TLS configuration with a freshly generated identity and listen on
// 127.0.0.1:PORT. THREADS threads run the server's runtime; the helper's server accepts on one
// more of its own. The process ends with its parent.
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bare_echo_server.h"
#include "fixed_handler.h"
#include "server/tls_identity.h"
#include "server/ws_server.h"

namespace {

using namespace zorvat;

int usage() {
  std::fputs("usage: zorvat_bench_server helper|bare|bare-128 PORT THREADS\n", stderr);
  return 2;
}

std::expected<TlsMaterial, std::string> fresh_identity() {
  char folder[] = "/tmp/zorvat-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return std::unexpected(std::string("cannot make a temporary folder"));
  }
  auto material = load_or_create_cert(folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!material) {
    return std::unexpected(to_string(material.error()));
  }
  return std::move(*material);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return usage();
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const std::string_view kind = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const int threads = std::stoi(argv[3]);
  const auto material = fresh_identity();
  if (!material) {
    std::fprintf(stderr, "identity: %s\n", material.error().c_str());
    return 1;
  }
  auto server = WsServer::create(*material, std::make_shared<bench::FixedHandler>());
  if (!server) {
    std::fprintf(stderr, "%s\n", to_string(server.error()).c_str());
    return 1;
  }
  server->addr.port(port);

  boost::asio::io_context context;
  if (kind == "helper") {
    boost::asio::co_spawn(context, WsServer::run(std::move(*server)), [](std::exception_ptr, ServerError error) {
      std::fprintf(stderr, "%s\n", to_string(error).c_str());
      std::exit(1);
    });
  } else if (kind == "bare" || kind == "bare-128") {
    constexpr int helper_backlog = 128;
    const int backlog = kind == "bare" ? boost::asio::socket_base::max_listen_connections : helper_backlog;
    boost::asio::co_spawn(context, bench::run_bare_echo_server(server->addr, server->tls_config, backlog),
                          boost::asio::detached);
  } else {
    return usage();
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([&context] { context.run(); });
  }
  context.run();
  for (auto& thread : pool) {
    thread.join();
  }
}
