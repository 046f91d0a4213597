#include "testlib/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testlib/files.h"

namespace testlib {

void ExpectMatchesGolden(const std::string& actual, const std::string& path) {
  const char* update = std::getenv("VELDRA_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    std::cout << "[ golden   ] wrote " << path << "\n";
    return;
  }
  const std::string golden = ReadFileOrEmpty(path);
  ASSERT_FALSE(golden.empty()) << "no golden file at " << path
                               << "; write it with VELDRA_UPDATE_GOLDEN=1 and review it before committing";
  // GoogleTest follows both texts with a unified diff of their lines ("-" the
  // golden file, "+" the rendering), where the reader's eye lands.
  EXPECT_EQ(golden, actual) << "The rendering differs from the golden file " << path
                            << ". If the change is meant, rewrite the file with VELDRA_UPDATE_GOLDEN=1, review its "
                               "diff and commit it with the change.";
}

}  // namespace testlib
