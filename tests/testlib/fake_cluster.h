#pragma once

#include <string>
#include <vector>

#include "testlib/files.h"

namespace testlib {

// A scenario for the fake kubectl in tests/fixtures/fake-cluster-kubectl: the
// answers it gives and the record of what it was asked.
class FakeCluster {
 public:
  // What the fake prints for the two listings of the status report.
  static const std::string kDaemonSetListing;
  static const std::string kPodsListing;
  // The delivery check's first query, after every report, as the fake records
  // it; with no collector-starts answer there are no pods and it asks no more.
  static const std::string kCollectorStartsQuery;

  // The directory to put first on PATH.
  static std::string BinDir();
  // A PATH with the fake first and the system tools it needs after it.
  static std::string SearchPath();

  // The scenario directory, for FAKE_CLUSTER_DIR.
  const std::string& dir() const { return dir_.path(); }
  // Sets the scenario file `name` (see the fake's header for the names).
  void Set(const std::string& name, const std::string& content) const { dir_.Write(name, content); }
  // The content of a file the fake wrote, or "" when it wrote none.
  std::string Read(const std::string& name) const { return ReadFileOrEmpty(dir_.path() + "/" + name); }
  // One line per file line, without the line breaks.
  std::vector<std::string> Lines(const std::string& name) const;

 private:
  TempDir dir_;
};

// The installer's status report as it should print, with the two listings'
// output in their places.
std::string ExpectedStatusReport(const std::string& daemonset_listing, const std::string& pods_listing);

}  // namespace testlib
