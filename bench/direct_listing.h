#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "pkcs11/binding.h"

namespace zorvat::bench {

// The reference for the helper's listing: the same PKCS#11 calls straight on a module (the slots
// with a token, a read-only session on each, a search for certificate objects, each one's
// CKA_VALUE read in two passes), with nothing of the helper around them: no worker thread, no
// parsing, no records. What it takes is the module's share of a listing.
class DirectListing {
public:
  // Opens the module and initialises it; one that another user in this process initialised
  // already is taken as it is.
  [[nodiscard]] static std::expected<DirectListing, std::string> open(const std::string& module_path);

  // The number of certificate values read; the refused call's text on failure.
  [[nodiscard]] std::expected<std::size_t, std::string> list() const;

private:
  explicit DirectListing(std::shared_ptr<const pkcs11::Module> module) : module_(std::move(module)) {}

  std::shared_ptr<const pkcs11::Module> module_;
};

}  // namespace zorvat::bench
