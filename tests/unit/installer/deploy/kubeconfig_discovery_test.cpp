// The existence test and the kubeconfig discovery's order of candidates.
#include "installer/deploy/kubeconfig_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/config.h"
#include "installer/files.h"
#include "testlib/files.h"
#include "testlib/private_mounts.h"
#include "testlib/scoped_env.h"

namespace {

using testlib::ScopedEnv;
using testlib::TempDir;

TEST(FileExists, FollowsLinksAndTakesAnyKindOfFile) {
  TempDir dir;
  const std::string file = dir.Write("file", "x");
  ASSERT_EQ(symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
  // symlink does not need its target to exist, so this makes a link that leads nowhere.
  ASSERT_EQ(symlink((dir.path() + "/gone").c_str(), (dir.path() + "/dangling").c_str()), 0);
  EXPECT_TRUE(installer::FileExists(file));
  EXPECT_TRUE(installer::FileExists(dir.path()));
  EXPECT_TRUE(installer::FileExists(dir.path() + "/link"));
  EXPECT_FALSE(installer::FileExists(dir.path() + "/dangling"));
  EXPECT_FALSE(installer::FileExists(dir.path() + "/gone"));
  // A path below a regular file fails with "Not a directory" instead of "No such file or
  // directory"; it has to count as absent too.
  EXPECT_FALSE(installer::FileExists(file + "/below-a-file"));
  EXPECT_FALSE(installer::FileExists(""));
}

// The path is what the discovery returned, "" when no candidate exists, or "error: " and the
// message when it failed, so one string comparison tells the three apart.
struct Discovery {
  std::string path;
  std::string note;  // what went to standard error
};

// Runs the discovery once with standard error captured; the capture is closed before returning, so
// each call's note holds that call's output alone.
Discovery discover() {
  testing::internal::CaptureStderr();
  Discovery found;
  const support::Result<std::string> path = installer::findKubeconfig();
  found.path = path ? path.value() : "error: " + path.error().message();
  found.note = testing::internal::GetCapturedStderr();
  return found;
}

// Lays out one kubeconfig per candidate in a temporary directory. The files exist from the start,
// but the variables that lead to them are unset, so each test switches on the candidates it needs.
class FindKubeconfig : public testing::Test {
 protected:
  void SetUp() override {
    // Values from the machine running the tests would otherwise add candidates; env_ puts them
    // back when the fixture is destroyed.
    for (const char* name : {"KUBECONFIG", "SUDO_USER", "SUDO_HOME", "HOME"}) env_.Unset(name);
    explicit_ = dir_.Write("explicit.yaml", "");
    from_env_ = dir_.Write("env.yaml", "");
    sudo_home_config_ = dir_.Write("sudo-home/.kube/config", "");
    // "/home/" + SUDO_USER + ... leads back into our directory, by plain concatenation.
    sudo_user_ = ".." + dir_.path() + "/user";
    // For a directory /tmp/d, the candidate reads /home/../tmp/d/user/.kube/config, which the
    // system resolves to this file.
    sudo_user_config_ = dir_.Write("user/.kube/config", "");
    home_config_ = dir_.Write("home/.kube/config", "");
  }
  // This is a global that env_ does not cover; a path left in it would come first in the next
  // test's discovery.
  void TearDown() override { installer::KubeconfigPath.clear(); }

  static std::string note(const std::string& path) { return "[INFO] Using kubeconfig from sudo user: " + path + "\n"; }

  TempDir dir_;
  ScopedEnv env_;
  std::string explicit_, from_env_, sudo_home_config_, sudo_user_, sudo_user_config_, home_config_;
};

// The rows go down the order: explicit path, KUBECONFIG, SUDO_HOME, /home/SUDO_USER, HOME. Where a
// lower candidate exists as well, a wrong order shows up as a different path.
TEST_F(FindKubeconfig, TakesTheFirstCandidateThatExists) {
  const std::string missing = dir_.path() + "/missing";
  // Names the same file as sudo_user_config_, but in the spelling the discovery returns: the ".."
  // stays in, since the path is not normalized.
  const std::string sudo_user_path = "/home/" + sudo_user_ + "/.kube/config";
  const struct {
    const char* what;
    std::string kubeconfig_path, kubeconfig, sudo_user, sudo_home, home;
    std::string expected_path, expected_note;
  } cases[] = {
      {"explicit path first", explicit_, from_env_, sudo_user_, dir_.path() + "/sudo-home", dir_.path() + "/home",
       explicit_, ""},
      {"a directory counts", dir_.path(), from_env_, "", "", "", dir_.path(), ""},
      {"KUBECONFIG when no path is given", "", from_env_, sudo_user_, "", dir_.path() + "/home", from_env_, ""},
      {"a list in KUBECONFIG as it stands", "", missing + ":" + explicit_, sudo_user_, "", dir_.path() + "/home",
       missing + ":" + explicit_, ""},
      {"a list of missing files too", "", missing + "::", "", "", dir_.path() + "/home", missing + "::", ""},
      {"SUDO_HOME before /home/SUDO_USER", "", "", sudo_user_, dir_.path() + "/sudo-home", dir_.path() + "/home",
       sudo_home_config_, note(sudo_home_config_)},
      {"/home/SUDO_USER without SUDO_HOME", "", "", sudo_user_, "", dir_.path() + "/home", sudo_user_path,
       note(sudo_user_path)},
      {"SUDO_HOME ignored without SUDO_USER", "", "", "", dir_.path() + "/sudo-home", dir_.path() + "/home",
       home_config_, ""},
      {"sudo candidates missing: on to HOME in silence", "", "", "nobody-here", missing, dir_.path() + "/home",
       home_config_, ""},
      {"HOME concatenated as it is", "", "", "", "", dir_.path() + "/home/", dir_.path() + "/home//.kube/config", ""},
  };
  for (const auto& c : cases) {
    // All five inputs are written for every row, or the previous row's would carry over. An empty
    // field sets the variable to "" instead of removing it, so the table also requires that empty
    // counts as not given.
    installer::KubeconfigPath = c.kubeconfig_path;
    env_.Set("KUBECONFIG", c.kubeconfig);
    env_.Set("SUDO_USER", c.sudo_user);
    env_.Set("SUDO_HOME", c.sudo_home);
    env_.Set("HOME", c.home);
    const Discovery found = discover();
    EXPECT_EQ(found.path, c.expected_path) << c.what;
    EXPECT_EQ(found.note, c.expected_note) << c.what;
  }
}

TEST_F(FindKubeconfig, LooksAgainAtEveryCallAndNotesEachSudoFind) {
  env_.Set("SUDO_USER", sudo_user_);
  env_.Set("HOME", dir_.path() + "/home");
  const std::string sudo_user_path = "/home/" + sudo_user_ + "/.kube/config";
  EXPECT_EQ(discover().note, note(sudo_user_path));
  // The same note again: it is neither remembered nor suppressed after the first call.
  EXPECT_EQ(discover().note, note(sudo_user_path));
  // With the sudo user's file gone, the next call must move on to HOME; a remembered result would
  // still give the deleted path.
  ASSERT_EQ(unlink(sudo_user_config_.c_str()), 0);
  const Discovery after = discover();
  EXPECT_EQ(after.path, home_config_);
  EXPECT_EQ(after.note, "");
}

// A kubeconfig the operator named is the one used or the run stops: falling
// back to another would deploy to a cluster nobody chose. Nothing else named
// keeps the discovery as it was.
TEST_F(FindKubeconfig, NamedFileThatIsMissingIsAnError) {
  const std::string missing = dir_.path() + "/missing";
  // A newline and quotes in the name check that the error shows them escaped, keeping the message
  // on one line.
  const std::string odd = dir_.path() + "/new\nline \"q\"";
  // This file exists, so its row can fail only because of the colon.
  const std::string with_colon = dir_.Write("a:b", "");
  // Takes the path already quoted, so that a row can spell out the escapes it expects.
  const auto named = [](const std::string& path, const char* source, const char* reason) {
    return "kubeconfig " + path + " named by " + source + ": " + reason;
  };
  // The rows without an error mark the limits of the check: a good explicit path makes a missing
  // KUBECONFIG irrelevant, and a list in KUBECONFIG passes even when its files are missing.
  const struct {
    std::string kubeconfig_path, kubeconfig;
    std::string expected;  // the error, or "" when there is none
  } cases[] = {
      {missing, "", named("\"" + missing + "\"", "--kubeconfig", "No such file or directory")},
      {missing, from_env_, named("\"" + missing + "\"", "--kubeconfig", "No such file or directory")},
      {explicit_ + "/below", "", named("\"" + explicit_ + "/below\"", "--kubeconfig", "Not a directory")},
      {odd, "", named("\"" + dir_.path() + "/new\\nline \\\"q\\\"\"", "--kubeconfig", "No such file or directory")},
      {with_colon, "",
       named("\"" + with_colon + "\"", "--kubeconfig",
             "a ':' in the path would make kubectl read it as a list of files")},
      {"", missing, named("\"" + missing + "\"", "KUBECONFIG", "No such file or directory")},
      {explicit_, missing, ""},
      {"", missing + ":" + missing, ""},
      {"", "", ""},
  };
  // Usable sudo and HOME kubeconfigs are in place for every row, so a discovery that wrongly went
  // on would find one instead of returning the error.
  env_.Set("SUDO_USER", sudo_user_);
  env_.Set("HOME", dir_.path() + "/home");
  for (const auto& c : cases) {
    installer::KubeconfigPath = c.kubeconfig_path;
    env_.Set("KUBECONFIG", c.kubeconfig);
    const support::Status checked = installer::CheckNamedKubeconfig();
    // A Status is true when it holds an error, the reverse of a Result, which is true when it
    // holds a value.
    EXPECT_EQ(checked ? checked->message() : "", c.expected) << c.kubeconfig_path << " " << c.kubeconfig;
    const Discovery found = discover();
    // The discovery must fail with the same message as the check. For rows without an error, the
    // path it finds is not compared here.
    if (!c.expected.empty()) {
      EXPECT_EQ(found.path, "error: " + c.expected);
      EXPECT_EQ(found.note, "") << "the discovery went on to the sudo user's";
    }
  }
}

// The fixed paths come after every other candidate, in their order. Each run
// sees an /etc and a /root of its own, so this holds on any machine, a
// control-plane node with its admin.conf included.
TEST_F(FindKubeconfig, FixedPathsComeLast) {
  const std::string missing = dir_.path() + "/missing";
  const std::string admin_conf = "/etc/kubernetes/admin.conf";
  const std::string root_config = "/root/.kube/config";
  const struct {
    const char* what;
    bool admin_conf, root_config;
    std::string home;
    std::string expected;
  } cases[] = {
      {"nothing found", false, false, missing, ""},
      {"admin.conf", true, false, missing, admin_conf},
      {"root's config", false, true, missing, root_config},
      {"admin.conf before root's config", true, true, "", admin_conf},
      {"HOME before both", true, true, dir_.path() + "/home", home_config_},
  };
  // The callback only gathers strings, a path and then a note for each row; they are compared
  // after it returns.
  const std::vector<std::string> found = testlib::InPrivateMounts({"/etc", "/root"}, [&] {
    std::vector<std::string> out;
    // Both sudo candidates are named but missing, so they are tried and passed over without a
    // note.
    env_.Set("SUDO_USER", "nobody-here");
    env_.Set("SUDO_HOME", missing);
    for (const auto& c : cases) {
      env_.Set("HOME", c.home);
      // Files stay from row to row, so each row creates or removes both: the admin.conf of the
      // second row must be gone for the third, which expects root's config.
      for (const auto& [path, wanted] : {std::pair{admin_conf, c.admin_conf}, std::pair{root_config, c.root_config}}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (wanted) {
          // Opening the stream creates an empty file, which is enough because the discovery tests
          // only for existence.
          std::ofstream{path};
        } else {
          std::filesystem::remove(path);
        }
      }
      const Discovery discovery = discover();
      out.push_back(discovery.path);
      out.push_back(discovery.note);
    }
    return out;
  });
  // Five rows give ten strings; the loop below indexes up to 2 * i + 1, so a shorter result must
  // stop the test here.
  ASSERT_EQ(found.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(found[2 * i], cases[i].expected) << cases[i].what;
    // The note belongs to sudo finds alone, so a fixed path, HOME or no find at all leaves
    // standard error empty.
    EXPECT_EQ(found[2 * i + 1], "") << cases[i].what;
  }
}

}  // namespace
