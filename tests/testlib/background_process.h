#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testlib {

// A server a test runs beside itself: started with stdin from /dev/null and
// both output streams appended to `log_path`, stopped (SIGTERM, then SIGKILL
// after five seconds) and reaped when dropped, and killed by the kernel should
// the test process die first.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False once the process has ended.
  bool running();

 private:
  pid_t pid_ = -1;
};

// Waits up to ten seconds for `path` to exist and be non-empty; returns its content, or "".
std::string WaitForFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace testlib
