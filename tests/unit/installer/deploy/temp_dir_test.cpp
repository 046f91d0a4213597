// The private directory of a deployment: where it goes, its mode, and that
// it goes away with what it holds.
#include "installer/deploy/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testlib/files.h"
#include "testlib/scoped_env.h"

namespace {

TEST(TempDir, GoesUnderTmpdirWhenItIsSetAndNotEmptyElseUnderTmp) {
  const testlib::TempDir scratch;
  testlib::ScopedEnv env;
  const struct {
    std::optional<std::string> tmpdir;
    std::string parent;
  } cases[] = {
      {scratch.path(), scratch.path()},
      {scratch.path() + "/", scratch.path()},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.tmpdir ? "\"" + *c.tmpdir + "\"" : "unset";
    if (c.tmpdir) {
      env.Set("TMPDIR", *c.tmpdir);
    } else {
      env.Unset("TMPDIR");
    }
    std::string path;
    {
      support::Result<installer::TempDir> dir = installer::TempDir::Create("k8s-host-deploy-");
      ASSERT_TRUE(dir) << shown << ": " << dir.error().message();
      path = dir.value().path();
      EXPECT_EQ(std::filesystem::path(path).parent_path().string(), c.parent) << shown << ": " << path;
      EXPECT_TRUE(path.starts_with(c.parent + "/k8s-host-deploy-")) << shown << ": " << path;
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
      // It holds a file, as a deployment's does, when it goes.
      std::filesystem::create_directories(path + "/sub");
      std::ofstream(path + "/sub/k8s-host-agent.yaml") << "token";
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << shown << ": " << path;
  }
}

TEST(TempDir, ErrorNamesThePatternAndTheCause) {
  testlib::ScopedEnv env;
  env.Set("TMPDIR", "/nowhere/at/all");
  const support::Result<installer::TempDir> dir = installer::TempDir::Create("k8s-host-deploy-");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "mkdir /nowhere/at/all/k8s-host-deploy-XXXXXX: No such file or directory");
}

}  // namespace
