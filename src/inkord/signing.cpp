#include "inkord/signing.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>

#include "inkord/output.h"
#include "inkord/utf8.h"

namespace zorvat::inkord {
namespace {

// DER of DigestInfo { AlgorithmIdentifier { id-sha256, NULL }, OCTET STRING (32) } up to the
// digest itself (RFC 8017 section 9.2, note 1).
constexpr std::array<std::uint8_t, 19> sha256_digest_info_prefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20,
};
using DigestInfo = std::array<std::uint8_t, sha256_digest_info_prefix.size() + Digest{}.size()>;

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Owns an open session: closes it when it goes, with a logout first once the login succeeded.
// Neither return value matters any more at that point.
class Session {
public:
  Session(const CK_FUNCTION_LIST& functions, CK_SESSION_HANDLE handle) : functions_(functions), handle_(handle) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (logged_in_ && functions_.C_Logout != nullptr) {
      functions_.C_Logout(handle_);
    }
    if (functions_.C_CloseSession != nullptr) {
      functions_.C_CloseSession(handle_);
    }
  }

  void set_logged_in() { logged_in_ = true; }

private:
  const CK_FUNCTION_LIST& functions_;
  CK_SESSION_HANDLE handle_;
  bool logged_in_ = false;
};

void progress(std::string_view text) {
  std::string line = "✓ ";
  line.append(text);
  write_line(STDERR_FILENO, line);
}

// The loader's description of its last failure as valid UTF-8, if it has one.
std::optional<std::string> loader_error() {
  const char* error = dlerror();
  if (error == nullptr) {
    return std::nullopt;
  }
  return to_valid_utf8(error);
}

DigestInfo digest_info(const Digest& digest) {
  DigestInfo info{};
  std::ranges::copy(sha256_digest_info_prefix, info.begin());
  std::ranges::copy(digest, info.begin() + sha256_digest_info_prefix.size());
  return info;
}

std::expected<CK_OBJECT_HANDLE, TokenCallFailed> find_first_private_key(const CK_FUNCTION_LIST& functions,
                                                                        CK_SESSION_HANDLE session) {
  if (functions.C_FindObjectsInit == nullptr) {
    return std::unexpected(TokenCallFailed{0, "C_FindObjectsInit"});
  }
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE key_template{CKA_CLASS, &key_class, sizeof key_class};
  if (const CK_RV rv = functions.C_FindObjectsInit(session, &key_template, 1); rv != CKR_OK) {
    return std::unexpected(TokenCallFailed{rv, "C_FindObjectsInit"});
  }
  // Once begun, the search is ended whatever C_FindObjects answers.
  const auto end_search = [&] {
    if (functions.C_FindObjectsFinal != nullptr) {
      functions.C_FindObjectsFinal(session);
    }
  };
  if (functions.C_FindObjects == nullptr) {
    end_search();
    return std::unexpected(TokenCallFailed{0, "C_FindObjects"});
  }
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  const CK_RV rv = functions.C_FindObjects(session, &key, 1, &found);
  end_search();
  if (rv != CKR_OK) {
    return std::unexpected(TokenCallFailed{rv, "C_FindObjects"});
  }
  if (found == 0) {
    return std::unexpected(TokenCallFailed{0, "C_FindObjects (no private key)"});
  }
  return key;
}

// Asks for the length first, then signs into a buffer of that length. A module that reports a
// shorter second length cuts the signature; a longer one cannot make it grow past the buffer.
std::expected<std::vector<std::uint8_t>, TokenCallFailed> sign_digest_info(const CK_FUNCTION_LIST& functions,
                                                                           CK_SESSION_HANDLE session,
                                                                           DigestInfo& data) {
  if (functions.C_Sign == nullptr) {
    return std::unexpected(TokenCallFailed{0, "C_Sign (length probe)"});
  }
  CK_ULONG length = 0;
  if (const CK_RV rv = functions.C_Sign(session, data.data(), data.size(), nullptr, &length); rv != CKR_OK) {
    return std::unexpected(TokenCallFailed{rv, "C_Sign (length probe)"});
  }
  std::vector<std::uint8_t> signature(length, 0);
  // A null buffer would turn the second call into one more length query, which signs nothing: an
  // empty buffer still goes as a real address, and a module with more to write refuses it.
  std::uint8_t no_room = 0;
  CK_BYTE_PTR buffer = signature.empty() ? &no_room : signature.data();
  CK_ULONG written = signature.size();
  if (const CK_RV rv = functions.C_Sign(session, data.data(), data.size(), buffer, &written); rv != CKR_OK) {
    return std::unexpected(TokenCallFailed{rv, "C_Sign"});
  }
  signature.resize(std::min<std::size_t>(written, signature.size()));
  return signature;
}

// A null entry in the function list fails the step that would call it, with the value 0, so that
// a broken module still ends in one of the outcomes the caller knows. Null clean-up entries are
// skipped.
SignOutcome sign_with_module(const CK_FUNCTION_LIST& functions, std::string_view pin, const Digest& digest) {
  if (functions.C_Initialize == nullptr) {
    return TokenCallFailed{0, "C_Initialize (null fn)"};
  }
  // Without arguments: no locking callbacks, as the signer runs on one thread. A module that is
  // already initialised in this process is just as ready.
  if (const CK_RV rv = functions.C_Initialize(nullptr); rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return TokenCallFailed{rv, "C_Initialize"};
  }
  progress("C_Initialize OK");

  // Only the count decides: a module that fails the call without setting it has no token to offer.
  CK_ULONG slot_count = 0;
  if (functions.C_GetSlotList != nullptr) {
    functions.C_GetSlotList(CK_TRUE, nullptr, &slot_count);
  }
  if (slot_count == 0) {
    return TokenCallFailed{0, "C_GetSlotList (no token)"};
  }
  std::vector<CK_SLOT_ID> slots(slot_count, 0);
  functions.C_GetSlotList(CK_TRUE, slots.data(), &slot_count);
  const CK_SLOT_ID slot = slots.front();
  progress("Slot: " + std::to_string(slot));

  if (functions.C_OpenSession == nullptr) {
    return TokenCallFailed{0, "C_OpenSession"};
  }
  CK_SESSION_HANDLE handle = 0;
  if (const CK_RV rv = functions.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); rv != CKR_OK) {
    return TokenCallFailed{rv, "C_OpenSession"};
  }
  Session session(functions, handle);
  progress("Session opened: " + std::to_string(handle));

  if (functions.C_Login == nullptr) {
    return TokenCallFailed{0, "C_Login"};
  }
  // PKCS#11 2.x takes the PIN through a non-const pointer; modules only read it.
  auto* pin_bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
  switch (const CK_RV rv = functions.C_Login(handle, CKU_USER, pin_bytes, pin.size()); rv) {
    case CKR_OK:
      break;
    case CKR_PIN_LOCKED:
      return PinLocked{};
    case CKR_PIN_INCORRECT:
      return PinIncorrect{};
    default:
      return TokenCallFailed{rv, "C_Login"};
  }
  session.set_logged_in();
  progress("C_Login OK");

  const auto key = find_first_private_key(functions, handle);
  if (!key) {
    return key.error();
  }
  progress("Private key handle: " + std::to_string(*key));

  if (functions.C_SignInit == nullptr) {
    return TokenCallFailed{0, "C_SignInit"};
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (const CK_RV rv = functions.C_SignInit(handle, &mechanism, *key); rv != CKR_OK) {
    return TokenCallFailed{rv, "C_SignInit"};
  }
  DigestInfo data = digest_info(digest);
  auto signature = sign_digest_info(functions, handle, data);
  if (!signature) {
    return signature.error();
  }
  progress("C_Sign OK (" + std::to_string(signature->size()) + " bytes)");
  return Signed{std::move(*signature)};
}

}  // namespace

SignOutcome do_sign(const char* module_path, std::string_view pin, const Digest& digest) {
  const Library library(dlopen(module_path, RTLD_LAZY | RTLD_LOCAL));
  if (!library) {
    return LoadFailed{loader_error().value_or("dlopen failed, but system did not report the error")};
  }
  dlerror();
  void* const symbol = dlsym(library.get(), "C_GetFunctionList");
  if (symbol == nullptr) {
    if (auto error = loader_error()) {
      return LoadFailed{"C_GetFunctionList: " + *error};
    }
    // The symbol exists but its address is null: calling it would crash.
    return TokenCallFailed{0, "C_GetFunctionList"};
  }
  const auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(symbol);
  CK_FUNCTION_LIST* functions = nullptr;
  if (const CK_RV rv = get_function_list(&functions); rv != CKR_OK || functions == nullptr) {
    return TokenCallFailed{rv, "C_GetFunctionList"};
  }
  return sign_with_module(*functions, pin, digest);
}

}  // namespace zorvat::inkord
