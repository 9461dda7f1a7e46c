#include "platform/config_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace zorvat {
namespace {

// A user id that the user database does not know.
constexpr uid_t stranger = 3999999999U;

TEST(ConfigDir, FromTheEnvironmentThenTheUserDatabase) {
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::filesystem::path root_home = root->pw_dir;
  const struct {
    const char* xdg;
    const char* home;
    uid_t uid;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/x/config", "/home/a", 0, "/x/config"},
      {"/x/config", nullptr, stranger, "/x/config"},
      {"relative/config", "/home/a", 0, "/home/a/.config"},
      {"", "/home/a", 0, "/home/a/.config"},
      {nullptr, "/home/a", 0, "/home/a/.config"},
      {nullptr, "/home/ş p", 0, "/home/ş p/.config"},
      {nullptr, "", 0, root_home / ".config"},
      {nullptr, nullptr, 0, root_home / ".config"},
      {nullptr, "", stranger, std::nullopt},
      {"relative", nullptr, stranger, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::config_dir(c.xdg, c.home, c.uid), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)") << " " << c.uid;
  }
}

}  // namespace
}  // namespace zorvat
