// Writing a whole file: creation, truncation, permission bits and errors.
#include "testlib/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installer/files.h"

namespace {

mode_t modeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The file holds the token: its owner's alone whatever the umask, and never
// a file (or a link) that was there before.
TEST(WriteFile, CreatesANewFileWith0600WhateverTheUmask) {
  testlib::TempDir dir;
  const mode_t previous = umask(022);
  for (const mode_t mask : {0000, 0022, 0077, 0400, 0777}) {
    umask(mask);
    const std::string path = dir.path() + "/out-" + std::to_string(mask) + ".yaml";
    const support::Status written = installer::WriteFile(path, std::string("a text\0with a NUL", 17));
    EXPECT_FALSE(written) << mask << ": " << written->message();
    EXPECT_EQ(modeOf(path), 0600u) << mask;
    EXPECT_EQ(testlib::ReadFileOrEmpty(path), std::string("a text\0with a NUL", 17)) << mask;
  }
  umask(previous);
  const std::string taken = dir.Write("taken.yaml", "someone else's", 0666);
  const support::Status again = installer::WriteFile(taken, "token");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "open " + taken + ": File exists");
  EXPECT_EQ(testlib::ReadFileOrEmpty(taken), "someone else's");
}

TEST(WriteFile, ErrorNamesThePathAndTheCause) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/missing/out.yaml";
  const support::Status error = installer::WriteFile(path, "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "open " + path + ": No such file or directory");
}

}  // namespace
