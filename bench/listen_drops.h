#pragma once

#include <cstdint>

namespace zorvat::bench {

// How many connection attempts the kernel has dropped so far because a listener's queue was full
// (TcpExtListenOverflows of /proc/net/netstat, counted for the whole machine); 0 when unreadable.
// A dropped attempt is repeated by its client only a second later.
[[nodiscard]] std::uint64_t listen_queue_drops();

}  // namespace zorvat::bench
