/*
 * Places a symbolic link from the helper's first module candidate path to SoftHSM2's module, and
 * removes it again. The constructor and remove_module_link both recognise their own link through
 * is_softhsm_link, so only a link pointing exactly at SoftHSM2's module is ever removed.
 */
#include "module_link.h"

#include <filesystem>

#include "pkcs11/loader.h"
#include "support/softhsm_token.h"

namespace zorvat::bench {
namespace {

namespace fs = std::filesystem;

const fs::path link_path{MODULE_CANDIDATES[0].path};
const fs::path softhsm_module{testing::softhsm_module_path};

bool is_softhsm_link() {
  std::error_code error;
  return fs::is_symlink(link_path, error) && fs::read_symlink(link_path, error) == softhsm_module;
}

}  // namespace

ModuleLink::ModuleLink() {
  std::error_code error;
  if (is_softhsm_link()) {
    fs::remove(link_path, error);
  } else if (fs::is_symlink(link_path, error)) {
    error_ = link_path.string() + " is a link to " + fs::read_symlink(link_path, error).string() + "; not touching it";
    return;
  } else if (fs::exists(link_path, error)) {
    error_ = link_path.string() + " is a real file; not touching it";
    return;
  }
  fs::create_directories(link_path.parent_path(), error);
  // create_symlink sets the shared error_code afresh, so only its own failure is reported, not one
  // from create_directories.
  fs::create_symlink(softhsm_module, link_path, error);
  if (error) {
    error_ = "cannot link " + link_path.string() + " to " + softhsm_module.string() + ": " + error.message();
    return;
  }
  placed_ = true;
}

ModuleLink::~ModuleLink() {
  if (placed_) {
    remove_module_link();
  }
}

void remove_module_link() {
  if (is_softhsm_link()) {
    std::error_code ignored;
    fs::remove(link_path, ignored);
  }
}

}  // namespace zorvat::bench
