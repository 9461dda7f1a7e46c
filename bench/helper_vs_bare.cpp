/*
 * Builds the sentence on serving threads: for runtime_threads 4 it gives the helper 4 threads and
 * the bare server 5.
 */
#include "helper_vs_bare.h"

#include <fmt/format.h>

namespace zorvat::bench {

std::string serving_threads(int runtime_threads) {
  return fmt::format("the helper serves open connections on its runtime's {} threads while its accept thread "
                     "waits, where the bare server serves them on all {}",
                     runtime_threads, runtime_threads + helper_accept_threads);
}

}  // namespace zorvat::bench
