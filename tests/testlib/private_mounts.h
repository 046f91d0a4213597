#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testlib {

// Runs `body` in a forked child that has a mount namespace of its own, in
// which each directory of `covered` lies under an empty tmpfs that the body
// may fill, and returns what the body returned. The machine's own files stay
// as they are. Needs root, or unprivileged user namespaces; throws with the
// reason when the child cannot set this up. The body runs in the child, so it
// reports through its result, not through test assertions.
std::vector<std::string> InPrivateMounts(const std::vector<std::string>& covered,
                                         const std::function<std::vector<std::string>()>& body);

}  // namespace testlib
