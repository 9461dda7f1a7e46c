/*
 * Works out the user's configuration folder. An absolute XDG_CONFIG_HOME is used directly;
 * otherwise the home folder from HOME, or failing that from the user database, gets ".config"
 * appended. user_config_dir feeds this with the process's environment and real user id.
 */
#include "platform/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zorvat::platform {

std::optional<std::filesystem::path> home_dir(const char* home_env, uid_t uid) {
  if (home_env != nullptr && *home_env != '\0') {
    return std::filesystem::path(home_env);
  }
  // sysconf returns -1 when it has no suggestion, so the buffer then starts at 4096 bytes.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the record did not fit, so the buffer doubles and the lookup runs again. Any
  // other result ends the loop, and a failed lookup leaves `found` null.
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_dir(const char* xdg_config_home_env, const char* home_env, uid_t uid) {
  // A relative or empty XDG_CONFIG_HOME is ignored, and the home-based default is used instead.
  if (xdg_config_home_env != nullptr && std::string_view(xdg_config_home_env).starts_with('/')) {
    return std::filesystem::path(xdg_config_home_env);
  }
  auto home = home_dir(home_env, uid);
  if (!home) {
    return std::nullopt;
  }
  return *home / ".config";
}

std::optional<std::filesystem::path> user_config_dir() {
  return config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), getuid());
}

}  // namespace zorvat::platform
