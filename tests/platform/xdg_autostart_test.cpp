#include "platform/xdg_autostart.h"

#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace zorvat {
namespace {

namespace fs = std::filesystem;

const shell::LoginItemSettings settings{.name = "Zorvat İmza Aracı", .args = {"--hidden"}};

TEST(XdgAutostart, TheEntryNamesTheProductAndStartsTheQuotedProgramHidden) {
  EXPECT_EQ(platform::desktop_entry(settings.name, "/opt/zorvat/zorvat-qes-helper", settings.args, true),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Zorvat İmza Aracı\n"
            "Exec=\"/opt/zorvat/zorvat-qes-helper\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n"
            "Hidden=false\n");
}

TEST(XdgAutostart, ExecQuotingKeepsEveryPathWhole) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string exec;
  } cases[] = {
      {"/a b/helper", {"--hidden"}, R"("/a b/helper" --hidden)"},
      {"/a\"b/helper", {}, R"("/a\\"b/helper")"},
      {"/a$b`c/helper", {}, R"("/a\\$b\\`c/helper")"},
      {"/a\\b/helper", {}, R"("/a\\\\b/helper")"},
      {"/50%/helper", {"%f"}, R"("/50%%/helper" %%f)"},
      {"/x/helper", {"two words", ""}, R"("/x/helper" "two words" "")"},
      {"/tab\there/helper", {}, R"("/tab\there/helper")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::exec_value(c.program, c.args), c.exec) << c.program;
  }
}

TEST(XdgAutostart, EnableDisableAndQueryOnAConfigFolder) {
  const testing::TempDir config;
  platform::XdgAutostart item(config.path(), "com.zorvat.qes-helper", "/opt/zorvat dir/zorvat-qes-helper", settings);
  const fs::path entry = config / "autostart/com.zorvat.qes-helper.desktop";
  EXPECT_EQ(item.entry_path(), entry);

  EXPECT_EQ(item.is_enabled(), false);
  EXPECT_FALSE(fs::exists(config / "autostart"));
  ASSERT_TRUE(item.enable());
  EXPECT_EQ(item.is_enabled(), true);
  EXPECT_EQ(testing::run_command({"desktop-file-validate", entry.string()}).exit_code, 0);

  ASSERT_TRUE(item.disable());
  EXPECT_EQ(item.is_enabled(), false);
  const std::string disabled = testing::read_file(entry);
  EXPECT_NE(disabled.find("\nHidden=true\n"), std::string::npos) << disabled;
  EXPECT_NE(disabled.find("\nX-GNOME-Autostart-enabled=false\n"), std::string::npos) << disabled;
  const auto validated = testing::run_command({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.exit_code, 0) << validated.output;
  EXPECT_EQ(validated.output, "");

  ASSERT_TRUE(item.enable());
  EXPECT_EQ(item.is_enabled(), true);
}

TEST(XdgAutostart, WithoutAConfigFolderEveryOperationFails) {
  platform::XdgAutostart item(std::nullopt, "com.zorvat.qes-helper", "/x/helper", settings);
  EXPECT_EQ(item.enable().error(), "could not resolve user config directory");
  EXPECT_EQ(item.disable().error(), "could not resolve user config directory");
  EXPECT_EQ(item.is_enabled().error(), "could not resolve user config directory");
}

}  // namespace
}  // namespace zorvat
