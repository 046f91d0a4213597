// Which signals the interrupt guard takes over, and what it leaves alone.
#include "installer/process/interrupt_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "support/fault_cleanup.h"
#include "testlib/files.h"

namespace {

void (*disposition(int signal))(int) {
  struct sigaction current;
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Sets `signal`'s disposition for the test and puts the old one back.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
  }
  ~ScopedDisposition() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_;
};

TEST(InterruptGuard, LeavesASignalIgnoredAtStartIgnoredAndTakesTheOthers) {
  // As "nohup veldra-node-agent ..." starts it.
  const ScopedDisposition hangup(SIGHUP, SIG_IGN);
  const ScopedDisposition interrupt(SIGINT, SIG_DFL);
  const ScopedDisposition terminate(SIGTERM, SIG_DFL);
  {
    installer::InterruptGuard guard;
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    EXPECT_NE(disposition(SIGINT), SIG_DFL);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);

    // A hang-up arriving now is no interrupt.
    raise(SIGHUP);
    EXPECT_EQ(installer::PendingInterrupt(), 0);
  }
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
}

// Every catchable signal whose default action ends the process, SIGRTMIN to
// SIGRTMAX included; the guard takes them all and gives them back.
std::vector<int> terminatingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                              SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                              SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

TEST(InterruptGuard, TakesEveryTerminatingSignalAndUnblocksItForItsLifetime) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &blocked, &before);
  // Not always the default: a sanitizer's runtime has its own handlers for the
  // fault signals, and the guard must give those back too.
  std::map<int, void (*)(int)> found;
  for (int signal : terminatingSignals()) found[signal] = disposition(signal);
  {
    installer::InterruptGuard guard;
    for (int signal : terminatingSignals()) {
      EXPECT_NE(disposition(signal), SIG_DFL) << sigabbrev_np(signal);
      EXPECT_NE(disposition(signal), found[signal]) << sigabbrev_np(signal);
    }
    // What the guard does not take keeps its default.
    EXPECT_EQ(disposition(SIGCHLD), SIG_DFL);
    EXPECT_EQ(disposition(SIGWINCH), SIG_DFL);
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    EXPECT_FALSE(sigismember(&now, SIGUSR1));

    raise(SIGUSR1);
    EXPECT_EQ(installer::PendingInterrupt(), SIGUSR1);
    // The first signal is the one the run ends by.
    raise(SIGTERM);
    EXPECT_EQ(installer::PendingInterrupt(), SIGUSR1);
  }
  for (int signal : terminatingSignals()) EXPECT_EQ(disposition(signal), found[signal]) << sigabbrev_np(signal);
  // The guard keeps what it recorded for ReraisePendingInterrupt; a fresh one forgets it.
  EXPECT_EQ(installer::PendingInterrupt(), SIGUSR1);
  { installer::InterruptGuard forget; }
  sigset_t after;
  sigprocmask(SIG_SETMASK, &before, &after);
  EXPECT_TRUE(sigismember(&after, SIGTERM));
  EXPECT_TRUE(sigismember(&after, SIGUSR1));
}

// A signal that comes after the run's last look, while the guard is taken
// down, is not lost: the guard keeps it, and it is raised once the handlers
// are back.
TEST(InterruptGuard, ASignalAtTheVeryEndIsRaisedOnceTheHandlersAreBack) {
  const ScopedDisposition terminate(SIGTERM, SIG_DFL);
  EXPECT_EXIT(
      {
        {
          installer::InterruptGuard guard;
          if (installer::PendingInterrupt() != 0) std::exit(2);
          raise(SIGTERM);
        }
        installer::ReraisePendingInterrupt();
        std::exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// Being stopped and continued is counted, so that a time limit can leave the
// stop out; it is no interrupt.
TEST(InterruptGuard, CountsContinuesWithoutTakingThemForAnInterrupt) {
  installer::InterruptGuard guard;
  const unsigned before = installer::ContinueCount();
  raise(SIGCONT);
  EXPECT_EQ(installer::ContinueCount(), before + 1);
  EXPECT_EQ(installer::PendingInterrupt(), 0);
}

// A real fault, or abort(), cannot return to the run: the handler removes the
// directory itself and the process still ends by the signal.
class FaultUnderGuard : public testing::Test {
 protected:
  // Runs `fault` in a child with a guard and a directory holding a file named
  // for removal; the directory must be gone once the child has died by `signal`.
  void expectDirectoryGoneAfter(void (*fault)(), int signal) {
    const std::string dir = scratch_.path() + "/k8s-host-deploy-x";
    std::filesystem::create_directory(dir);
    scratch_.Write("k8s-host-deploy-x/k8s-host-agent.yaml", "token: secret\n");
    EXPECT_EXIT(
        {
          installer::InterruptGuard guard;
          support::SetFaultCleanupDirectory(dir);
          fault();
        },
        testing::KilledBySignal(signal), "");
    EXPECT_FALSE(std::filesystem::exists(dir));
  }

  testlib::TempDir scratch_;
};

TEST_F(FaultUnderGuard, SegmentationFault) {
  expectDirectoryGoneAfter(
      [] {
        // A store to a read-only page: a fault no sanitizer stops first.
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
      },
      SIGSEGV);
}

TEST_F(FaultUnderGuard, Abort) {
  expectDirectoryGoneAfter([] { std::abort(); }, SIGABRT);
}

}  // namespace
