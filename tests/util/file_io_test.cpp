/*
 * Checks that write_all and read_file carry arbitrary bytes whole and report failures as generic
 * errno codes. write_all shrinks the view it is given by what it wrote, so after a failure the
 * view holds the unwritten rest.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace zorvat {
namespace {

TEST(FileIo, WhatIsWrittenWholeReadsBackWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "data";
  // Several read blocks, with a NUL and bytes that are no UTF-8.
  std::string content(40000, 'x');
  content[100] = '\0';
  content[39999] = '\xff';
  {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    std::string_view rest = content;
    EXPECT_FALSE(write_all(file.get(), rest));
    EXPECT_TRUE(rest.empty());
  }
  EXPECT_EQ(read_file(path), content);
}

TEST(FileIo, FailuresKeepTheirCauseAndWhatWasNotWritten) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(read_file(dir.path()).error(), std::error_code(EISDIR, std::generic_category()));

  // Writing to a directory opened read-only fails with EBADF before any byte goes, so the view
  // stays whole.
  const UniqueFd read_only(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  std::string_view rest = "kept";
  EXPECT_EQ(write_all(read_only.get(), rest), std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(rest, "kept");
}

}  // namespace
}  // namespace zorvat
