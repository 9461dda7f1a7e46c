// The whole helper program as a person runs it (zorvat-qes-helper built in this tree, on a private
// desktop: X display, session bus with a tray watcher, fresh home) against the bare Beast server
// with the same TLS configuration, side by side in one run; then a helper with SoftHSM2's token
// behind the first module path, its PIN prompts answered in the real window at the keyboard.
// Prints one row per figure, tab-separated: figure, measured, reference, ratio, target, met (see
// scripts/bench.sh).
//   zorvat_bench_helper
// The helper listens on its fixed port 127.0.0.1:8765, which must be free, and the link at the first
// module path is the run's own while it lasts. Every load stays on 127.0.0.1 and is bounded in
// count and in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <thread>

#include "helper/helper_process.h"
#include "helper_desktop.h"
#include "helper_vs_bare.h"
#include "load_client.h"
#include "module_link.h"
#include "pin_prompts.h"
#include "process_stats.h"
#include "run_limits.h"
#include "server/ws_server.h"
#include "server_process.h"
#include "support/run_command.h"
#include "support/softhsm_token.h"
#include "table_row.h"
#include "util/child_process.h"
#include "util/unique_fd.h"

namespace {

using namespace zorvat::bench;
using namespace std::chrono_literals;
using zorvat::testing::HelperProcess;

constexpr std::chrono::seconds whole_run_limit = std::chrono::minutes(12);
constexpr std::size_t sequential_pings = 2000;
// The two servers take turns on the sequential pings, so that a change of the machine's load in
// the middle touches both alike.
constexpr std::size_t pings_per_turn = 100;
constexpr std::size_t throughput_connections = 50;
constexpr int throughput_turns = 4;
constexpr auto throughput_time = 1s;
constexpr std::size_t idle_connections = 1000;
constexpr auto idle_window = 10s;
constexpr int timed_starts = 7;
constexpr int client_threads = 4;
constexpr std::size_t warm_up_prompts = 40;
constexpr std::size_t measured_prompts = 200;
constexpr std::size_t warm_up_listings = 500;
constexpr std::size_t reference_listings = 5000;
// WebKit winds down after a window has gone: it lets go of the context that read the page's
// messages 10 s after the last one, of its display refresh thread 30 s after the last window, and
// its allocator gives memory back for 10 s more. What a prompt leaves behind is read once the
// context has gone, the idle CPU once all of it is over.
constexpr auto message_context_gone = 15s;
constexpr auto window_wound_down = 45s;
constexpr std::string_view listening_line = "INFO listening on wss://127.0.0.1:8765";
constexpr std::string_view server_stopped = "ERROR WebSocket server stopped";

template <typename T>
using Result = std::expected<T, std::string>;

const tcp::endpoint helper_endpoint{asio::ip::address_v4::loopback(), zorvat::WS_PORT};

// Why the helper's port cannot be had, bound the way the helper binds it; empty when it is free.
std::string port_taken() {
  const zorvat::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(zorvat::WS_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::strerror(errno);
  }
  return {};
}

// The helper started and listening, and the time from its start to its listening line.
struct Started {
  std::unique_ptr<HelperProcess> helper;
  std::chrono::duration<double, std::milli> until_listening;
};

Result<Started> start_helper() {
  const auto start = Clock::now();
  auto helper = std::make_unique<HelperProcess>();
  if (!helper->started()) {
    return std::unexpected(fmt::format("{} could not be started", zorvat::testing::helper_program().string()));
  }
  const auto line = helper->wait_for_line(
      [](const std::string& seen) { return seen == listening_line || seen.starts_with(server_stopped); });
  const auto until_listening = Clock::now() - start;
  if (line != listening_line) {
    return std::unexpected(fmt::format("the helper did not listen: {}{}", line.value_or("no listening line"),
                                       helper->standard_error().empty() ? "" : "; " + helper->standard_error()));
  }
  return Started{std::move(helper), until_listening};
}

// The floor's start, until its main runs.
Result<double> run_load_floor() {
  static const std::string floor =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zorvat_bench_load_floor").string();
  const auto start = Clock::now();
  auto child = zorvat::ChildProcess::spawn(std::span(&floor, 1), {.in = zorvat::ChildStream::Null,
                                                                  .out = zorvat::ChildStream::Pipe,
                                                                  .err = zorvat::ChildStream::Null});
  if (!child) {
    return std::unexpected(floor + " could not be started: " + child.error().message());
  }
  const auto deadline = start + zorvat::testing::program_limit;
  char line_feed = 0;
  const bool loaded =
      zorvat::testing::readable_by(child->out().get(), deadline) && ::read(child->out().get(), &line_feed, 1) == 1;
  const auto until_main = Clock::now() - start;
  const auto status = child->wait_until(deadline);
  if (status && !*status) {
    return std::unexpected(zorvat::testing::did_not_answer(floor, zorvat::testing::program_limit));
  }
  if (!loaded || !status || (*status)->exit_code != 0) {
    return std::unexpected(floor + " failed");
  }
  return std::chrono::duration<double, std::milli>(until_main).count();
}

struct StartTimes {
  double helper_ms = 0;  // start to listening line
  double floor_ms = 0;
};

// Medians; the helper and the floor take turns.
Result<StartTimes> measure_starts() {
  std::vector<double> helper_starts;
  std::vector<double> floor_runs;
  for (int i = 0; i < timed_starts; ++i) {
    const auto floor = run_load_floor();
    if (!floor) {
      return std::unexpected(floor.error());
    }
    floor_runs.push_back(*floor);
    const auto started = start_helper();
    if (!started) {
      return std::unexpected(started.error());
    }
    helper_starts.push_back(started->until_listening.count());
  }
  return StartTimes{.helper_ms = percentile(helper_starts, 0.5), .floor_ms = percentile(floor_runs, 0.5)};
}

// CPU time of `ticks` clock ticks spent over `window`, in percent of one core.
double percent_of_core(std::uint64_t ticks, std::chrono::seconds window) {
  return 100.0 * static_cast<double>(ticks) /
         (static_cast<double>(::sysconf(_SC_CLK_TCK)) * static_cast<double>(window.count()));
}

struct Idle {
  double helper_cpu_percent = 0;
  double bare_cpu_percent = 0;
  double helper_mib = 0;
  double bare_mib = 0;
  double helper_anonymous_mib = 0;
  double bare_anonymous_mib = 0;
};

// Both processes idle over the same window, once their memory has settled after the start.
Idle measure_idle(pid_t helper, pid_t bare) {
  const double helper_kib = settled_resident_kib(helper);
  const double bare_kib = settled_resident_kib(bare);
  const auto helper_before = cpu_ticks(helper);
  const auto bare_before = cpu_ticks(bare);
  std::this_thread::sleep_for(idle_window);
  return {.helper_cpu_percent = percent_of_core(cpu_ticks(helper) - helper_before, idle_window),
          .bare_cpu_percent = percent_of_core(cpu_ticks(bare) - bare_before, idle_window),
          .helper_mib = helper_kib / 1024,
          .bare_mib = bare_kib / 1024,
          .helper_anonymous_mib = anonymous_kib(helper) / 1024,
          .bare_anonymous_mib = anonymous_kib(bare) / 1024};
}

struct Held {
  std::size_t answered = 0;
  double kib_per_connection = 0;
};

// Opens the connections at once, has each answer one ping, then holds them idle and reads what
// they cost in resident memory.
Held hold_idle_connections(Client& client, const tcp::endpoint& server, pid_t pid) {
  const double before_kib = settled_resident_kib(pid);
  auto pages = open_burst(client, server, idle_connections);
  std::vector<std::future<std::vector<double>>> answers;
  for (auto& page : pages) {
    if (page) {
      answers.push_back(client.start(round_trips(*page, std::string(ping_request), 1, Clock::now() + 60s)));
    }
  }
  Held held;
  for (auto& answer : answers) {
    held.answered += answer.get().size();
  }
  held.kib_per_connection = (settled_resident_kib(pid) - before_kib) / static_cast<double>(idle_connections);
  for (auto& page : pages) {
    if (page) {
      drop(*page);
    }
  }
  return held;
}

struct Latency {
  std::vector<double> helper;
  std::vector<double> bare;
};

// One connection to each server, taking turns.
Result<Latency> measure_latency(Client& client, const tcp::endpoint& bare) {
  auto helper_page = client.start(open_page(helper_endpoint, client.tls)).get();
  auto bare_page = client.start(open_page(bare, client.tls)).get();
  if (!helper_page || !bare_page) {
    return std::unexpected(std::string(helper_page ? "the bare server" : "the helper") + " refused a page");
  }
  Latency latency;
  while (latency.helper.size() < sequential_pings) {
    for (auto [page, samples] : {std::pair{bare_page.get(), &latency.bare}, {helper_page.get(), &latency.helper}}) {
      const auto turn = client.start(round_trips(*page, std::string(ping_request), pings_per_turn, Clock::now() + 30s)).get();
      if (turn.size() != pings_per_turn) {
        return std::unexpected(std::string(page == bare_page.get() ? "the bare server" : "the helper") +
                               " stopped answering pings");
      }
      samples->insert(samples->end(), turn.begin(), turn.end());
    }
  }
  drop(*helper_page);
  drop(*bare_page);
  return latency;
}

// Replies a second over all turns, `throughput_connections` pages pinging as fast as they are answered.
double throughput(Client& client, const tcp::endpoint& server, std::chrono::duration<double>& spent) {
  std::vector<std::future<std::vector<double>>> loads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < throughput_connections; ++i) {
    loads.push_back(client.start(page_session(server, client.tls, std::string(ping_request),
                                              std::numeric_limits<std::size_t>::max(), start + throughput_time)));
  }
  std::size_t replies = 0;
  for (auto& load : loads) {
    replies += load.get().size();
  }
  spent += Clock::now() - start;
  return static_cast<double>(replies);
}

struct Throughput {
  double helper = 0;
  double bare = 0;
};

Throughput measure_throughput(Client& client, const tcp::endpoint& bare) {
  double helper_replies = 0;
  double bare_replies = 0;
  std::chrono::duration<double> helper_time{};
  std::chrono::duration<double> bare_time{};
  for (int turn = 0; turn < throughput_turns; ++turn) {
    bare_replies += throughput(client, bare, bare_time);
    helper_replies += throughput(client, helper_endpoint, helper_time);
  }
  return {.helper = helper_replies / helper_time.count(), .bare = bare_replies / bare_time.count()};
}

// What the running helper and the bare server measure side by side.
struct Running {
  Idle idle;
  Held helper_held;
  Held bare_held;
  Latency latency;
  Throughput rates;
};

// As the helper sizes its runtime.
int helper_runtime_threads() { return static_cast<int>(std::max(2U, std::thread::hardware_concurrency())); }

// The first start on the fresh home, which also leaves the identity that later starts find.
Result<Running> measure_running(HelperDesktop& desktop) {
  auto running = start_helper();
  if (!running) {
    return std::unexpected(running.error());
  }
  if (!desktop.stand_ins().wait_for_item(60s)) {
    return std::unexpected("the helper's tray item did not register with the panel");
  }
  // The reference runs on as many threads as the helper's runtime and its accept thread, with the
  // helper's listen queue of 128.
  const ServerProcess bare("bare-128", helper_runtime_threads() + helper_accept_threads);
  const pid_t helper_pid = running->helper->pid();
  const Idle idle = measure_idle(helper_pid, bare.pid());

  Client client(client_threads);
  const Held helper_held = hold_idle_connections(client, helper_endpoint, helper_pid);
  const Held bare_held = hold_idle_connections(client, bare.endpoint(), bare.pid());
  auto latency = measure_latency(client, bare.endpoint());
  if (!latency) {
    return std::unexpected(latency.error());
  }
  return Running{.idle = idle,
                 .helper_held = helper_held,
                 .bare_held = bare_held,
                 .latency = std::move(*latency),
                 .rates = measure_throughput(client, bare.endpoint())};
}

// The process's CPU use over `window` from now, in percent of one core.
double cpu_percent(pid_t pid, std::chrono::seconds window) {
  const auto before = cpu_ticks(pid);
  std::this_thread::sleep_for(window);
  return percent_of_core(cpu_ticks(pid) - before, window);
}

struct Prompted {
  double kib_per_prompt = 0;
  double kib_per_listing = 0;
  double cpu_before_first_window = 0;
  double cpu_after_last_window = 0;
};

// A helper of its own with a token: its anonymous memory over listings and over PIN prompts, and
// its idle CPU before its first PIN window and after its last.
Result<Prompted> measure_prompts() {
  zorvat::testing::SoftHsmToken token;
  token.add_certificate({.subject = "/CN=Zorvat Benchmark"});
  const ModuleLink link;
  if (!link.error().empty()) {
    return std::unexpected(link.error());
  }
  auto running = start_helper();
  if (!running) {
    return std::unexpected(running.error());
  }
  const pid_t pid = running->helper->pid();
  Client client(1);
  const auto page = client.start(open_page(helper_endpoint, client.tls)).get();
  if (!page) {
    return std::unexpected("the helper with the token refused a page");
  }
  PinPrompts prompts(client, *page, token.user_pin());
  if (auto chosen = prompts.choose_certificate(); !chosen) {
    return std::unexpected(chosen.error());
  }

  Prompted prompted;
  (void)settled_resident_kib(pid);
  prompted.cpu_before_first_window = cpu_percent(pid, idle_window);
  const auto list = [&](std::size_t count) -> Result<void> {
    const auto listed =
        client.start(round_trips(*page, std::string(list_certs_request), count, Clock::now() + 120s)).get();
    if (listed.size() != count) {
      return std::unexpected(fmt::format("the helper answered {} of {} listings", listed.size(), count));
    }
    return {};
  };
  if (auto warmed = list(warm_up_listings); !warmed) {
    return std::unexpected(warmed.error());
  }
  const double before_listings = anonymous_kib(pid);
  if (auto listed = list(reference_listings); !listed) {
    return std::unexpected(listed.error());
  }
  prompted.kib_per_listing = (anonymous_kib(pid) - before_listings) / static_cast<double>(reference_listings);

  std::fputs("answering PIN prompts in the helper's window\n", stderr);
  if (auto warmed = prompts.answer(warm_up_prompts); !warmed) {
    return std::unexpected(warmed.error());
  }
  std::this_thread::sleep_for(message_context_gone);
  const double before_prompts = anonymous_kib(pid);
  if (auto answered = prompts.answer(measured_prompts); !answered) {
    return std::unexpected(answered.error());
  }
  const auto last_window_closed = Clock::now();
  std::this_thread::sleep_until(last_window_closed + message_context_gone);
  prompted.kib_per_prompt = (anonymous_kib(pid) - before_prompts) / static_cast<double>(measured_prompts);
  std::this_thread::sleep_until(last_window_closed + window_wound_down);
  prompted.cpu_after_last_window = cpu_percent(pid, idle_window);
  drop(*page);
  return prompted;
}

void print_prompt_rows(const Prompted& prompted) {
  print_row(fmt::format("Whole helper: anonymous memory kept per PIN prompt, {} prompts in the real window after {} "
                        "warm-up, typed PIN and cancel in turn, each end read {} s after the last window "
                        "(reference: per listing over 5,000 listings after 500 in the same helper)",
                        measured_prompts, warm_up_prompts, message_context_gone.count()),
            fmt::format("{:.2f} KiB", prompted.kib_per_prompt), fmt::format("{:.3f} KiB", prompted.kib_per_listing),
            std::nullopt, "\u2264 1 KiB", prompted.kib_per_prompt <= 1.0);
  print_row(fmt::format("Whole helper: CPU over 10 s after the last PIN window closed, from {} s on, once WebKit has "
                        "wound the window down (reference: the same helper before its first PIN window)",
                        window_wound_down.count()),
            fmt::format("{:.2f} %", prompted.cpu_after_last_window),
            fmt::format("{:.2f} %", prompted.cpu_before_first_window), std::nullopt, "0.0 %",
            prompted.cpu_after_last_window == 0);
}

std::string us(double value) { return fmt::format("{:.0f} \u00b5s", value); }

void print_rows(const Running& running, const StartTimes& starts) {
  const auto& latency = running.latency;
  const double helper_p50 = percentile(latency.helper, 0.5);
  const double bare_p50 = percentile(latency.bare, 0.5);
  const double p50_ratio = table_ratio(helper_p50, bare_p50);
  print_row("Whole helper: ping p50, 1 connection \u00d7 2,000 (reference: bare Beast)", us(helper_p50), us(bare_p50),
            p50_ratio, "\u2264 1.0\u00d7", p50_ratio <= 1.0);
  if (p50_ratio > 1.0) {
    print_slower("ping p50 of the whole helper", p50_ratio, request_work);
  }
  const double helper_p99 = percentile(latency.helper, 0.99);
  const double bare_p99 = percentile(latency.bare, 0.99);
  print_row("Whole helper: ping p99, 1 connection \u00d7 2,000 (reference: bare Beast)", us(helper_p99), us(bare_p99),
            helper_p99 / bare_p99, "\u2014", std::nullopt);
  const auto& rates = running.rates;
  const double rate_ratio = table_ratio(rates.helper, rates.bare);
  print_row("Whole helper: throughput, 50 connections (reference: bare Beast)", fmt::format("{:.0f}/s", rates.helper),
            fmt::format("{:.0f}/s", rates.bare), rate_ratio, "\u2265 1.0\u00d7", rate_ratio >= 1.0);
  if (rate_ratio < 1.0) {
    print_slower("throughput of the whole helper", rate_ratio, request_work);
    print_slower("throughput of the whole helper", rate_ratio, serving_threads(helper_runtime_threads()));
  }
  const auto answered = [](const Held& held) { return fmt::format("{} of {}", held.answered, idle_connections); };
  print_row("Whole helper: 1,000 concurrent connections that answered a ping (reference: bare Beast)",
            answered(running.helper_held), answered(running.bare_held), std::nullopt, "all",
            running.helper_held.answered == idle_connections);
  constexpr double target_kib = 50'000.0 / 1024;
  const double helper_kib = running.helper_held.kib_per_connection;
  const double bare_kib = running.bare_held.kib_per_connection;
  print_row("Whole helper: resident memory per idle connection, 1,000 held (reference: bare Beast)",
            fmt::format("{:.0f} KiB", helper_kib), fmt::format("{:.0f} KiB", bare_kib), helper_kib / bare_kib,
            "\u2264 50 KB (48.8 KiB)", helper_kib <= target_kib);
  const auto& idle = running.idle;
  print_row("Whole helper: CPU while idle for 10 s (reference: bare Beast, idle)",
            fmt::format("{:.2f} %", idle.helper_cpu_percent), fmt::format("{:.2f} %", idle.bare_cpu_percent),
            std::nullopt, "0 %", idle.helper_cpu_percent == 0);
  print_row("Whole helper: resident memory while idle (reference: bare Beast, idle)",
            fmt::format("{:.1f} MiB", idle.helper_mib), fmt::format("{:.1f} MiB", idle.bare_mib),
            idle.helper_mib / idle.bare_mib, "\u2014", std::nullopt);
  print_row("Whole helper: of that its own (anonymous) memory, not shared library pages (reference: bare Beast, idle)",
            fmt::format("{:.1f} MiB", idle.helper_anonymous_mib), fmt::format("{:.1f} MiB", idle.bare_anonymous_mib),
            idle.helper_anonymous_mib / idle.bare_anonymous_mib, "\u2014", std::nullopt);
  print_row(fmt::format("Whole helper: start to listening line, existing identity, median of {} (reference: a "
                        "program that only loads the helper's shared libraries, until its main runs)", timed_starts),
            fmt::format("{:.0f} ms", starts.helper_ms), fmt::format("{:.0f} ms", starts.floor_ms),
            starts.helper_ms / starts.floor_ms, "\u2264 300 ms", starts.helper_ms <= 300);
}

int fail(std::string_view text) {
  fmt::print(stderr, "zorvat_bench_helper: {}\n", text);
  return 1;
}

}  // namespace

int main() {
  if (const auto program = missing_desktop_program(); !program.empty()) {
    return fail("needs " + program + " on PATH");
  }
  if (const auto taken = port_taken(); !taken.empty()) {
    return fail(fmt::format("127.0.0.1:{} is taken ({}); the helper listens there only", zorvat::WS_PORT, taken));
  }
  // Connections held by the thousand: the helper inherits the raised limit too.
  raise_file_limit();
  HelperDesktop desktop;
  end_run_after(whole_run_limit, [home = desktop.home().path()] {
    remove_module_link();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  if (!desktop.error().empty()) {
    return fail("the private desktop did not start: " + desktop.error());
  }

  std::fputs("measuring the running helper against the bare Beast server\n", stderr);
  const auto running = measure_running(desktop);
  if (!running) {
    return fail(running.error());
  }
  std::fputs("timing the helper's starts\n", stderr);
  const auto starts = measure_starts();
  if (!starts) {
    return fail(starts.error());
  }
  std::fputs("measuring a helper with a token over listings and PIN prompts\n", stderr);
  const auto prompted = measure_prompts();
  if (!prompted) {
    return fail(prompted.error());
  }
  print_rows(*running, *starts);
  print_prompt_rows(*prompted);
}
