#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace cli {

// Where one value of a secret option stood among the parsed arguments.
struct SecretPlace {
  size_t arg = 0;     // index into the arguments given to Parse
  size_t offset = 0;  // of the value's first byte in that argument: after "=", or 0
};

// What a scan of the command line ended with.
struct ParseOutcome {
  enum class Kind {
    kParsed,      // every option was understood; the scan may have stopped early
    kHelpWanted,  // "-help" or "-h" was given
    kFailed,      // malformed command line; `failure` says why
  };
  Kind kind = Kind::kParsed;
  std::string failure;            // one line, without its line feed
  std::vector<std::string> rest;  // the arguments left unparsed
  // Every value a secret option took, the ones a later value replaced
  // included; empty unless parsed.
  std::vector<SecretPlace> secrets;
};

// A small set of named options with the scanning rules of Go's flag package:
// one or two dashes, "name=value", a text option taking the next argument
// whatever it looks like, switches that never take the next argument, "--"
// and the first non-option ending the scan, the last value winning.
class FlagSet {
 public:
  explicit FlagSet(std::string program_name);

  // Registers a text option whose value goes to `*target`.
  void AddText(std::string name, std::string help, std::string* target);
  // Registers a text option whose values are secrets (ParseOutcome::secrets).
  void AddSecretText(std::string name, std::string help, std::string* target);
  // Registers a switch whose value goes to `*target`.
  void AddSwitch(std::string name, std::string help, bool* target);

  // Scans `args` (the arguments after the program's name), filling targets.
  ParseOutcome Parse(std::span<const std::string> args);

  // The generated listing: "Usage of <program>:" and every option by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;  // set for a text option
    bool* on = nullptr;           // set for a switch
    bool secret = false;
  };

  const Flag* find(const std::string& name) const;

  std::string program_name_;
  std::vector<Flag> flags_;
};

}  // namespace cli
