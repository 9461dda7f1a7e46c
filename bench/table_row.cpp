/*
 * Writes benchmark table rows as tab-separated lines on standard output. It flushes after each
 * line so that the rows already printed reach the reader even if the run ends early.
 */
#include "table_row.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace zorvat::bench {
namespace {

std::string ratio_text(double ratio) { return fmt::format("{:.2f}\u00d7", ratio); }

}  // namespace

// Rounds to two decimals as printed: 1.234 becomes 123.4, then 123, then 1.23.
double table_ratio(double measured, double reference) { return std::round(measured / reference * 100) / 100; }

void print_row(std::string_view figure, const std::string& measured, const std::string& reference,
               std::optional<double> ratio, std::string_view target, std::optional<bool> met) {
  // An absent ratio or verdict prints a dash.
  fmt::print("{}\t{}\t{}\t{}\t{}\t{}\n", figure, measured, reference, ratio ? ratio_text(*ratio) : "\u2014", target,
             met ? (*met ? "yes" : "no") : "\u2014");
  std::fflush(stdout);
}

void print_slower(std::string_view where, double ratio, std::string_view why) {
  fmt::print("slower\t{}\t{}\t{}\n", where, ratio_text(ratio), why);
  std::fflush(stdout);
}

}  // namespace zorvat::bench
