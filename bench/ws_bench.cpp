// The local server against a bare Beast server, side by side in one run. Prints one row per figure,
// tab-separated: figure, measured, reference, ratio, target, met (see scripts/bench.sh).
//   zorvat_bench_ws [RUNTIME_THREADS]
// The helper's server runs its runtime on RUNTIME_THREADS threads (4 unless given) and accepts on
// a thread of its own; each bare server runs on as many threads as that in all. Every measurement
// goes round the servers in short turns, so that a change of the machine's load in the middle of
// the run touches them alike. Every load stays on 127.0.0.1 and is bounded in count and in time.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "helper_vs_bare.h"
#include "listen_drops.h"
#include "load_client.h"
#include "process_stats.h"
#include "run_limits.h"
#include "server_process.h"
#include "table_row.h"

namespace {

using namespace zorvat::bench;
using namespace std::chrono_literals;

constexpr int default_runtime_threads = 4;
constexpr std::chrono::seconds whole_run_limit = std::chrono::minutes(10);
constexpr std::size_t latency_count = 5000;
constexpr std::size_t round_trips_per_turn = 100;
constexpr std::size_t throughput_connections = 50;
constexpr auto throughput_turn = 1s;
constexpr int throughput_turns = 3;
constexpr std::size_t burst_size = 1000;
// Round five against round one is the growth that counts; rounds six to ten show whether it stops.
constexpr int rounds = 10;
constexpr int compared_round = 5;
constexpr std::size_t sequential_size = 3000;
constexpr std::size_t opens_per_turn = 100;

// One round's burst: how long until every page had opened or failed, and how many connection
// attempts the kernel dropped from a full listen queue meanwhile.
struct Burst {
  double ms = 0;
  std::uint64_t drops = 0;
};

struct Figures {
  std::vector<double> ping;
  std::vector<double> list_certs;
  std::size_t throughput_replies = 0;
  std::chrono::duration<double> throughput_time{};
  std::vector<Burst> bursts;
  double rss_per_connection_kib = 0;
  // Resident memory once each round's connections are gone, from round one on.
  std::vector<double> rss_after_round_mib;
  std::size_t failed_connections = 0;
  std::chrono::duration<double, std::milli> open_sequential{};

  [[nodiscard]] double throughput() const { return static_cast<double>(throughput_replies) / throughput_time.count(); }
  [[nodiscard]] const Burst& median_burst() const {
    std::vector<double> times;
    std::ranges::transform(bursts, std::back_inserter(times), &Burst::ms);
    return *std::ranges::find(bursts, percentile(times, 0.5), &Burst::ms);
  }
  [[nodiscard]] std::pair<double, double> burst_span_ms() const {
    const auto [fastest, slowest] = std::ranges::minmax_element(bursts, {}, &Burst::ms);
    return {fastest->ms, slowest->ms};
  }
  [[nodiscard]] std::uint64_t dropped_attempts() const {
    std::uint64_t drops = 0;
    for (const Burst& burst : bursts) {
      drops += burst.drops;
    }
    return drops;
  }
  [[nodiscard]] std::size_t bursts_with_drops() const {
    return static_cast<std::size_t>(std::ranges::count_if(bursts, [](const Burst& burst) { return burst.drops > 0; }));
  }
  [[nodiscard]] double after_round_mib(int round) const {
    return rss_after_round_mib.at(static_cast<std::size_t>(round - 1));
  }
};

// One server of the comparison and what was measured of it.
struct Arm {
  std::string_view name;
  ServerProcess server;
  Figures figures;
};

// One connection's share of the latency turns: the request it repeats and where its round trips go.
struct Lane {
  const Arm& arm;
  WsClient& page;
  std::string_view request;
  std::vector<double>& samples;
};

std::unique_ptr<WsClient> open_or_fail(Client& client, const Arm& arm) {
  auto page = client.start(open_page(arm.server.endpoint(), client.tls)).get();
  if (!page) {
    throw std::runtime_error(fmt::format("{} refused a page", arm.name));
  }
  return page;
}

void measure_latency(Client& client, Arm& reference, Arm& helper) {
  const auto reference_page = open_or_fail(client, reference);
  const auto helper_page = open_or_fail(client, helper);
  const std::array lanes{
      Lane{reference, *reference_page, ping_request, reference.figures.ping},
      Lane{helper, *helper_page, ping_request, helper.figures.ping},
      Lane{helper, *helper_page, list_certs_request, helper.figures.list_certs},
  };
  for (std::size_t done = 0; done < latency_count; done += round_trips_per_turn) {
    for (const Lane& lane : lanes) {
      const auto turn = client.start(round_trips(lane.page, std::string(lane.request), round_trips_per_turn,
                                                 Clock::now() + 30s)).get();
      if (turn.size() != round_trips_per_turn) {
        throw std::runtime_error(fmt::format("{} stopped answering", lane.arm.name));
      }
      lane.samples.insert(lane.samples.end(), turn.begin(), turn.end());
    }
  }
  drop(*reference_page);
  drop(*helper_page);
}

// `throughput_connections` pages open at once and ping as fast as they are answered, for one turn.
void throughput_turn_of(Client& client, Arm& arm) {
  std::vector<std::future<std::vector<double>>> loads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < throughput_connections; ++i) {
    loads.push_back(client.start(page_session(arm.server.endpoint(), client.tls, std::string(ping_request),
                                              std::numeric_limits<std::size_t>::max(), start + throughput_turn)));
  }
  for (auto& load : loads) {
    arm.figures.throughput_replies += load.get().size();
  }
  arm.figures.throughput_time += Clock::now() - start;
}

// One round's burst: the pages open at once, are held until all have opened, then dropped.
void burst_of(Client& client, Arm& arm, int round, double idle_kib) {
  Figures& figures = arm.figures;
  const std::uint64_t drops_before = listen_queue_drops();
  const auto start = Clock::now();
  auto pages = open_burst(client, arm.server.endpoint(), burst_size);
  figures.bursts.push_back({.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                            .drops = listen_queue_drops() - drops_before});
  figures.failed_connections +=
      static_cast<std::size_t>(std::ranges::count_if(pages, [](const auto& page) { return !page; }));
  if (round == 1) {
    figures.rss_per_connection_kib =
        (settled_resident_kib(arm.server.pid()) - idle_kib) / static_cast<double>(burst_size);
  }
  for (auto& page : pages) {
    if (page) {
      drop(*page);
    }
  }
  figures.rss_after_round_mib.push_back(settled_resident_kib(arm.server.pid()) / 1024);
}

void measure_bursts(Client& client, std::span<Arm* const> arms) {
  std::vector<double> idle_kib;
  for (const Arm* arm : arms) {
    idle_kib.push_back(settled_resident_kib(arm->server.pid()));
  }
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t i = 0; i < arms.size(); ++i) {
      burst_of(client, *arms[i], round, idle_kib[i]);
    }
  }
}

// Opens `count` pages one after another onto `pages`, which keeps them open; the time it took.
asio::awaitable<std::chrono::duration<double, std::milli>> open_one_after_another(
    tcp::endpoint server, asio::ssl::context& tls, std::size_t count, std::vector<std::unique_ptr<WsClient>>& pages) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    pages.push_back(co_await open_page(server, tls));
  }
  co_return Clock::now() - start;
}

// Every page stays open until each server holds `sequential_size`.
void measure_sequential_opens(Client& client, Arm& reference, Arm& helper) {
  std::array<std::vector<std::unique_ptr<WsClient>>, 2> pages;
  for (std::size_t opened = 0; opened < sequential_size; opened += opens_per_turn) {
    for (auto [arm, held] : {std::pair{&reference, &pages[0]}, {&helper, &pages[1]}}) {
      arm->figures.open_sequential +=
          client.start(open_one_after_another(arm->server.endpoint(), client.tls, opens_per_turn, *held)).get();
      if (std::ranges::any_of(*held, [](const auto& page) { return !page; })) {
        throw std::runtime_error(fmt::format("{} refused a connection opened alone", arm->name));
      }
    }
  }
  for (auto& held : pages) {
    for (auto& page : held) {
      drop(*page);
    }
  }
}

// The comparison holds only while both serve with the same number of threads. Read once the servers
// have served a while: a runtime's threads start around the moment it begins to listen.
void check_threads(const Arm& reference, const Arm& helper) {
  const int reference_threads = thread_count(reference.server.pid());
  const int helper_threads = thread_count(helper.server.pid());
  if (reference_threads != helper_threads) {
    throw std::runtime_error(fmt::format("{} runs {} threads, {} runs {}", reference.name, reference_threads,
                                         helper.name, helper_threads));
  }
}

// What the helper's accept thread does that the bare server's accept loop does not.
constexpr std::string_view accept_hold =
    "the helper's accept thread hands new connections to its runtime only once none has come for a while, which "
    "empties its listen queue of 128 faster in a burst but holds back every lone connection";

std::string us(double value) { return fmt::format("{:.0f} \u00b5s", value); }
std::string ms(double value) { return fmt::format("{:.0f} ms", value); }
std::string mib(double value) { return fmt::format("{:.1f} MiB", value); }

// Why the helper's middle burst took longer than the bare server's where a full listen queue
// explains it. Otherwise only that the difference lies in how the connections were handled, and how
// far the bare server's own bursts spread: no cause of it has been told apart from the others.
std::string slower_burst(const Figures& helper, const Figures& bare) {
  if (helper.median_burst().drops > 0) {
    return fmt::format("the helper's listen queue of 128 overflowed in {} of {} bursts, the middle one among them, and "
                       "the kernel dropped {} connection attempts, each repeated by its page a second later, against "
                       "{} at the bare server",
                       helper.bursts_with_drops(), rounds, helper.dropped_attempts(), bare.dropped_attempts());
  }
  const auto [fastest, slowest] = bare.burst_span_ms();
  return fmt::format("the helper's middle burst lost no connection attempt, so the difference lies in how the "
                     "connections were handled (the bare server's own bursts took {:.0f} to {:.0f} ms)",
                     fastest, slowest);
}

// The bursts against one bare server; a Met only where `threshold` is given.
void print_burst_rows(const Figures& helper, const Figures& bare, std::string_view bare_queue,
                      std::optional<double> threshold) {
  const double ratio = table_ratio(helper.median_burst().ms, bare.median_burst().ms);
  print_row(fmt::format("Open 1,000 connections at once, median of 10 (reference: bare Beast {})", bare_queue),
            ms(helper.median_burst().ms), ms(bare.median_burst().ms), ratio,
            threshold ? fmt::format("\u2264 {}\u00d7", *threshold) : "\u2014",
            threshold ? std::optional(ratio <= *threshold) : std::nullopt);
  if (ratio > 1.0) {
    print_slower(fmt::format("1,000 connections opened at once against the bare server {}", bare_queue), ratio,
                 slower_burst(helper, bare));
  }
  print_row(fmt::format("Connection attempts dropped from a full listen queue in the bursts (reference: bare Beast "
                        "{})", bare_queue),
            std::to_string(helper.dropped_attempts()), std::to_string(bare.dropped_attempts()), std::nullopt, "\u2014",
            std::nullopt);
}

void print_rows(const Figures& helper, const Figures& reference, const Figures& system_queue, int runtime_threads) {
  const double helper_ping = percentile(helper.ping, 0.5);
  const double reference_ping = percentile(reference.ping, 0.5);
  const double ping_ratio = table_ratio(helper_ping, reference_ping);
  print_row("WebSocket ping p50, 1 connection (reference: bare Beast)", us(helper_ping), us(reference_ping), ping_ratio,
            "\u2264 1.0\u00d7", ping_ratio <= 1.0);
  if (ping_ratio > 1.0) {
    print_slower("ping p50 of the server", ping_ratio, request_work);
  }
  print_row("WebSocket ping p99, 1 connection (reference: bare Beast)", us(percentile(helper.ping, 0.99)),
            us(percentile(reference.ping, 0.99)), percentile(helper.ping, 0.99) / percentile(reference.ping, 0.99),
            "\u2014", std::nullopt);
  const double throughput_ratio = table_ratio(helper.throughput(), reference.throughput());
  print_row("Throughput, 50 connections (reference: bare Beast)", fmt::format("{:.0f}/s", helper.throughput()),
            fmt::format("{:.0f}/s", reference.throughput()), throughput_ratio, "\u2265 1.0\u00d7",
            throughput_ratio >= 1.0);
  if (throughput_ratio < 1.0) {
    print_slower("throughput of the server", throughput_ratio, request_work);
    print_slower("throughput of the server", throughput_ratio, serving_threads(runtime_threads));
  }
  const double helper_listing = percentile(helper.list_certs, 0.5);
  const double listing_ratio = table_ratio(helper_listing, helper_ping);
  print_row("list-certs p50, 5 certificates (reference: helper ping p50)", us(helper_listing), us(helper_ping),
            listing_ratio, "\u2264 3\u00d7", listing_ratio <= 3.0);

  print_burst_rows(helper, reference, "with the same listen queue of 128", 1.2);
  print_burst_rows(helper, system_queue, "with the system's listen queue", std::nullopt);
  print_row("Connections that failed to open in the bursts (reference: bare Beast)",
            std::to_string(helper.failed_connections), std::to_string(reference.failed_connections), std::nullopt, "0",
            helper.failed_connections == 0);
  const double sequential_ratio = table_ratio(helper.open_sequential.count(), reference.open_sequential.count());
  print_row("Open 3,000 connections one after another (reference: bare Beast)", ms(helper.open_sequential.count()),
            ms(reference.open_sequential.count()), sequential_ratio, "\u2264 1.2\u00d7", sequential_ratio <= 1.2);
  if (sequential_ratio > 1.0) {
    const auto more = (helper.open_sequential - reference.open_sequential) / static_cast<double>(sequential_size);
    print_slower(fmt::format("3,000 connections opened one after another, {:.1f} ms more each", more.count()),
                 sequential_ratio, accept_hold);
  }

  constexpr double per_connection_target_kib = 70'000.0 / 1024;
  print_row("Resident memory per held connection (reference: bare Beast)",
            fmt::format("{:.0f} KiB", helper.rss_per_connection_kib),
            fmt::format("{:.0f} KiB", reference.rss_per_connection_kib),
            helper.rss_per_connection_kib / reference.rss_per_connection_kib, "\u2264 70 KB (68.4 KiB)",
            helper.rss_per_connection_kib <= per_connection_target_kib);
  const double growth = table_ratio(helper.after_round_mib(compared_round), helper.after_round_mib(1));
  print_row("Resident memory after round 5 of 1,000 connections (reference: after round 1)",
            mib(helper.after_round_mib(compared_round)), mib(helper.after_round_mib(1)), growth, "\u2264 1.1\u00d7",
            growth <= 1.1);
  const double later_growth = table_ratio(helper.after_round_mib(rounds), helper.after_round_mib(compared_round));
  print_row("Resident memory after round 10 of 1,000 connections (reference: after round 5)",
            mib(helper.after_round_mib(rounds)), mib(helper.after_round_mib(compared_round)), later_growth,
            "\u2264 1.05\u00d7", later_growth <= 1.05);
  print_row("Bare Beast: resident memory after round 5 (reference: after round 1)",
            mib(reference.after_round_mib(compared_round)), mib(reference.after_round_mib(1)),
            reference.after_round_mib(compared_round) / reference.after_round_mib(1), "\u2014", std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const int runtime_threads = argc > 1 ? std::stoi(argv[1]) : default_runtime_threads;
  const int reference_threads = runtime_threads + helper_accept_threads;
  raise_file_limit();
  end_run_after(whole_run_limit);
  try {
    Arm helper{.name = "the helper's server", .server = ServerProcess("helper", runtime_threads), .figures = {}};
    Arm reference{.name = "the bare Beast server",
                  .server = ServerProcess("bare-128", reference_threads),
                  .figures = {}};
    Arm system_queue{.name = "the bare Beast server with the system's listen queue",
                     .server = ServerProcess("bare", reference_threads),
                     .figures = {}};
    Client client(runtime_threads);

    std::fputs("measuring latency\n", stderr);
    measure_latency(client, reference, helper);
    check_threads(reference, helper);
    check_threads(system_queue, helper);
    std::fputs("measuring throughput\n", stderr);
    for (int turn = 0; turn < throughput_turns; ++turn) {
      throughput_turn_of(client, reference);
      throughput_turn_of(client, helper);
    }
    std::fputs("measuring bursts of connections\n", stderr);
    measure_bursts(client, std::array{&reference, &system_queue, &helper});
    std::fputs("measuring connections opened one after another\n", stderr);
    measure_sequential_opens(client, reference, helper);

    print_rows(helper.figures, reference.figures, system_queue.figures, runtime_threads);
  } catch (const std::exception& error) {
    fmt::print(stderr, "zorvat_bench_ws: {}\n", error.what());
    return 1;
  }
}
