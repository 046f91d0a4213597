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

TEST(WriteFile, CreatesWith0644UnderTheUmaskAndTruncates) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/out.yaml";
  const mode_t previous = umask(022);
  ASSERT_FALSE(installer::WriteFile(path, std::string("a longer first text\0with a NUL", 30)));
  EXPECT_EQ(testlib::ReadFileOrEmpty(path), std::string("a longer first text\0with a NUL", 30));
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_FALSE(installer::WriteFile(path, "short"));
  EXPECT_EQ(testlib::ReadFileOrEmpty(path), "short");

  umask(077);
  const std::string tight = dir.path() + "/tight.yaml";
  ASSERT_FALSE(installer::WriteFile(tight, ""));
  EXPECT_EQ(modeOf(tight), 0600u);
  umask(previous);
}

TEST(WriteFile, ErrorNamesThePathAndTheCause) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/missing/out.yaml";
  const support::Status error = installer::WriteFile(path, "x");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "open " + path + ": No such file or directory");
}

}  // namespace
