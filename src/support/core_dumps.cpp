#include "support/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace support {

void ForbidCoreDumps() {
  // Not dumpable: no core at all, whatever the core size limit, unless the
  // machine's fs.suid_dumpable asks for root-only cores of such processes,
  // which the limit below still forbids where cores go to files.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) == 0) {
    // The soft limit only: lowering the hard one could not be undone by a
    // child that the operator means to debug, and is not needed for ours.
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
  }
}

}  // namespace support
