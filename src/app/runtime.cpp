#include "app/runtime.h"

#include <algorithm>
#include <thread>

namespace zorvat {

boost::asio::thread_pool& shared_runtime() {
  // Never destroyed: a pool's destructor would join threads that serve connections for ever.
  static auto* const runtime = new boost::asio::thread_pool(std::max(2U, std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace zorvat
