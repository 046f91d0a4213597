#include "installer/secret_variables.h"

#include <stdlib.h>
#include <unistd.h>  // also declares environ: C++ builds define _GNU_SOURCE

#include <cstring>

namespace installer {

bool IsSecretVariableEntry(std::string_view entry) {
  for (const std::string_view name : {kTokenVariable, kAPIKeySecretVariable}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

void TakeSecretVariable(std::string_view name, std::string* target) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') continue;
    char* const value = *entry + name.size() + 1;
    if (target->empty()) target->assign(value);
    // Every occurrence: an environment may hold a name twice, and a child
    // started by execve would get whichever its reader takes.
    std::memset(value, 'x', std::strlen(value));
  }
  const std::string variable(name);
  while (getenv(variable.c_str()) != nullptr) {
    if (unsetenv(variable.c_str()) != 0) break;
  }
}

}  // namespace installer
