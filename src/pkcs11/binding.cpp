/*
 * Wraps PKCS#11 modules loaded with dlopen: return-value texts, errors, library opening, fetching
 * a module's function list, and opening and closing sessions. Module::open goes from path to
 * library handle to function list and hands out a shared Module. Session::open calls C_OpenSession
 * through `call` and keeps a shared pointer to that Module, so the library stays loaded while any
 * session lives. Every CK_RV passes through check, which turns anything but CKR_OK into
 * Error::refused with a text from describe_rv. dlerror is cleared before each dlsym so that
 * loader_error describes that lookup alone.
 */
#include "pkcs11/binding.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

#include "pkcs11/interface_v3.h"

namespace zorvat::pkcs11 {
namespace {

// Pairs a return value with its standard name for describe_rv.
struct NamedRv {
  CK_RV rv;
  std::string_view name;
};

// Searched linearly by describe_rv. Values not listed fall through to its vendor-defined or
// unknown wording.
constexpr NamedRv known_rvs[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

}  // namespace

std::string describe_rv(CK_RV rv) {
  for (const auto& known : known_rvs) {
    if (known.rv == rv) {
      // Example: CKR_PIN_INCORRECT gives "CKR_PIN_INCORRECT (0xa0)", the value in lower-case hex
      // without padding.
      return fmt::format("{} (0x{:x})", known.name, rv);
    }
  }
  // An unlisted value at or above CKR_VENDOR_DEFINED is vendor-defined. Any other unlisted value
  // is unknown.
  if (rv >= CKR_VENDOR_DEFINED) {
    return fmt::format("vendor-defined return value 0x{:x}", rv);
  }
  return fmt::format("unknown return value 0x{:x}", rv);
}

Error Error::refused(std::string_view function, CK_RV rv) {
  // The rv is kept next to the text, so callers can tell a CKR_BUFFER_TOO_SMALL apart from other
  // refusals.
  return Error(rv, fmt::format("Function::{}: PKCS11 error: {}", function, describe_rv(rv)));
}

// Neither missing_entry nor library carries an rv, so rv() gives none for them.
Error Error::missing_entry() { return Error(std::nullopt, "Calling a NULL function pointer"); }

Error Error::library(std::string text) { return Error(std::nullopt, std::move(text)); }

// A success holds no value; only the error side carries information.
std::expected<void, Error> check(std::string_view function, CK_RV rv) {
  if (rv != CKR_OK) {
    return std::unexpected(Error::refused(function, rv));
  }
  return {};
}

// unique_ptr calls its deleter only for a non-null pointer, so dlclose never sees a null handle.
void LibraryCloser::operator()(void* handle) const { dlclose(handle); }

// dlerror clears the pending text as it returns it, so a second call without a new failure gives
// null.
std::string loader_error() {
  const char* text = dlerror();
  // dlsym reports no error for a symbol that exists with the value zero.
  return text != nullptr ? text : "the symbol resolves to a null address";
}

std::expected<LibraryHandle, std::string> open_library(const std::string& path) {
  // RTLD_LOCAL keeps the module's symbols out of the global namespace, so two loaded modules
  // exporting the same C_ names do not resolve into each other. RTLD_LAZY binds functions at their
  // first call.
  LibraryHandle library(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!library) {
    return std::unexpected(loader_error());
  }
  return library;
}

namespace {

// The function list of an opened library, through C_GetInterface when the library exports it
// (PKCS#11 3.0), else through C_GetFunctionList.
std::expected<CK_FUNCTION_LIST*, Error> fetch_function_list(void* library) {
  // Clears any error left by earlier loader calls before the first lookup.
  dlerror();
  if (auto* get_interface = reinterpret_cast<CK_C_GetInterface>(dlsym(library, "C_GetInterface"))) {
    // A mutable array because C_GetInterface takes a non-const CK_UTF8CHAR pointer; the array
    // keeps its terminating zero.
    static CK_UTF8CHAR interface_name[] = "PKCS 11";
    CK_INTERFACE* interface = nullptr;
    if (auto checked = check("GetInterface", get_interface(interface_name, nullptr, &interface, 0)); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // A call that reports CKR_OK but yields no interface or no list is still refused here, before
    // any entry is used.
    if (interface == nullptr || interface->pFunctionList == nullptr) {
      return std::unexpected(Error::library("C_GetInterface returned no function list"));
    }
    // CK_INTERFACE holds the list as a void pointer, and only the CK_FUNCTION_LIST part of it is
    // used.
    return static_cast<CK_FUNCTION_LIST*>(interface->pFunctionList);
  }
  // A missing C_GetInterface leaves an error pending, and clearing it lets loader_error describe
  // only the C_GetFunctionList lookup.
  dlerror();
  auto* get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  // Here loader_error gives either dlsym's text for a missing symbol or the null-address wording.
  if (get_function_list == nullptr) {
    return std::unexpected(Error::library("no PKCS#11 entry point: " + loader_error()));
  }
  CK_FUNCTION_LIST* functions = nullptr;
  if (auto checked = check("GetFunctionList", get_function_list(&functions)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (functions == nullptr) {
    return std::unexpected(Error::library("C_GetFunctionList returned no function list"));
  }
  return functions;
}

}  // namespace

std::expected<std::shared_ptr<const Module>, Error> Module::open(const std::string& path) {
  auto library = open_library(path);
  if (!library) {
    return std::unexpected(Error::library("could not load the library: " + library.error()));
  }
  // `library` keeps ownership while the list is fetched, so on a failure here the handle is closed
  // when `library` leaves scope.
  auto functions = fetch_function_list(library->get());
  if (!functions) {
    return std::unexpected(std::move(functions.error()));
  }
  // Built with new because the constructor is private and std::make_shared cannot reach it. The
  // raw list pointer stays valid only while library_ keeps the library open.
  return std::shared_ptr<const Module>(new Module(path, std::move(*library), *functions));
}

std::expected<Session, Error> Session::open(std::shared_ptr<const Module> module, CK_SLOT_ID slot) {
  // Stays CK_INVALID_HANDLE when the call fails, and only a successful call yields a Session.
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // Without CKF_RW_SESSION the session is read-only. The two nulls are the application data and
  // the notify callback.
  auto opened = call<&CK_FUNCTION_LIST::C_OpenSession>(*module, slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return Session(std::move(module), handle);
}

// The moved-from session keeps a null module_ and CK_INVALID_HANDLE, so its destructor closes
// nothing.
Session::Session(Session&& other) noexcept
    : module_(std::move(other.module_)), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session::~Session() {
  // A null module_ marks a moved-from session. Copying and move assignment are unavailable, so
  // only the object that still holds the module closes the handle.
  if (module_) {
    (void)call<&CK_FUNCTION_LIST::C_CloseSession>(*module_, handle_);
  }
}

}  // namespace zorvat::pkcs11
