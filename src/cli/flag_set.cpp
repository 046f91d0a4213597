/*
 * Keeps a table of named options, each with a pointer to the caller's variable, and scans an
 * argument list, storing values straight through those pointers. Registration sets exactly one of
 * the text and switch pointers, and both the scan and the listing tell the two kinds apart by
 * which one is set. Options have to be registered before Parse, and their targets must still exist
 * when it runs. Values are stored as the scan goes, so a parse that fails later leaves the earlier
 * ones in place.
 */
#include "cli/flag_set.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "support/go_quote.h"

namespace cli {
namespace {

std::optional<bool> parseBool(const std::string& value) {
  static constexpr const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : kTrue) {
    if (value == word) return true;
  }
  for (const char* word : kFalse) {
    if (value == word) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

void FlagSet::AddText(std::string name, std::string help, std::string* target) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, false});
}

void FlagSet::AddSecretText(std::string name, std::string help, std::string* target) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, true});
}

// The parser sets the switch through `target`, which the flag keeps; clang-tidy
// 14 does not see that store through the braced initializer.
// NOLINTNEXTLINE(readability-non-const-parameter)
void FlagSet::AddSwitch(std::string name, std::string help, bool* target) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target, false});
}

// The result points into `flags_`, so registering another option may invalidate it. With a name
// registered twice, the first entry wins.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  using Kind = ParseOutcome::Kind;
  const auto failed = [](std::string why) { return ParseOutcome{Kind::kFailed, std::move(why), {}, {}}; };

  std::vector<SecretPlace> secrets;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" is shorter than two characters, so it counts as a non-option and stays in `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the scan
    ++next;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed and ends the scan
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed("bad flag syntax: " + arg);

    std::optional<std::string> attached;
    // `next` has already moved past this argument, hence the minus one.
    SecretPlace place{next - 1, 0};
    // For "--token=abc" the name part is "token=abc" and `eq` is 5, so the offset is 2 + 5 + 1 =
    // 8, where "abc" begins. Later "=" signs stay in the value.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      attached = name.substr(eq + 1);
      place.offset = dashes + eq + 1;
      name.resize(eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a registered "help" or "h" option takes
      // precedence.
      if (name == "help" || name == "h") return {Kind::kHelpWanted, {}, {}, {}};
      return failed("flag provided but not defined: -" + name);
    }

    if (flag->on != nullptr) {
      if (!attached) {
        *flag->on = true;
        continue;
      }
      const std::optional<bool> value = parseBool(*attached);
      if (!value)
        return failed("invalid boolean value " + support::GoQuote(*attached) + " for -" + name + ": parse error");
      *flag->on = *value;
      continue;
    }

    if (!attached) {
      if (next == args.size()) return failed("flag needs an argument: -" + name);
      // The value is the whole next argument, so its place replaces the one computed for the
      // option itself.
      place = {next, 0};
      attached = args[next++];
    }
    *flag->text = *attached;
    if (flag->secret) secrets.push_back(place);
  }
  return {Kind::kParsed, {}, {args.begin() + static_cast<std::ptrdiff_t>(next), args.end()}, std::move(secrets)};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  // Sorting pointers leaves `flags_` in registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_name_ + ":\n";
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (flag->text != nullptr) out += " string";
    out += "\n    \t" + flag->help + "\n";
  }
  return out;
}

}  // namespace cli
