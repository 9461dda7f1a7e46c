#include "platform/file_manager.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace zorvat {
namespace {

TEST(FileUri, EverySegmentIsPercentEncodedAndDecodesBackToThePath) {
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/root/.config/zorvat-qes/audit.log", "file:///root/.config/zorvat-qes/audit.log"},
      {"/tmp/a b/İ%,'\"$/audit.log", "file:///tmp/a%20b/%C4%B0%25%2C%27%22%24/audit.log"},
      {"/tmp/line\nbreak/x", "file:///tmp/line%0Abreak/x"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    const std::string uri = platform::file_uri(c.path);
    EXPECT_EQ(uri, c.uri);
    gchar* decoded = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    ASSERT_NE(decoded, nullptr) << uri;
    EXPECT_EQ(std::string(decoded), c.path);
    g_free(decoded);
  }
}

}  // namespace
}  // namespace zorvat
