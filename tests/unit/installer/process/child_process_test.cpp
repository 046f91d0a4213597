// How an ended child's status reads as an error, and what a start that
// failed tells its caller.
#include "installer/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "testlib/files.h"

namespace {

TEST(ExitError, ReadsAsTheStatusOrTheSignal) {
  const struct {
    installer::ExitStatus status;
    const char* expected;  // nullptr: no error
  } cases[] = {
      {{0, 0, false}, nullptr},
      {{1, 0, false}, "exit status 1"},
      {{255, 0, false}, "exit status 255"},
      {{0, SIGKILL, false}, "signal: Killed"},
      {{0, SIGTERM, false}, "signal: Terminated"},
      {{0, SIGSEGV, true}, "signal: Segmentation fault (core dumped)"},
  };
  for (const auto& c : cases) {
    const support::Status error = installer::ExitError(c.status);
    if (c.expected == nullptr) {
      EXPECT_FALSE(error) << error->message();
    } else {
      ASSERT_TRUE(error) << c.expected;
      EXPECT_EQ(error->message(), c.expected);
    }
  }
}

// The reason a start failed travels in the error itself, whatever errno says
// by the time the caller looks: the runner tells our own shortage (EMFILE,
// EAGAIN, ...) from a program that cannot run by it.
TEST(ChildProcessSpawn, CarriesTheErrorNumberInTheError) {
  testlib::TempDir dir;
  const std::string not_executable = dir.Write("plain", "#!/bin/sh\n", 0644);
  const struct {
    std::string path;
    int error_number;
  } cases[] = {{dir.path() + "/missing", ENOENT}, {not_executable, EACCES}};
  for (const auto& c : cases) {
    installer::SpawnRequest request;
    request.path = c.path;
    request.argv = {c.path};
    const support::Result<installer::ChildProcess> started = installer::ChildProcess::Spawn(request);
    errno = EMFILE;
    ASSERT_FALSE(started.ok()) << c.path;
    EXPECT_EQ(started.error().error_number(), c.error_number) << started.error().message();
    EXPECT_EQ(started.error().message(), c.path + ": " + std::strerror(c.error_number));
    EXPECT_FALSE(installer::RunningShort(started.error().error_number()));
  }
}

}  // namespace
