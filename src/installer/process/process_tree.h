#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace installer {

// A child of ours and everything descended from it, held still: each member
// is stopped (SIGSTOP) as it is found, so none can start another unseen.
// Each member is known by its pid and its start time, which together name
// one process for the machine's whole uptime: a member that died, and a
// process that took its pid since, is no member, is never signalled and is
// no parent whose children join the tree. Holds no descriptor between calls
// (one or two while it reads /proc or signals), so that a tree of thousands
// ends at any descriptor limit at which a child could be started at all.
// Finding the members reads the parent of every process in /proc, so it is
// meant for the rare moment we end a child ourselves, never for a child that
// ended by itself.
class ProcessTree {
 public:
  // Stops `root` and all its descendants.
  explicit ProcessTree(pid_t root);

  // Stops and adds whatever the members started since, then sends `signal`
  // to every member, and SIGCONT so that a stopped one acts on it.
  void Signal(int signal);

  // Waits up to `grace` for the members to end, then sends SIGKILL to those
  // left and gives them a moment to go.
  void KillAfter(std::chrono::milliseconds grace);

 private:
  struct Member {
    pid_t pid;
    unsigned long long started;  // in clock ticks after boot, as /proc/PID/stat says
  };

  // Adds and stops the descendants of the members still alive, until none is left.
  void stopDescendants();
  // Sends `signal` to `member` if it is still that process.
  static void send(const Member& member, int signal);
  // Returns once every member has ended, or after `limit`.
  void waitForMembers(std::chrono::milliseconds limit) const;

  std::vector<Member> members_;
};

}  // namespace installer
