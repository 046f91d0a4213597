// The removal a fault handler makes: the named directory with its files, and
// nothing once the name is cleared.
#include "support/fault_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testlib/files.h"

namespace {

TEST(FaultCleanup, RemovesTheNamedDirectoryWithAllItsFiles) {
  const testlib::TempDir scratch;
  const std::string dir = scratch.path() + "/named";
  std::filesystem::create_directory(dir);
  // More names than one read of the directory lists.
  for (int i = 0; i < 300; ++i) scratch.Write("named/file-with-a-longish-name-" + std::to_string(i), "x");
  scratch.Write("named/.hidden", "x");

  support::SetFaultCleanupDirectory(dir);
  support::RemoveFaultCleanupDirectory();

  EXPECT_FALSE(std::filesystem::exists(dir));
  support::ClearFaultCleanupDirectory(dir);
}

TEST(FaultCleanup, LeavesADirectoryWhoseNameWasClearedOrReplaced) {
  const testlib::TempDir scratch;
  const std::string first = scratch.path() + "/first";
  const std::string second = scratch.path() + "/second";
  std::filesystem::create_directory(first);
  std::filesystem::create_directory(second);

  support::SetFaultCleanupDirectory(first);
  support::SetFaultCleanupDirectory(second);
  // Clearing a name that is not the current one changes nothing.
  support::ClearFaultCleanupDirectory(first);
  support::RemoveFaultCleanupDirectory();
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));

  std::filesystem::create_directory(second);
  support::ClearFaultCleanupDirectory(second);
  support::RemoveFaultCleanupDirectory();
  EXPECT_TRUE(std::filesystem::exists(second));
}

}  // namespace
