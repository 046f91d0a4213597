#pragma once

#include <string>

#include "support/error.h"

namespace installer {

// Fails when the operator named a kubeconfig that is not there (the explicit
// path, or KUBECONFIG holding one file); checked before anything is asked of
// the cluster. Prints nothing.
support::Status CheckNamedKubeconfig();

// The KUBECONFIG a kubectl child gets: the explicit path; else KUBECONFIG as
// it stands; else the first that exists of the sudo user's, HOME's and the
// fixed paths; "" when none does. Fails as CheckNamedKubeconfig does.
support::Result<std::string> findKubeconfig();

}  // namespace installer
