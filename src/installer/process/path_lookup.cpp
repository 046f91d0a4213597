#include "installer/process/path_lookup.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "support/go_quote.h"

namespace installer {
namespace {

// Splits a search path on ":"; an empty value holds no entries at all, while an
// empty entry inside it stands for the current directory.
std::vector<std::string> searchEntries(const std::string& search_path) {
  std::vector<std::string> entries;
  if (search_path.empty()) return entries;
  size_t start = 0;
  while (true) {
    const size_t colon = search_path.find(':', start);
    std::string entry = search_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    entries.push_back(entry.empty() ? "." : std::move(entry));
    if (colon == std::string::npos) return entries;
    start = colon + 1;
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

support::Error execError(const std::string& name, std::string_view reason) {
  return support::Error("exec: " + support::GoQuote(name) + ": " + std::string(reason));
}

}  // namespace

support::Result<std::string> LookPath(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& directory : searchEntries(search_path)) {
    std::string candidate = directory;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (!isExecutableFile(candidate)) continue;
    if (directory.front() != '/') {
      return execError(name, "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return execError(name, "executable file not found in $PATH");
}

}  // namespace installer
