#include "server/open_connections.h"

#include <malloc.h>

namespace zorvat {

void OpenConnections::closed() {
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::malloc_trim(0);
  }
}

}  // namespace zorvat
