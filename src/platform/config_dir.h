#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace zorvat::platform {

// The user's home folder: `home_env` (the value of HOME, null when unset) when it is not empty,
// else the user database's home for `uid` when that is not empty.
[[nodiscard]] std::optional<std::filesystem::path> home_dir(const char* home_env, uid_t uid);

// The user configuration folder: `xdg_config_home_env` when it is an absolute path, else
// "<home>/.config".
[[nodiscard]] std::optional<std::filesystem::path> config_dir(const char* xdg_config_home_env, const char* home_env,
                                                              uid_t uid);

// The same for this process: its environment and its real user id.
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();

}  // namespace zorvat::platform
