/*
 * Lists certificates by calling a PKCS#11 module straight through its function list. open loads
 * the module and runs C_Initialize. list asks for the slots that have a token and hands each one
 * to list_slot, then sums their counts. list_slot finds certificate objects and reads each value
 * in two passes. The first refused call ends the whole listing with that call's text.
 */
#include "direct_listing.h"

#include <array>
#include <vector>

#include "util/bytes.h"

namespace zorvat::bench {
namespace {

using Functions = CK_FUNCTION_LIST;

// Large enough that one call finds every certificate of the benchmark's tokens.
constexpr CK_ULONG find_batch = 256;

// Every failing call goes through here, so list's error is the text of the call that was refused.
std::expected<std::size_t, std::string> refused(const pkcs11::Error& error) { return std::unexpected(error.text()); }

std::expected<std::size_t, std::string> list_slot(const std::shared_ptr<const pkcs11::Module>& module,
                                                  CK_SLOT_ID slot) {
  // SoftHSM2 shows an empty slot beside its tokens, whose token refuses sessions: the helper
  // tries it and skips it, and so does this.
  auto session = pkcs11::Session::open(module, slot);
  // A slot that refuses a session counts as zero certificates instead of failing the listing.
  if (!session) {
    return 0;
  }
  CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE class_only{CKA_CLASS, &certificate_class, sizeof certificate_class};
  // The template holds only CKA_CLASS, so every certificate object matches, whatever its other
  // attributes.
  if (auto started = pkcs11::call<&Functions::C_FindObjectsInit>(*module, session->handle(), &class_only, 1);
      !started) {
    return refused(started.error());
  }
  std::array<CK_OBJECT_HANDLE, find_batch> handles{};
  CK_ULONG found = 0;
  // This is a single call, so at most find_batch handles are counted and read.
  auto searched = pkcs11::call<&Functions::C_FindObjects>(*module, session->handle(), handles.data(), find_batch, &found);
  (void)pkcs11::call<&Functions::C_FindObjectsFinal>(*module, session->handle());
  if (!searched) {
    return refused(searched.error());
  }
  for (CK_ULONG i = 0; i < found; ++i) {
    // With pValue null, the module writes only the value's length into ulValueLen.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    if (auto probed = pkcs11::call<&Functions::C_GetAttributeValue>(*module, session->handle(), handles[i], &value, 1);
        !probed) {
      return refused(probed.error());
    }
    // The buffer takes the length from the first pass. The bytes read are not kept, only the
    // module's work counts.
    Bytes bytes(value.ulValueLen);
    value.pValue = bytes.data();
    if (auto read = pkcs11::call<&Functions::C_GetAttributeValue>(*module, session->handle(), handles[i], &value, 1);
        !read) {
      return refused(read.error());
    }
  }
  return found;
}

}  // namespace

std::expected<DirectListing, std::string> DirectListing::open(const std::string& module_path) {
  auto module = pkcs11::Module::open(module_path);
  if (!module) {
    return std::unexpected(module.error().text());
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (auto initialized = pkcs11::call<&Functions::C_Initialize>(**module, &args);
      !initialized && initialized.error().rv() != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return std::unexpected(initialized.error().text());
  }
  return DirectListing(std::move(*module));
}

std::expected<std::size_t, std::string> DirectListing::list() const {
  CK_ULONG count = 0;
  // The first pass, with a null list, only returns the number of slots, which sizes the vector for
  // the second pass.
  if (auto counted = pkcs11::call<&Functions::C_GetSlotList>(*module_, CK_TRUE, nullptr, &count); !counted) {
    return refused(counted.error());
  }
  std::vector<CK_SLOT_ID> slots(count);
  if (auto read = pkcs11::call<&Functions::C_GetSlotList>(*module_, CK_TRUE, slots.data(), &count); !read) {
    return refused(read.error());
  }
  std::size_t certificates = 0;
  // The loop uses the count as the second call left it.
  for (CK_ULONG i = 0; i < count; ++i) {
    auto listed = list_slot(module_, slots[i]);
    if (!listed) {
      return listed;
    }
    certificates += *listed;
  }
  return certificates;
}

}  // namespace zorvat::bench
