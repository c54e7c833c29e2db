// Command-line options: "-name value", "-name=value", "--name value"; a boolean
// option alone means true. Parsing stops at the first argument that is not an
// option ("--" is consumed, "-" is kept). -h and -help print the usage.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vinu {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers an option writing to *target, which takes the default at once.
  void String(std::string name, std::string* target, std::string defaultValue, std::string help);
  void Bool(std::string name, bool* target, bool defaultValue, std::string help);
  void Int(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);
  void Uint(std::string name, std::uint64_t* target, std::uint64_t defaultValue, std::string help);

  struct Outcome {
    // -1: go on with rest; 0: help was printed; 2: an error and the usage were printed.
    int exitStatus = -1;
    std::vector<std::string> rest;
    bool done() const { return exitStatus >= 0; }
  };
  // args excludes the program name. Errors and usage go to err.
  Outcome Parse(std::span<const std::string> args, std::ostream& err);
  Outcome Parse(int argc, char** argv, std::ostream& err);

  // "Usage of <program>:" followed by every option in name order with its type,
  // help text and non-zero default.
  std::string Usage() const;
  bool WasSet(std::string_view name) const;

 private:
  enum class Kind { String, Bool, Int, Uint };
  struct Option {
    Kind kind;
    void* target;
    std::string defaultText;
    std::string help;
    bool set = false;
  };
  bool assign(Option& o, std::string_view value);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

}  // namespace vinu
