#include "listen_drops.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvat::bench {

std::uint64_t listen_queue_drops() {
  // The file holds pairs of lines: the names of a group's counters, then their values.
  std::ifstream netstat("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    std::istringstream name_words(names);
    std::istringstream value_words(values);
    std::string name;
    std::string value;
    while (name_words >> name && value_words >> value) {
      if (name == "ListenOverflows" && names.starts_with("TcpExt:")) {
        return std::stoull(value);
      }
    }
  }
  return 0;
}

}  // namespace zorvat::bench
