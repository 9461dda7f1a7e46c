// zorvat-qes-helper as a person starts it: a fresh home folder, a private X display and session bus
// with a panel's StatusNotifierWatcher and a file manager on it, a page's TLS WebSocket client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "server/tls_identity.h"
#include "signing/audit_log.h"
#include "server/ws_test_support.h"
#include "helper/desktop_bus.h"
#include "helper/helper_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace zorvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HelperProcess;

constexpr std::string_view started_line = "INFO zorvat-qes-helper starting";
constexpr std::string_view listening_line = "INFO listening on wss://127.0.0.1:8765";
constexpr std::string_view worker_line = "INFO pkcs11-worker thread started";
constexpr std::string_view setup_failed = "Failed to setup app: error encountered during setup hook: ";

mode_t mode_of(const fs::path& path) {
  struct stat status{};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Another program on the port shows as the server's stop line instead.
bool wait_until_listening(HelperProcess& helper) {
  const auto line = helper.wait_for_line([](const std::string& seen) {
    return seen == listening_line || seen.starts_with("ERROR WebSocket server stopped");
  });
  EXPECT_EQ(line, listening_line) << ::testing::PrintToString(helper.lines()) << helper.standard_error();
  return line == listening_line;
}

bool is_record(const std::string& line, std::string_view action) {
  return line.starts_with(R"({"ts":")") &&
         line.ends_with(R"(","action":")" + std::string(action) + R"(","success":true})");
}

// What a panel sees of one menu entry.
struct MenuEntry {
  gint32 id;
  std::map<std::string, std::string> properties;  // strings and booleans ("true"/"false") only
};

class HelperProgram : public ::testing::Test {
protected:
  static void SetUpTestSuite() { desktop_ = new testing::DesktopSession; }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override {
    ASSERT_TRUE(desktop_->error().empty()) << desktop_->error();
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ZORVAT_LOG");
    setenv("NO_COLOR", "1", 1);
  }

  [[nodiscard]] fs::path helper_dir() const { return home_ / ".config/zorvat-qes"; }

  // Runs a helper that must fail at start-up and gives its standard error.
  std::string failed_start() {
    HelperProcess helper;
    const auto status = helper.wait_for_exit();
    EXPECT_TRUE(status && status->exit_code == 101) << helper.standard_error();
    return helper.standard_error();
  }

  std::optional<GVariant*> call(const testing::DesktopStandIns::Item& item, const char* path, const char* interface,
                                const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(stand_ins_->connection(), item.bus_name.c_str(), path, interface,
                                                  method, parameters, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << " failed: " << error->message;
      g_error_free(error);
      return std::nullopt;
    }
    return reply;
  }

  std::string item_property(const testing::DesktopStandIns::Item& item, const char* name) {
    const auto reply = call(item, item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) {
      return {};
    }
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(*reply);
    return text;
  }

  std::vector<MenuEntry> menu_layout(const testing::DesktopStandIns::Item& item, const std::string& menu_path) {
    const auto reply = call(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<MenuEntry> entries;
    if (!reply) {
      return entries;
    }
    GVariant* root = g_variant_get_child_value(*reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      MenuEntry entry{};
      GVariantIter* properties = nullptr;
      g_variant_get(child, "(ia{sv}av)", &entry.id, &properties, nullptr);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(properties, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          entry.properties[key] = g_variant_get_string(value, nullptr);
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
          entry.properties[key] = g_variant_get_boolean(value) ? "true" : "false";
        }
        g_variant_unref(value);
      }
      g_variant_iter_free(properties);
      entries.push_back(std::move(entry));
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*reply);
    return entries;
  }

  // Sent without waiting for an answer, as a panel does: a quit may end the helper before it replies.
  // Clicks leave in the order they are made.
  void click(const testing::DesktopStandIns::Item& item, const std::string& menu_path, gint32 id) {
    g_dbus_connection_call(stand_ins_->connection(), item.bus_name.c_str(), menu_path.c_str(),
                           "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // The helper's tray item as the panel sees it, and the path of its menu.
  std::optional<std::pair<testing::DesktopStandIns::Item, std::string>> tray_item() {
    const auto item = stand_ins_->wait_for_item(60s);
    if (!item) {
      ADD_FAILURE() << "no tray item registered with the watcher";
      return std::nullopt;
    }
    const auto reply = call(*item, item->object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) {
      return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(*reply, "(v)", &value);
    std::string menu = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(*reply);
    return std::pair{*item, menu};
  }

  // Chooses the entry labelled `label` the way a panel does.
  void choose(const std::pair<testing::DesktopStandIns::Item, std::string>& tray, std::string_view label) {
    for (const auto& entry : menu_layout(tray.first, tray.second)) {
      if (entry.properties.contains("label") && entry.properties.at("label") == label) {
        click(tray.first, tray.second, entry.id);
        return;
      }
    }
    ADD_FAILURE() << "no menu entry " << label;
  }

  static testing::DesktopSession* desktop_;
  testing::TempDir home_;
  std::unique_ptr<testing::DesktopStandIns> stand_ins_ = std::make_unique<testing::DesktopStandIns>(desktop_->bus.address());
};

testing::DesktopSession* HelperProgram::desktop_ = nullptr;

class HelperStart : public HelperProgram, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(HelperStart, ServesAPageAndLivesInTheTrayUntilItsQuit) {
  ASSERT_TRUE(stand_ins_->error().empty()) << stand_ins_->error();
  HelperProcess helper(GetParam());
  ASSERT_TRUE(wait_until_listening(helper));
  ASSERT_TRUE(helper.wait_for_line(std::string(worker_line)));
  const auto lines = helper.lines();
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[0], started_line);
  EXPECT_EQ(lines[1], "INFO TLS cert ready at \"" + (helper_dir() / "cert.pem").string() + "\"");
  EXPECT_EQ((std::set<std::string>{lines[2], lines[3]}),
            (std::set<std::string>{std::string(worker_line), std::string(listening_line)}));

  EXPECT_EQ(mode_of(helper_dir() / "audit.log"), 0600);
  EXPECT_EQ(mode_of(helper_dir() / "key.pem"), 0600);
  EXPECT_TRUE(fs::is_regular_file(helper_dir() / "cert.pem"));
  const auto records = lines_of(helper_dir() / "audit.log");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(is_record(records[0], "helper_started")) << records[0];

  {
    testing::WsClient page({asio::ip::address_v4::loopback(), WS_PORT});
    ASSERT_FALSE(page.error) << page.error.message();
    EXPECT_EQ(page.request(R"({"action":"ping","id":"1"})"), R"({"id":"1","ok":true,"version":"0.1.0"})");
    page.ws().close(testing::websocket::close_code::normal, page.error);
  }

  const auto tray = tray_item();
  ASSERT_TRUE(tray) << ::testing::PrintToString(helper.lines()) << helper.standard_error();
  EXPECT_EQ(item_property(tray->first, "Id"), "main-tray");
  EXPECT_EQ(item_property(tray->first, "Title"), "Zorvat İmza Aracı");
  const fs::path icon = fs::path(item_property(tray->first, "IconThemePath")) /
                        (item_property(tray->first, "IconName") + ".png");
  EXPECT_TRUE(fs::is_regular_file(icon)) << icon;

  const auto menu = menu_layout(tray->first, tray->second);
  ASSERT_EQ(menu.size(), 4U);
  EXPECT_EQ(menu[0].properties.at("label"), "Zorvat İmza Aracı");
  EXPECT_EQ(menu[0].properties.at("enabled"), "false");
  EXPECT_EQ(menu[1].properties.at("type"), "separator");
  EXPECT_EQ(menu[2].properties.at("label"), "Loglar");
  EXPECT_EQ(menu[3].properties.at("label"), "Çıkış");
  for (const auto& entry : {menu[2], menu[3]}) {
    EXPECT_NE(entry.properties.contains("enabled") ? entry.properties.at("enabled") : "true", "false");
  }

  // A click on the caption reaches nothing; "Loglar" shows audit.log, which the caption's click
  // would have come before.
  click(tray->first, tray->second, menu[0].id);
  click(tray->first, tray->second, menu[2].id);
  const auto shown = stand_ins_->wait_for_shown(1, 60s);
  ASSERT_EQ(shown.size(), 1U);
  ASSERT_EQ(shown[0].size(), 1U);
  gchar* shown_path = g_filename_from_uri(shown[0][0].c_str(), nullptr, nullptr);
  ASSERT_NE(shown_path, nullptr) << shown[0][0];
  EXPECT_EQ(fs::path(shown_path), helper_dir() / "audit.log");
  g_free(shown_path);
  const std::string opening = "INFO opening audit log location: \"" + (helper_dir() / "audit.log").string() + "\"";
  ASSERT_TRUE(helper.wait_for_line(opening));
  const auto after_reveal = helper.lines();
  EXPECT_EQ(after_reveal.back(), opening);
  EXPECT_EQ(std::ranges::count_if(after_reveal, [](const std::string& line) { return line.find("location") != std::string::npos; }), 1);
  // The reveal's program was started through a child that is already reaped: no zombie is left.
  const std::string children = testing::run_program({"ps", "-o", "stat=,comm=", "--ppid", std::to_string(helper.pid())});
  EXPECT_EQ(children.find('Z'), std::string::npos) << children;

  click(tray->first, tray->second, menu[3].id);
  const auto status = helper.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_EQ(helper.lines().back(), "INFO quit requested via tray menu");
  const auto after = lines_of(helper_dir() / "audit.log");
  ASSERT_EQ(after.size(), 2U);
  EXPECT_TRUE(is_record(after[1], "helper_stopped")) << after[1];
  EXPECT_EQ(stand_ins_->shown().size(), 1U);
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, HelperStart,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--hidden"}),
                         [](const auto& param_info) { return param_info.param.empty() ? "NoArguments" : "Hidden"; });

TEST_F(HelperProgram, EachStartUpFailureEndsWithItsTextAndStatus101) {
  const fs::path dir = helper_dir();
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::function<std::string()> text;
  } cases[] = {
      {"a plain file where the helper folder goes",
       [&] {
         fs::create_directories(dir.parent_path());
         testing::write_file(dir, "");
       },
       [] { return std::string("create config dir: Not a directory"); }},
      {"a folder where audit.log goes", [&] { fs::create_directories(dir / "audit.log"); },
       [&] { return "audit log open: audit log IO failed at " + (dir / "audit.log").string() + ": Is a directory"; }},
      {"a broken cert.pem",
       [&] {
         fs::create_directories(dir);
         testing::write_file(dir / "cert.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
         testing::write_file(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
       },
       [&] { return "TLS cert: " + to_string(load_or_create_cert(dir).error()); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / ".config");
    c.arrange();
    EXPECT_EQ(failed_start(), std::string(setup_failed) + c.text() + "\n") << c.name;
    if (fs::is_regular_file(dir / "audit.log")) {
      for (const auto& record : lines_of(dir / "audit.log")) {
        EXPECT_FALSE(is_record(record, "helper_stopped")) << c.name;
      }
    }
  }
}

TEST_F(HelperProgram, APortTakenByAnotherProgramLeavesTheTrayWorking) {
  ASSERT_TRUE(stand_ins_->error().empty()) << stand_ins_->error();
  const UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Like the helper's own listener, so that connections of earlier tests waiting out TIME_WAIT do not
  // count; a listening socket still does.
  const int reuse = 1;
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(WS_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
  ASSERT_EQ(::listen(other.get(), 1), 0);

  HelperProcess helper;
  ASSERT_TRUE(helper.wait_for_line("ERROR WebSocket server stopped: bind 127.0.0.1:8765 failed: Address already in use"));
  const auto tray = tray_item();
  ASSERT_TRUE(tray) << ::testing::PrintToString(helper.lines()) << helper.standard_error();
  choose(*tray, "Çıkış");
  const auto status = helper.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_TRUE(is_record(lines_of(helper_dir() / "audit.log").back(), "helper_stopped"));
}

TEST_F(HelperProgram, AnOversizedLogIsRotatedFirstAndASignalLeavesNoStopRecord) {
  // The home comes from the user database when HOME is empty; the configuration folder is named
  // here so that the test never writes into that home.
  setenv("HOME", "", 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  const fs::path dir = home_ / "config/zorvat-qes";
  fs::create_directories(dir);
  testing::write_file(dir / "audit.log", std::string(AUDIT_MAX_BYTES, 'x') + "\n");

  HelperProcess helper;
  ASSERT_TRUE(wait_until_listening(helper));
  EXPECT_EQ(helper.lines()[1], "INFO TLS cert ready at \"" + (dir / "cert.pem").string() + "\"");
  EXPECT_EQ(fs::file_size(dir / "audit.log.1"), AUDIT_MAX_BYTES + 1);
  helper.signal(SIGTERM);
  const auto status = helper.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  const auto records = lines_of(dir / "audit.log");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(is_record(records[0], "helper_started")) << records[0];
}

}  // namespace
}  // namespace zorvat
