#pragma once

#include <cstdint>
#include <string_view>

namespace zorvat {

// The key hash of the embedded-asset table, shared by the build-time generator, which picks a seed
// under which every key gets a slot of its own, and the lookup.
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t hash = 0xcbf29ce484222325u ^ (seed * 0x9e3779b97f4a7c15u);
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  hash ^= hash >> 29;
  return hash;
}

}  // namespace zorvat
