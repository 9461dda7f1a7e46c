#include "table_row.h"

#include <fmt/format.h>

#include <cstdio>

namespace zorvat::bench {

void print_row(std::string_view figure, const std::string& measured, const std::string& reference,
               std::optional<double> ratio, std::string_view target, std::optional<bool> met) {
  fmt::print("{}\t{}\t{}\t{}\t{}\t{}\n", figure, measured, reference,
             ratio ? fmt::format("{:.2f}\u00d7", *ratio) : "\u2014", target,
             met ? (*met ? "yes" : "no") : "\u2014");
  std::fflush(stdout);
}

}  // namespace zorvat::bench
