#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvat::bench {

// One figure of the benchmark table on standard output, tab-separated: figure, measured, reference,
// ratio, target, met (scripts/bench.sh gathers the rows of every benchmark). A ratio or verdict
// that does not apply prints as a dash.
void print_row(std::string_view figure, const std::string& measured, const std::string& reference,
               std::optional<double> ratio, std::string_view target, std::optional<bool> met);

}  // namespace zorvat::bench
