#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace installer {

// Makes this process the reaper of its orphaned descendants, so that what a
// child started comes back to us when the child ends instead of going on
// under init. Harmless to repeat.
void AdoptOrphans();

// The processes whose parent is this one (zombies included), from /proc.
std::vector<pid_t> ChildrenOfOurs();

// Ends and reaps every child of ours not in `keep`, including those that come
// to us while it works as their own parents end: SIGTERM first, SIGKILL once
// `grace` has passed. Gives up on any it may not signal a second after that.
void EndLeftoverProcesses(const std::vector<pid_t>& keep, std::chrono::milliseconds grace);

}  // namespace installer
