#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace zorvat::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Every line of the helper is written under the target of the module that writes it. The target
// is not printed; the filter selects on it.
inline constexpr std::string_view helper_target = "zorvat_qes_helper";
inline constexpr std::string_view ws_target = "zorvat_qes_helper::server::ws";
inline constexpr std::string_view handler_impl_target = "zorvat_qes_helper::handler_impl";
inline constexpr std::string_view pkcs11_worker_target = "zorvat_qes_helper::pkcs11_worker";
inline constexpr std::string_view pkcs11_loader_target = "zorvat_qes_helper::pkcs11::loader";
inline constexpr std::string_view pkcs11_certs_target = "zorvat_qes_helper::pkcs11::certs";

// Safe from every thread; a line is written whole. Before an output is installed nothing is written.
[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace zorvat::log
