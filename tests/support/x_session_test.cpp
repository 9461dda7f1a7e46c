#include "support/x_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zorvat::testing {
namespace {

// An X client whose connection the server never answers, as seen once on a loaded machine: the
// session's poll for the window manager gives that client up at its limit and asks again.
TEST(XSession, StartsWhenAQueryForItsWindowManagerNeverAnswers) {
  const TempDir folder;
  const char* found = std::getenv("PATH");
  const std::string inherited = found != nullptr ? found : "/usr/bin:/bin";
  // The first query hangs; every later one is the real xprop's.
  write_script(folder / "xprop", "mkdir '" + (folder / "asked").string() + "' 2>/dev/null && exec sleep 600\n" +
                                     "PATH='" + inherited + "' exec xprop \"$@\"");
  const ScopedEnv path("PATH", folder.path().string() + ":" + inherited);

  ::testing::internal::CaptureStderr();
  const XSession session;
  const std::string reported = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(session.error(), "");
  EXPECT_EQ(reported, "xprop did not answer within 10 s\n");
  EXPECT_NE(run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id"), std::string::npos);
}

}  // namespace
}  // namespace zorvat::testing
