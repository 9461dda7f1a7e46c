#pragma once

#include <p11-kit/pkcs11.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorvat::pkcs11 {

// A failure of the binding: a call the module refused, an entry point the module's function list
// lacks, or a module file that could not be opened as a PKCS#11 library.
class Error {
public:
  // "Function::<name>: PKCS11 error: <description of rv>", the name without its "C_" prefix.
  [[nodiscard]] static Error refused(std::string_view function, CK_RV rv);
  // "Calling a NULL function pointer".
  [[nodiscard]] static Error missing_entry();
  [[nodiscard]] static Error library(std::string text);

  // The return value of a refused call; none for the other two kinds.
  [[nodiscard]] std::optional<CK_RV> rv() const { return rv_; }
  // The display text.
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

private:
  Error(std::optional<CK_RV> rv, std::string text) : rv_(rv), text_(std::move(text)) {}

  std::optional<CK_RV> rv_;
  std::string text_;
};

// The standard name and the value of a return value: "CKR_PIN_INCORRECT (0xa0)".
[[nodiscard]] std::string describe_rv(CK_RV rv);

// The one place where a return value becomes a result: CKR_OK is success, any other value a
// refused call of `function` (the entry's name without "C_") that keeps the value for callers
// that accept more than CKR_OK (CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_SENSITIVE, ...).
[[nodiscard]] std::expected<void, Error> check(std::string_view function, CK_RV rv);

// Closes a dlopen handle; the one release path of every handle the binding opens.
struct LibraryCloser {
  void operator()(void* handle) const;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// dlopen with RTLD_LAZY | RTLD_LOCAL. On failure, the loader's error text.
[[nodiscard]] std::expected<LibraryHandle, std::string> open_library(const std::string& path);
// The loader's pending error text (dlerror). With none pending after a dlsym that gave null, the
// symbol exists with the value zero, and the text says so.
[[nodiscard]] std::string loader_error();

namespace detail {

template <auto A, auto B>
constexpr bool same_entry() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

template <typename>
inline constexpr bool unsupported_entry = false;

// The entries the helper calls, by the names its error texts use. C_Finalize is deliberately not
// among them: a middleware stays initialised for the life of the process.
template <auto Entry>
constexpr std::string_view entry_name() {
  using F = CK_FUNCTION_LIST;
  if constexpr (same_entry<Entry, &F::C_Initialize>()) {
    return "Initialize";
  } else if constexpr (same_entry<Entry, &F::C_GetSlotList>()) {
    return "GetSlotList";
  } else if constexpr (same_entry<Entry, &F::C_OpenSession>()) {
    return "OpenSession";
  } else if constexpr (same_entry<Entry, &F::C_CloseSession>()) {
    return "CloseSession";
  } else if constexpr (same_entry<Entry, &F::C_FindObjectsInit>()) {
    return "FindObjectsInit";
  } else if constexpr (same_entry<Entry, &F::C_FindObjects>()) {
    return "FindObjects";
  } else if constexpr (same_entry<Entry, &F::C_FindObjectsFinal>()) {
    return "FindObjectsFinal";
  } else if constexpr (same_entry<Entry, &F::C_GetAttributeValue>()) {
    return "GetAttributeValue";
  } else {
    static_assert(unsupported_entry<decltype(Entry)>, "this entry point is not called by the helper");
    return {};
  }
}

}  // namespace detail

// One opened PKCS#11 module file: its library handle and the function list fetched from it
// (through C_GetInterface when the library exports it, else C_GetFunctionList). Held through a
// shared pointer; the library handle is closed when the last holder lets go. C_Finalize is never
// called, so initialisation belongs to the library for as long as any handle to it is open.
// Not thread-safe beyond what the module itself offers; the helper uses it on one thread.
class Module {
public:
  [[nodiscard]] static std::expected<std::shared_ptr<const Module>, Error> open(const std::string& path);

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // The module's function list; calls go through `call`, which checks entry and return value.
  [[nodiscard]] const CK_FUNCTION_LIST& functions() const { return *functions_; }

private:
  Module(std::string path, LibraryHandle library, CK_FUNCTION_LIST* functions)
      : path_(std::move(path)), library_(std::move(library)), functions_(functions) {}

  std::string path_;
  LibraryHandle library_;
  CK_FUNCTION_LIST* functions_;
};

namespace detail {

template <auto Entry, typename = std::remove_cvref_t<decltype(std::declval<CK_FUNCTION_LIST>().*Entry)>>
struct Caller;

// The parameters are the entry's own, so arguments convert exactly as in a direct call.
template <auto Entry, typename... Params>
struct Caller<Entry, CK_RV (*)(Params...)> {
  [[nodiscard]] std::expected<void, Error> operator()(const Module& module, Params... params) const {
    constexpr auto name = entry_name<Entry>();
    const auto entry = module.functions().*Entry;
    if (entry == nullptr) {
      return std::unexpected(Error::missing_entry());
    }
    return check(name, entry(params...));
  }
};

}  // namespace detail

// Calls one entry of a module's function list, the single road from a CK_RV to a result:
//   pkcs11::call<&CK_FUNCTION_LIST::C_GetSlotList>(module, CK_TRUE, nullptr, &count)
// A null entry gives "Calling a NULL function pointer", any return value but CKR_OK a refused call.
template <auto Entry>
inline constexpr detail::Caller<Entry> call{};

// A read-only session (CKF_SERIAL_SESSION alone, no application data, no notify callback) that
// holds its module and is closed when it goes; the close's result is not examined.
class Session {
public:
  [[nodiscard]] static std::expected<Session, Error> open(std::shared_ptr<const Module> module, CK_SLOT_ID slot);

  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  [[nodiscard]] CK_SESSION_HANDLE handle() const { return handle_; }
  [[nodiscard]] const Module& module() const { return *module_; }

private:
  Session(std::shared_ptr<const Module> module, CK_SESSION_HANDLE handle)
      : module_(std::move(module)), handle_(handle) {}

  std::shared_ptr<const Module> module_;
  CK_SESSION_HANDLE handle_;
};

}  // namespace zorvat::pkcs11
