// The search-path rules, one layout, every rule against it.
#include "installer/process/path_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testlib/files.h"

namespace {

constexpr char kNotFound[] = "exec: \"kubectl\": executable file not found in $PATH";
constexpr char kRelative[] = "exec: \"kubectl\": cannot run executable found relative to current directory";

std::string outcome(const support::Result<std::string>& result) {
  return result ? "found " + result.value() : "error " + result.error().message();
}

TEST(LookPath, FollowsTheSearchPathRules) {
  testlib::TempDir dir;
  const std::string& root = dir.path();
  dir.Write("plain/kubectl", "not executable", 0644);
  dir.Write("exec/kubectl", "#!/bin/sh\n", 0755);
  dir.Write("empty/.keep", "");
  ASSERT_EQ(mkdir((root + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/folder/kubectl").c_str(), 0755), 0);

  // The working directory holds an executable kubectl, so that relative
  // entries would find one.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir((root + "/exec").c_str()), 0);

  const std::string exec = root + "/exec";
  const struct {
    std::string search_path;
    std::string expected;
  } cases[] = {
      {root + "/plain:" + exec, "found " + exec + "/kubectl"},   // no execute bit: skipped
      {root + "/folder:" + exec, "found " + exec + "/kubectl"},  // a directory: skipped
      {exec + "/", "found " + exec + "/kubectl"},                // no doubled slash
      {exec + ":", "found " + exec + "/kubectl"},                // absolute match comes first
      {"../plain:" + exec, "found " + exec + "/kubectl"},        // a relative entry without a match is harmless
      {":" + exec, std::string("error ") + kRelative},           // empty entry: the working directory
      {"." + std::string(":") + exec, std::string("error ") + kRelative},
      {root + "/empty::", std::string("error ") + kRelative},
      {"../exec", std::string("error ") + kRelative},
      {"", std::string("error ") + kNotFound},  // no entries at all, not the working directory
      {root + "/empty:" + root + "/plain:" + root + "/folder", std::string("error ") + kNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(installer::LookPath("kubectl", c.search_path)), c.expected) << "PATH=" << c.search_path;
  }

  // A name with a slash is a path, used without a look at the file.
  EXPECT_EQ(outcome(installer::LookPath("./kubectl", "")), "found ./kubectl");
  EXPECT_EQ(outcome(installer::LookPath("/nowhere/kubectl", exec)), "found /nowhere/kubectl");
  // The name is quoted the way %q quotes it.
  EXPECT_EQ(outcome(installer::LookPath("kube\"ctl", exec)),
            "error exec: \"kube\\\"ctl\": executable file not found in $PATH");

  ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
