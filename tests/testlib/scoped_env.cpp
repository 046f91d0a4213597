/*
 * Records a variable's value before its first change, and writes the recorded values back into the
 * process environment on destruction.
 */
#include "testlib/scoped_env.h"

#include <cstdlib>

namespace testlib {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Later changes must not save again: a second Set would record the first one's value as the old
  // one.
  if (saved_.contains(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

}  // namespace testlib
