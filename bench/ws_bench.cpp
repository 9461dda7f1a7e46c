// The local server against a bare Beast server, side by side in one run. Prints one row per figure,
// tab-separated: figure, measured, reference, ratio, target, met (see scripts/bench.sh).
//   zorvat_bench_ws [THREADS]
// Every load stays on 127.0.0.1 and is bounded in count and in time.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "load_client.h"

namespace {

using namespace zorvat::bench;
using namespace std::chrono_literals;

constexpr std::size_t burst_size = 1000;
constexpr std::size_t sequential_size = 3000;
constexpr auto whole_run_limit = std::chrono::minutes(10);
constexpr int rounds = 5;
constexpr std::size_t throughput_connections = 50;
constexpr auto throughput_time = 3s;
constexpr auto latency_time = 5s;
constexpr std::size_t latency_count = 5000;
constexpr std::string_view ping = R"({"action":"ping","id":"1"})";
constexpr std::string_view list_certs = R"({"action":"list-certs","id":"1"})";

// A benchmark server in a process of its own, ended with this object.
class ServerProcess {
public:
  ServerProcess(std::string_view kind, int threads) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zorvat_bench_server";
    port_ = free_port();
    const std::string port_text = std::to_string(port_);
    const std::string threads_text = std::to_string(threads);
    std::vector<std::string> args{program.string(), std::string(kind), port_text, threads_text};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
    wait_until_listening();
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

  // Resident memory in KiB.
  [[nodiscard]] double rss_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        double kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 12, '\n');
    }
    return 0;
  }

private:
  static std::uint16_t free_port() {
    asio::io_context context;
    tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
  }

  void wait_until_listening() const {
    asio::io_context context;
    for (int i = 0; i < 1000; ++i) {
      tcp::socket socket(context);
      boost::system::error_code error;
      socket.connect(endpoint(), error);
      if (!error) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("benchmark server did not start");
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// The client's own runtime.
class Client {
public:
  explicit Client(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  }
  ~Client() {
    work_.reset();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  template <typename T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future);
  }

  asio::ssl::context tls = client_tls();

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

struct Figures {
  double ping_p50 = 0;
  double ping_p99 = 0;
  double throughput = 0;
  double list_certs_p50 = 0;
  double open_burst_ms = 0;
  double rss_per_connection_kib = 0;
  double rss_round_one_mib = 0;
  double rss_last_round_mib = 0;
  double open_sequential_ms = 0;
  std::size_t failed_connections = 0;
};

enum class Scope { Everything, BurstsOnly };

asio::awaitable<std::vector<double>> page_session(tcp::endpoint server, asio::ssl::context& tls, std::string request,
                                                  std::size_t count, Clock::time_point deadline) {
  auto ws = co_await open_page(server, tls);
  if (!ws) {
    co_return std::vector<double>{};
  }
  auto samples = co_await round_trips(*ws, std::move(request), count, deadline);
  drop(*ws);
  co_return samples;
}

std::vector<std::unique_ptr<WsClient>> open_burst(Client& client, const tcp::endpoint& server, std::size_t count) {
  std::vector<std::future<std::unique_ptr<WsClient>>> opening;
  for (std::size_t i = 0; i < count; ++i) {
    opening.push_back(client.start(open_page(server, client.tls)));
  }
  std::vector<std::unique_ptr<WsClient>> pages;
  for (auto& page : opening) {
    pages.push_back(page.get());
  }
  return pages;
}

// Resident memory once the server has taken in the drops: it changes no more within a while.
double settled_rss_kib(const ServerProcess& server) {
  double last = server.rss_kib();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const double now = server.rss_kib();
    if (now == last) {
      return now;
    }
    last = now;
  }
  return last;
}

// Opens `count` pages one after another and keeps them until all are open; the time it took.
asio::awaitable<double> open_one_after_another(tcp::endpoint server, asio::ssl::context& tls, std::size_t count) {
  std::vector<std::unique_ptr<WsClient>> pages;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pages.push_back(co_await open_page(server, tls));
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& page : pages) {
    if (page) {
      drop(*page);
    }
  }
  co_return elapsed;
}

void measure_latency_and_throughput(std::string_view kind, const ServerProcess& server, Client& client,
                                    Figures& figures) {
  const auto latency = client.start(page_session(server.endpoint(), client.tls, std::string(ping), latency_count,
                                                 Clock::now() + latency_time)).get();
  figures.ping_p50 = percentile(latency, 0.5);
  figures.ping_p99 = percentile(latency, 0.99);

  if (kind == "helper") {
    const auto listing = client.start(page_session(server.endpoint(), client.tls, std::string(list_certs),
                                                   latency_count, Clock::now() + latency_time)).get();
    figures.list_certs_p50 = percentile(listing, 0.5);
  }

  std::vector<std::future<std::vector<double>>> loads;
  const auto start = Clock::now();
  const auto deadline = start + throughput_time;
  for (std::size_t i = 0; i < throughput_connections; ++i) {
    loads.push_back(client.start(page_session(server.endpoint(), client.tls, std::string(ping),
                                              std::numeric_limits<std::size_t>::max(), deadline)));
  }
  std::size_t replies = 0;
  for (auto& load : loads) {
    replies += load.get().size();
  }
  figures.throughput = static_cast<double>(replies) / std::chrono::duration<double>(Clock::now() - start).count();
}

Figures measure(std::string_view kind, int threads, Scope scope) {
  const ServerProcess server(kind, threads);
  Client client(threads);
  Figures figures;
  if (scope == Scope::Everything) {
    measure_latency_and_throughput(kind, server, client, figures);
  }

  const double idle_kib = settled_rss_kib(server);
  std::vector<double> open_ms;
  for (int round = 1; round <= rounds; ++round) {
    const auto burst_start = Clock::now();
    auto pages = open_burst(client, server.endpoint(), burst_size);
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count());
    figures.failed_connections += static_cast<std::size_t>(std::ranges::count_if(pages, [](const auto& page) { return !page; }));
    if (round == 1) {
      figures.rss_per_connection_kib = (settled_rss_kib(server) - idle_kib) / static_cast<double>(burst_size);
    }
    for (auto& page : pages) {
      if (page) {
        drop(*page);
      }
    }
    pages.clear();
    const double after_kib = settled_rss_kib(server);
    if (round == 1) {
      figures.rss_round_one_mib = after_kib / 1024;
    }
    figures.rss_last_round_mib = after_kib / 1024;
  }
  figures.open_burst_ms = percentile(open_ms, 0.5);
  if (scope == Scope::Everything) {
    figures.open_sequential_ms =
        client.start(open_one_after_another(server.endpoint(), client.tls, sequential_size)).get();
  }
  return figures;
}

void raise_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void row(std::string_view figure, std::string measured, std::string reference, std::optional<double> ratio,
         std::string_view target, std::optional<bool> met) {
  fmt::print("{}\t{}\t{}\t{}\t{}\t{}\n", figure, measured, reference,
             ratio ? fmt::format("{:.2f}\u00d7", *ratio) : "\u2014", target,
             met ? (*met ? "yes" : "no") : "\u2014");
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::stoi(argv[1]) : 4;
  raise_file_limit();
  std::thread([] {
    std::this_thread::sleep_for(whole_run_limit);
    std::fputs("the benchmark ran out of its time\n", stderr);
    std::_Exit(1);
  }).detach();
  std::fputs("measuring the bare Beast server\n", stderr);
  const Figures bare = measure("bare", threads, Scope::Everything);
  std::fputs("measuring the bare Beast server with a listen queue of 128\n", stderr);
  const Figures bare_128 = measure("bare-128", threads, Scope::BurstsOnly);
  std::fputs("measuring the helper's server\n", stderr);
  const Figures helper = measure("helper", threads, Scope::Everything);

  const auto us = [](double value) { return fmt::format("{:.0f} \u00b5s", value); };
  const double ping_ratio = helper.ping_p50 / bare.ping_p50;
  row("WebSocket ping p50, 1 connection (reference: bare Beast)", us(helper.ping_p50), us(bare.ping_p50), ping_ratio,
      "no worse than before (0.84\u00d7)", ping_ratio <= 1.0);
  row("WebSocket ping p99, 1 connection (reference: bare Beast)", us(helper.ping_p99), us(bare.ping_p99),
      helper.ping_p99 / bare.ping_p99, "\u2014", std::nullopt);
  const double throughput_ratio = helper.throughput / bare.throughput;
  row("Throughput, 50 connections (reference: bare Beast)", fmt::format("{:.0f}/s", helper.throughput),
      fmt::format("{:.0f}/s", bare.throughput), throughput_ratio, "no worse than before (1.05\u00d7)",
      throughput_ratio >= 0.95);
  const double listing_ratio = helper.list_certs_p50 / helper.ping_p50;
  row("list-certs p50, 5 certificates (reference: helper ping p50)", us(helper.list_certs_p50), us(helper.ping_p50),
      listing_ratio, "\u2264 3\u00d7", listing_ratio <= 3.0);
  const double open_ratio = helper.open_burst_ms / bare.open_burst_ms;
  row("Open 1,000 connections at once, median of 5 (reference: bare Beast)",
      fmt::format("{:.0f} ms", helper.open_burst_ms), fmt::format("{:.0f} ms", bare.open_burst_ms), open_ratio,
      "\u2264 1.2\u00d7", open_ratio <= 1.2);
  row("Open 1,000 connections at once, median of 5 (reference: bare Beast, listen queue of 128)",
      fmt::format("{:.0f} ms", helper.open_burst_ms), fmt::format("{:.0f} ms", bare_128.open_burst_ms),
      helper.open_burst_ms / bare_128.open_burst_ms, "\u2014", std::nullopt);
  row("Open 3,000 connections one after another (reference: bare Beast)",
      fmt::format("{:.0f} ms", helper.open_sequential_ms), fmt::format("{:.0f} ms", bare.open_sequential_ms),
      helper.open_sequential_ms / bare.open_sequential_ms, "no stalls", std::nullopt);
  row("Connections that failed to open in the bursts (reference: bare Beast)",
      std::to_string(helper.failed_connections), std::to_string(bare.failed_connections), std::nullopt, "0",
      helper.failed_connections == 0);
  row("Resident memory per held connection (reference: bare Beast)",
      fmt::format("{:.0f} KiB", helper.rss_per_connection_kib), fmt::format("{:.0f} KiB", bare.rss_per_connection_kib),
      helper.rss_per_connection_kib / bare.rss_per_connection_kib, "about 60\u201370 KB as before", std::nullopt);
  const double growth = helper.rss_last_round_mib / helper.rss_round_one_mib;
  row("Resident memory after round 5 of 1,000 connections (reference: after round 1)",
      fmt::format("{:.1f} MiB", helper.rss_last_round_mib), fmt::format("{:.1f} MiB", helper.rss_round_one_mib), growth,
      "\u2264 1.1\u00d7", growth <= 1.1);
  row("Bare Beast: resident memory after round 5 (reference: after round 1)",
      fmt::format("{:.1f} MiB", bare.rss_last_round_mib), fmt::format("{:.1f} MiB", bare.rss_round_one_mib),
      bare.rss_last_round_mib / bare.rss_round_one_mib, "\u2014", std::nullopt);
}
