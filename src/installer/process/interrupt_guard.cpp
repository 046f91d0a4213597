#include "installer/process/interrupt_guard.h"

#include <signal.h>

#include <iterator>
#include <vector>

#include "installer/process/signal_wakeup.h"
#include "support/fault_cleanup.h"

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

// A signal whose handler the guard replaced, and the handler it found.
struct ReplacedHandler {
  int signal;
  struct sigaction previous;
};

volatile sig_atomic_t g_pending = 0;
volatile sig_atomic_t g_continued = 0;
// Filled by the guard before any handler is installed, emptied after all are
// restored; the handlers do not read it.
std::vector<ReplacedHandler> g_replaced;
bool g_sigpipe_ignored = false;
sigset_t g_previous_mask;

void onStopSignal(int signal) {
  if (g_pending == 0) g_pending = signal;
  WakeSignalWaiters();
}

void onContinue(int /*signal*/) { g_continued = g_continued + 1; }

void onFault(int signal, siginfo_t* info, void* /*context*/) {
  // A code of zero or below means another process (or our own kill) sent it.
  if (signal != SIGABRT && info->si_code <= 0) {
    onStopSignal(signal);
    return;
  }
  support::RemoveFaultCleanupDirectory();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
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

// Installs `handler` for `signal` unless it is ignored now: a signal the
// operator's shell set to be ignored (nohup, or "trap '' INT") stays ignored,
// as make and the shells leave it.
void replaceHandler(int signal, const struct sigaction& handler, sigset_t& unblock) {
  ReplacedHandler replaced{signal, {}};
  if (sigaction(signal, nullptr, &replaced.previous) != 0 || replaced.previous.sa_handler == SIG_IGN) return;
  g_replaced.push_back(replaced);
  sigaction(signal, &handler, nullptr);
  sigaddset(&unblock, signal);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  g_pending = 0;
  OpenSignalWakeup();
  DrainSignalWakeup();
  struct sigaction stop = {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  struct sigaction fault = {};
  fault.sa_sigaction = onFault;
  fault.sa_flags = SA_SIGINFO;
  sigemptyset(&fault.sa_mask);
  // Restarting what it interrupts: being continued is no reason to give up a read.
  struct sigaction resume = {};
  resume.sa_handler = onContinue;
  resume.sa_flags = SA_RESTART;
  sigemptyset(&resume.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int signal : stopSignals()) replaceHandler(signal, stop, unblock);
  for (int signal : kFaultSignals) replaceHandler(signal, fault, unblock);
  replaceHandler(SIGCONT, resume, unblock);
  struct sigaction pipe_now;
  g_sigpipe_ignored = sigaction(SIGPIPE, nullptr, &pipe_now) == 0 && pipe_now.sa_handler == SIG_IGN;
  // A parent may start us with signals blocked; one we take must reach us, or
  // Ctrl-C would wait for the end of the run and the directory with it.
  sigprocmask(SIG_UNBLOCK, &unblock, &g_previous_mask);
}

InterruptGuard::~InterruptGuard() {
  // The recorded signal stays: one that arrives until the last handler is
  // restored is recorded, and ReraisePendingInterrupt raises it after.
  for (const ReplacedHandler& replaced : g_replaced) sigaction(replaced.signal, &replaced.previous, nullptr);
  g_replaced.clear();
  sigprocmask(SIG_SETMASK, &g_previous_mask, nullptr);
  CloseSignalWakeup();
}

int PendingInterrupt() { return g_pending; }

void RecordInterrupt(int signal) { onStopSignal(signal); }

unsigned ContinueCount() { return static_cast<unsigned>(g_continued); }

void ReraisePendingInterrupt() {
  const int signal = g_pending;
  if (signal == 0) return;
  // The parent asked for write errors rather than SIGPIPE; the front end
  // reports the broken output as such.
  if (signal == SIGPIPE && g_sigpipe_ignored) return;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

support::Error InterruptedError() { return support::Error("interrupted by signal"); }

}  // namespace installer
