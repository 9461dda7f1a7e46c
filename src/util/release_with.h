#pragma once

namespace zorvat {

// The deleter of a C handle's one owner (a std::unique_ptr): the handle's own release function.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

}  // namespace zorvat
