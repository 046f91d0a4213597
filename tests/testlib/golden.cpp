#include "testlib/golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "testlib/files.h"

namespace testlib {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A last line without its line feed differs from one with it: show that.
      lines.push_back(text.substr(start) + "\\ (no line feed at the end)");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One line of an edit script: ' ' kept, '-' only in expected, '+' only in actual.
struct Edit {
  char op;
  std::size_t expected_line, actual_line;  // 1-based, of the line or of the one before it
  std::string text;
};

// The shortest edit script by a longest common subsequence table; the
// manifest's few hundred lines keep the table small.
std::vector<Edit> editScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<Edit> script;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      script.push_back({' ', i + 1, j + 1, a[i]});
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      script.push_back({'-', i + 1, j, a[i]});
      ++i;
    } else {
      script.push_back({'+', i, j + 1, b[j]});
      ++j;
    }
  }
  return script;
}

}  // namespace

std::string LineDiff(const std::string& expected, const std::string& actual, std::size_t context) {
  if (expected == actual) return "";
  const auto script = editScript(splitLines(expected), splitLines(actual));
  std::ostringstream out;
  std::size_t at = 0;
  while (at < script.size()) {
    while (at < script.size() && script[at].op == ' ') ++at;
    if (at == script.size()) break;
    // A hunk runs from `context` kept lines before a change to `context` after
    // its last change, joining changes that are closer than twice that.
    std::size_t begin = at >= context ? at - context : 0;
    std::size_t end = at;
    for (std::size_t kept = 0; end < script.size() && kept <= 2 * context; ++end) {
      kept = script[end].op == ' ' ? kept + 1 : 0;
    }
    while (end > at && script[end - 1].op == ' ') --end;
    end = std::min(script.size(), end + context);
    std::size_t first_expected =
        script[begin].op == '+' ? script[begin].expected_line + 1 : script[begin].expected_line;
    std::size_t first_actual = script[begin].op == '-' ? script[begin].actual_line + 1 : script[begin].actual_line;
    out << "@@ golden line " << first_expected << ", rendered line " << first_actual << " @@\n";
    for (std::size_t k = begin; k < end; ++k) out << script[k].op << script[k].text << "\n";
    at = end;
  }
  return out.str();
}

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
  const std::string expected = ReadFileOrEmpty(path);
  ASSERT_FALSE(expected.empty()) << "no golden file at " << path
                                 << "; write it with VELDRA_UPDATE_GOLDEN=1 and review it before committing";
  if (expected == actual) return;
  ADD_FAILURE() << "differs from the golden file " << path << " ('-' golden, '+' now):\n"
                << LineDiff(expected, actual)
                << "If the change is meant, rewrite the file with VELDRA_UPDATE_GOLDEN=1, review its diff and commit "
                   "it with the change.";
}

}  // namespace testlib
