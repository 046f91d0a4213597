#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "support/unique_fd.h"

namespace installer {

// A child of ours and everything descended from it, held still: each member
// is stopped (SIGSTOP) as it is found, so none can start another unseen, and
// held by a pidfd where the kernel offers one, so that a signal never reaches
// a process that later took a member's pid. Finding the members reads the
// parent of every process in /proc, so it is meant for the rare moment we end
// a child ourselves, never for a child that ended by itself.
class ProcessTree {
 public:
  // Stops `root` and all its descendants.
  explicit ProcessTree(pid_t root);

  // Stops and adds whatever the members started since, then sends `signal`
  // to every member, and SIGCONT so that a stopped one acts on it.
  void Signal(int signal);

  // Waits up to `grace` for the members to end, then sends SIGKILL to those
  // left (at once where the kernel offers no pidfd to wait on) and gives them
  // a moment to go.
  void KillAfter(std::chrono::milliseconds grace);

 private:
  struct Member {
    pid_t pid;
    support::UniqueFd handle;  // invalid where no pidfd could be had
  };

  // Adds and stops the descendants of the members not yet held, until none is left.
  void stopDescendants();
  void send(const Member& member, int signal) const;
  // Returns once every member has ended, or after `limit`; at once when one
  // has no pidfd.
  void waitForMembers(std::chrono::milliseconds limit) const;

  std::vector<Member> members_;
};

}  // namespace installer
