#pragma once

#include <string>

namespace zorvat::bench {

// SoftHSM2's module behind the first path where the helper looks for a vendor's middleware, for as
// long as the object lives: a symbolic link, removed with the object. Anything else at that path is
// a vendor's real middleware or someone else's and is never touched; a link to SoftHSM2's module
// there is what an interrupted run left behind, and is placed anew.
class ModuleLink {
public:
  ModuleLink();
  ~ModuleLink();
  ModuleLink(const ModuleLink&) = delete;
  ModuleLink& operator=(const ModuleLink&) = delete;

  // Why the link could not be placed; empty once it is there.
  [[nodiscard]] const std::string& error() const { return error_; }

private:
  std::string error_;
  bool placed_ = false;
};

// Removes the link if it is one to SoftHSM2's module: for a run that ends before the object does.
void remove_module_link();

}  // namespace zorvat::bench
