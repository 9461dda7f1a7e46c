// The local server against a bare Beast server, side by side in one run. Prints one row per figure,
// tab-separated: figure, measured, reference, ratio, target, met (see scripts/bench.sh).
//   zorvat_bench_ws [THREADS]
// Every load stays on 127.0.0.1 and is bounded in count and in time.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "listen_drops.h"
#include "load_client.h"
#include "process_stats.h"
#include "run_limits.h"
#include "server_process.h"
#include "table_row.h"

namespace {

using namespace zorvat::bench;
using namespace std::chrono_literals;

constexpr std::size_t burst_size = 1000;
constexpr std::size_t sequential_size = 3000;
constexpr std::chrono::seconds whole_run_limit = std::chrono::minutes(10);
// Round five against round one is the growth that counts; rounds six to ten show whether it stops.
constexpr int rounds = 10;
constexpr int compared_round = 5;
constexpr std::size_t throughput_connections = 50;
constexpr auto throughput_time = 3s;
constexpr auto latency_time = 5s;
constexpr std::size_t latency_count = 5000;

struct Figures {
  double ping_p50 = 0;
  double ping_p99 = 0;
  double throughput = 0;
  double list_certs_p50 = 0;
  double open_burst_ms = 0;
  double rss_per_connection_kib = 0;
  // Resident memory once each round's connections are gone, from round one on.
  std::vector<double> rss_after_round_mib;
  double open_sequential_ms = 0;
  std::size_t failed_connections = 0;
  std::uint64_t listen_queue_drops = 0;
};

enum class Scope { Everything, BurstsOnly };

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
  const auto latency = client.start(page_session(server.endpoint(), client.tls, std::string(ping_request), latency_count,
                                                 Clock::now() + latency_time)).get();
  figures.ping_p50 = percentile(latency, 0.5);
  figures.ping_p99 = percentile(latency, 0.99);

  if (kind == "helper") {
    const auto listing = client.start(page_session(server.endpoint(), client.tls, std::string(list_certs_request),
                                                   latency_count, Clock::now() + latency_time)).get();
    figures.list_certs_p50 = percentile(listing, 0.5);
  }

  std::vector<std::future<std::vector<double>>> loads;
  const auto start = Clock::now();
  const auto deadline = start + throughput_time;
  for (std::size_t i = 0; i < throughput_connections; ++i) {
    loads.push_back(client.start(page_session(server.endpoint(), client.tls, std::string(ping_request),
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

  const double idle_kib = settled_resident_kib(server.pid());
  const std::uint64_t drops_before = listen_queue_drops();
  std::vector<double> open_ms;
  for (int round = 1; round <= rounds; ++round) {
    const auto burst_start = Clock::now();
    auto pages = open_burst(client, server.endpoint(), burst_size);
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - burst_start).count());
    figures.failed_connections += static_cast<std::size_t>(std::ranges::count_if(pages, [](const auto& page) { return !page; }));
    if (round == 1) {
      figures.rss_per_connection_kib = (settled_resident_kib(server.pid()) - idle_kib) / static_cast<double>(burst_size);
    }
    for (auto& page : pages) {
      if (page) {
        drop(*page);
      }
    }
    pages.clear();
    figures.rss_after_round_mib.push_back(settled_resident_kib(server.pid()) / 1024);
  }
  figures.open_burst_ms = percentile(open_ms, 0.5);
  figures.listen_queue_drops = listen_queue_drops() - drops_before;
  if (scope == Scope::Everything) {
    figures.open_sequential_ms =
        client.start(open_one_after_another(server.endpoint(), client.tls, sequential_size)).get();
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::stoi(argv[1]) : 4;
  raise_file_limit();
  end_run_after(whole_run_limit);
  std::fputs("measuring the bare Beast server\n", stderr);
  const Figures bare = measure("bare", threads, Scope::Everything);
  std::fputs("measuring the bare Beast server with a listen queue of 128\n", stderr);
  const Figures bare_128 = measure("bare-128", threads, Scope::BurstsOnly);
  std::fputs("measuring the helper's server\n", stderr);
  const Figures helper = measure("helper", threads, Scope::Everything);

  const auto us = [](double value) { return fmt::format("{:.0f} \u00b5s", value); };
  const double ping_ratio = helper.ping_p50 / bare.ping_p50;
  print_row("WebSocket ping p50, 1 connection (reference: bare Beast)", us(helper.ping_p50), us(bare.ping_p50), ping_ratio,
      "no worse than before (0.84\u00d7)", ping_ratio <= 1.0);
  print_row("WebSocket ping p99, 1 connection (reference: bare Beast)", us(helper.ping_p99), us(bare.ping_p99),
      helper.ping_p99 / bare.ping_p99, "\u2014", std::nullopt);
  const double throughput_ratio = helper.throughput / bare.throughput;
  print_row("Throughput, 50 connections (reference: bare Beast)", fmt::format("{:.0f}/s", helper.throughput),
      fmt::format("{:.0f}/s", bare.throughput), throughput_ratio, "no worse than before (1.05\u00d7)",
      throughput_ratio >= 0.95);
  const double listing_ratio = helper.list_certs_p50 / helper.ping_p50;
  print_row("list-certs p50, 5 certificates (reference: helper ping p50)", us(helper.list_certs_p50), us(helper.ping_p50),
      listing_ratio, "\u2264 3\u00d7", listing_ratio <= 3.0);
  const double open_ratio = helper.open_burst_ms / bare.open_burst_ms;
  print_row("Open 1,000 connections at once, median of 10 (reference: bare Beast)",
      fmt::format("{:.0f} ms", helper.open_burst_ms), fmt::format("{:.0f} ms", bare.open_burst_ms), open_ratio,
      "\u2264 1.2\u00d7", open_ratio <= 1.2);
  print_row("Open 1,000 connections at once, median of 10 (reference: bare Beast, listen queue of 128)",
      fmt::format("{:.0f} ms", helper.open_burst_ms), fmt::format("{:.0f} ms", bare_128.open_burst_ms),
      helper.open_burst_ms / bare_128.open_burst_ms, "\u2014", std::nullopt);
  print_row("Connection attempts dropped from a full listen queue in the bursts (reference: bare Beast)",
      std::to_string(helper.listen_queue_drops), std::to_string(bare.listen_queue_drops), std::nullopt, "\u2014",
      std::nullopt);
  print_row("Open 3,000 connections one after another (reference: bare Beast)",
      fmt::format("{:.0f} ms", helper.open_sequential_ms), fmt::format("{:.0f} ms", bare.open_sequential_ms),
      helper.open_sequential_ms / bare.open_sequential_ms, "no stalls", std::nullopt);
  print_row("Connections that failed to open in the bursts (reference: bare Beast)",
      std::to_string(helper.failed_connections), std::to_string(bare.failed_connections), std::nullopt, "0",
      helper.failed_connections == 0);
  print_row("Resident memory per held connection (reference: bare Beast)",
      fmt::format("{:.0f} KiB", helper.rss_per_connection_kib), fmt::format("{:.0f} KiB", bare.rss_per_connection_kib),
      helper.rss_per_connection_kib / bare.rss_per_connection_kib, "about 60\u201370 KB as before", std::nullopt);
  const auto after_round = [](const Figures& figures, int round) {
    return figures.rss_after_round_mib.at(static_cast<std::size_t>(round - 1));
  };
  const auto mib = [](double value) { return fmt::format("{:.1f} MiB", value); };
  const double growth = after_round(helper, compared_round) / after_round(helper, 1);
  print_row("Resident memory after round 5 of 1,000 connections (reference: after round 1)",
      mib(after_round(helper, compared_round)), mib(after_round(helper, 1)), growth, "\u2264 1.1\u00d7", growth <= 1.1);
  print_row("Resident memory after round 10 of 1,000 connections (reference: after round 5)",
      mib(after_round(helper, rounds)), mib(after_round(helper, compared_round)),
      after_round(helper, rounds) / after_round(helper, compared_round), "stops growing", std::nullopt);
  print_row("Bare Beast: resident memory after round 5 (reference: after round 1)",
      mib(after_round(bare, compared_round)), mib(after_round(bare, 1)),
      after_round(bare, compared_round) / after_round(bare, 1), "\u2014", std::nullopt);
}
