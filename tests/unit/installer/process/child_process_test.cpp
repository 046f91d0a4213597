// How an ended child's status reads as an error.
#include "installer/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
