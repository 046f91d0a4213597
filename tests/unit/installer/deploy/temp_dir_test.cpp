// The private directory of a deployment: where it goes, its mode, and that
// it goes away with what it holds.
#include "installer/deploy/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "installer/files.h"
#include "testlib/files.h"
#include "testlib/private_mounts.h"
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

// A umask that takes the owner's bits away (0400 leaves a directory that its
// owner cannot list) changes neither the modes nor the removal.
TEST(TempDir, IsPrivateAndGoesAwayWhateverTheUmask) {
  const testlib::TempDir scratch;
  testlib::ScopedEnv env;
  env.Set("TMPDIR", scratch.path());
  const mode_t previous = umask(022);
  for (const mode_t mask : {0400, 0777, 0200}) {
    umask(mask);
    std::string path;
    {
      support::Result<installer::TempDir> dir = installer::TempDir::Create("k8s-host-deploy-");
      ASSERT_TRUE(dir) << mask << ": " << dir.error().message();
      path = dir.value().path();
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << mask;
      ASSERT_FALSE(installer::WriteFile(path + "/k8s-host-agent.yaml", "token")) << mask;
      ASSERT_EQ(stat((path + "/k8s-host-agent.yaml").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u) << mask;
      // What a umask leaves on a directory someone made inside it.
      ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
      ASSERT_EQ(close(open((path + "/sub/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << mask << ": " << path;
  }
  umask(previous);
}

// In a child of its own: a deployment's directory, then the address space
// used up (a tight ulimit -v), then the directory's removal. Exits 0 when it
// went, 1 when it stayed, more when the set-up failed.
[[noreturn]] void removeWithoutMemory(const std::string& root) {
  setenv("TMPDIR", root.c_str(), 1);
  std::optional<installer::TempDir> dir;
  {
    support::Result<installer::TempDir> created = installer::TempDir::Create("k8s-host-deploy-");
    if (!created) _exit(10);
    dir.emplace(std::move(created).value());
  }
  const std::string path = dir->path();
  if (installer::WriteFile(path + "/k8s-host-agent.yaml", "token")) _exit(11);
  if (mkdir((path + "/sub").c_str(), 0700) != 0) _exit(12);
  if (installer::WriteFile(path + "/sub/file", "x")) _exit(13);
  const std::string stat = testlib::ReadFileOrEmpty("/proc/self/stat");
  std::vector<std::string> fields;  // after the command name
  for (size_t at = stat.rfind(')') + 2; at < stat.size();) {
    const size_t end = std::min(stat.find(' ', at), stat.size());
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  std::vector<void*> taken;
  taken.reserve(size_t{1} << 20);
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(14);
  // A little above what is mapped now (vsize), then all of it taken.
  limit.rlim_cur = std::stoull(fields.at(20)) + (size_t{4} << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(15);
  for (const size_t size : {size_t{1} << 16, size_t{1} << 10, size_t{16}}) {
    while (taken.size() < taken.capacity()) {
      void* block = std::malloc(size);
      if (block == nullptr) break;
      taken.push_back(block);
    }
  }
  // Called through a volatile pointer: clang removes an allocation whose result
  // is only compared with null, and takes it as a success.
  void* (*volatile allocate)(size_t) = std::malloc;
  if (allocate(16) != nullptr) _exit(16);
  dir.reset();
  _exit(access(path.c_str(), F_OK) == 0 ? 1 : 0);
}

// Where memory has run out, the removal still takes the directory with the
// token: it allocates nothing.
TEST(TempDir, GoesAwayWhenMemoryHasRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator ends the process when memory runs out";
#endif
  const testlib::TempDir scratch;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never goes back to the test runner.
    try {
      removeWithoutMemory(scratch.path());
    } catch (...) {
      _exit(20);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the directory stayed; 20: an exception; more: the set-up failed";
}

// Where the directory cannot be removed (here: its file system turned
// read-only under it), one line on standard error names it, for the operator
// to remove by hand.
TEST(TempDir, SaysWhereItCouldNotBeRemoved) {
  const testlib::TempDir scratch;
  const std::string covered = scratch.path() + "/tmp";
  const std::string stderr_path = scratch.path() + "/stderr";
  std::filesystem::create_directory(covered);
  std::vector<std::string> seen;
  try {
    seen = testlib::InPrivateMounts({covered}, [&]() -> std::vector<std::string> {
      setenv("TMPDIR", covered.c_str(), 1);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) return {"no stderr file"};
      std::string path;
      {
        support::Result<installer::TempDir> dir = installer::TempDir::Create("k8s-host-deploy-");
        if (!dir) return {dir.error().message()};
        path = dir.value().path();
        if (installer::WriteFile(path + "/k8s-host-agent.yaml", "token")) return {"not written"};
        if (mount(nullptr, covered.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return {"no remount"};
      }
      return {path, std::filesystem::exists(path + "/k8s-host-agent.yaml") ? "left" : "gone"};
    });
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  ASSERT_EQ(seen.size(), 2u) << (seen.empty() ? "" : seen[0]);
  EXPECT_EQ(seen[1], "left");
  EXPECT_EQ(testlib::ReadFileOrEmpty(stderr_path),
            "Warning: could not remove " + seen[0] +
                " (it holds the rendered manifest with the token): Read-only file system\n");
}

TEST(TempDir, ErrorNamesThePatternAndTheCause) {
  testlib::ScopedEnv env;
  env.Set("TMPDIR", "/nowhere/at/all");
  const support::Result<installer::TempDir> dir = installer::TempDir::Create("k8s-host-deploy-");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "mkdir /nowhere/at/all/k8s-host-deploy-XXXXXX: No such file or directory");
}

}  // namespace
