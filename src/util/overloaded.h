#pragma once

namespace zorvat {

// Builds one visitor out of several lambdas for std::visit.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace zorvat
