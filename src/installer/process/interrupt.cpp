#include "installer/process/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <vector>

#include "installer/process/fault_cleanup.h"
#include "support/standard_streams.h"

namespace installer {
namespace {

// Every catchable signal whose default action ends the process. The run stops
// on these as on Ctrl-C: the waits return, kubectl is stopped, the temporary
// directory goes, and the process then ends by the signal itself.
constexpr int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,   SIGPIPE, SIGUSR1,   SIGUSR2, SIGALRM,
                                SIGXFSZ, SIGXCPU, SIGIO,  SIGVTALRM, SIGPROF, SIGSTKFLT, SIGPWR};

// Signals that the kernel also raises for a fault of this very process, where
// returning to the faulting code would fault again, and SIGABRT, which abort()
// raises again when its handler returns. Sent by another process they stop the
// run as the others do; raised by a fault or by abort() they remove the
// directory from the handler itself, with system calls alone, and end at once.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

struct Taken {
  int signal;
  struct sigaction previous;
};

volatile sig_atomic_t g_pending = 0;
int g_pipe[2] = {-1, -1};
// Filled by the guard before any handler is installed, emptied after all are
// restored; the handlers do not read it.
std::vector<Taken> g_taken;
bool g_guarded = false;
bool g_sigpipe_ignored = false;
sigset_t g_previous_mask;

void record(int signal) {
  if (g_pending == 0) g_pending = signal;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(g_pipe[1], &byte, 1);
  errno = saved;
}

// The output the run has yet to print can reach no one: it ends as by SIGPIPE.
void recordBrokenOutput() {
  support::NoteStdoutFailure(EPIPE);
  record(SIGPIPE);
}

void onFault(int signal, siginfo_t* info, void* /*context*/) {
  // A code of zero or below means another process (or our own kill) sent it.
  if (signal != SIGABRT && info->si_code <= 0) {
    record(signal);
    return;
  }
  RemoveFaultCleanupDirectory();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked while this handler runs: the default action takes it on return,
  // before a faulting instruction runs again.
  raise(signal);
}

// The signals from SIGRTMIN to SIGRTMAX end the process by default too; their
// numbers are known only at run time.
std::vector<int> stopSignals() {
  std::vector<int> signals(std::begin(kStopSignals), std::end(kStopSignals));
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

// Takes `signal` unless it is ignored now: a signal the operator's shell set to
// be ignored (nohup, or "trap '' INT") stays ignored, as make and the shells
// leave it.
void take(int signal, const struct sigaction& action, sigset_t& unblock) {
  Taken taken{signal, {}};
  if (sigaction(signal, nullptr, &taken.previous) != 0 || taken.previous.sa_handler == SIG_IGN) return;
  g_taken.push_back(taken);
  sigaction(signal, &action, nullptr);
  sigaddset(&unblock, signal);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_pending = 0;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction stop = {};
  stop.sa_handler = record;
  sigemptyset(&stop.sa_mask);
  struct sigaction fault = {};
  fault.sa_sigaction = onFault;
  fault.sa_flags = SA_SIGINFO;
  sigemptyset(&fault.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal : stopSignals()) take(signal, stop, unblock);
  for (int signal : kFaultSignals) take(signal, fault, unblock);
  struct sigaction pipe_now;
  g_sigpipe_ignored = sigaction(SIGPIPE, nullptr, &pipe_now) == 0 && pipe_now.sa_handler == SIG_IGN;
  // A parent may start us with signals blocked; one we take must reach us, or
  // Ctrl-C would wait for the end of the run and the directory with it.
  sigprocmask(SIG_UNBLOCK, &unblock, &g_previous_mask);
  g_guarded = true;
}

InterruptGuard::~InterruptGuard() {
  g_guarded = false;
  g_pending = 0;
  for (const Taken& taken : g_taken) sigaction(taken.signal, &taken.previous, nullptr);
  g_taken.clear();
  sigprocmask(SIG_SETMASK, &g_previous_mask, nullptr);
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int PendingInterrupt() {
  // A reader of standard output that has gone is a SIGPIPE that the next write
  // would bring (and that an ignored SIGPIPE never brings): a kubectl whose
  // output went there may have died of it already.
  if (g_pending == 0 && g_guarded && support::StandardOutputReaderGone()) recordBrokenOutput();
  return g_pending;
}

int InterruptFd() { return g_pipe[0]; }

void ReraisePendingInterrupt() {
  const int signal = g_pending;
  if (signal == 0) return;
  // The parent asked for write errors rather than SIGPIPE; the front end
  // reports the broken output as such.
  if (signal == SIGPIPE && g_sigpipe_ignored) return;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

support::Error InterruptedError() { return support::Error("interrupted by signal"); }

void FlushStandardOutput() {
  if (g_pending != 0) {
    support::FlushStdout();
  } else if (support::FlushStdout() == EPIPE || support::StandardOutputReaderGone()) {
    recordBrokenOutput();
  }
}

bool PauseUnlessInterrupted(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (PendingInterrupt() == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    struct pollfd watch = {InterruptFd(), POLLIN, 0};
    poll(&watch, InterruptFd() >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return false;
}

}  // namespace installer
