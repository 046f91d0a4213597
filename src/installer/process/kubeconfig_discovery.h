#pragma once

#include <string>

namespace installer {

// The first kubeconfig candidate that exists, or "" when none does: the
// explicit path, KUBECONFIG, the sudo user's, HOME's, then the fixed paths.
std::string findKubeconfig();

}  // namespace installer
