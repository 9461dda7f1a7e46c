#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvat::bench {

// `measured` / `reference` as the table prints a ratio (two decimals), so that a verdict drawn from it
// agrees with the ratio the reader sees.
[[nodiscard]] double table_ratio(double measured, double reference);

// One figure of the benchmark table on standard output, tab-separated: figure, measured, reference,
// ratio, target, met (scripts/bench.sh gathers the rows of every benchmark). A ratio or verdict
// that does not apply prints as a dash.
void print_row(std::string_view figure, const std::string& measured, const std::string& reference,
               std::optional<double> ratio, std::string_view target, std::optional<bool> met);

// A place where the helper was slower than the bare server in this run, and something it does there
// that the bare server does not, on a line of its own, tab-separated: "slower", where, ratio, why. A
// place with more than one such reason gets a line for each; scripts/bench.sh gathers the lines
// into the sentence under the table.
void print_slower(std::string_view where, double ratio, std::string_view why);

}  // namespace zorvat::bench
