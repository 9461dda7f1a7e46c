#pragma once

#include <sys/resource.h>

namespace zorvat::testing {

// Lowers a resource's soft limit for the life of the object.
class SoftLimitGuard {
public:
  SoftLimitGuard(int resource, rlim_t soft) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    const rlimit lowered{soft, old_.rlim_max};
    ::setrlimit(resource_, &lowered);
  }
  ~SoftLimitGuard() { ::setrlimit(resource_, &old_); }
  SoftLimitGuard(const SoftLimitGuard&) = delete;
  SoftLimitGuard& operator=(const SoftLimitGuard&) = delete;

private:
  int resource_;
  rlimit old_{};
};

}  // namespace zorvat::testing
