#pragma once

#include <string>
#include <string_view>

namespace installer {

// The environment variables that may hold the secrets instead of the command
// line, which every user of the machine can read and sudo logs: the token and
// the API key's secret. An option given on the command line wins.
inline constexpr std::string_view kTokenVariable = "VELDRA_TOKEN";
inline constexpr std::string_view kAPIKeySecretVariable = "VELDRA_API_KEY_SECRET";

// True when `entry` ("NAME=value") sets one of the secret variables: no child
// of ours gets those.
bool IsSecretVariableEntry(std::string_view entry);

// Stores the value of the secret variable `name` in `*target` when `*target`
// is empty, then overwrites the value where the environment holds it (the
// memory that /proc/PID/environ reads) and removes the variable, so that it
// stays in neither the process's environment nor its children's.
void TakeSecretVariable(std::string_view name, std::string* target);

}  // namespace installer
