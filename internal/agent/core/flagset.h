// A command line's flags in the manner of Go's flag package: "-name value", "-name=value" and
// "--name" alike, a boolean standing alone; reading stops at the first word that is not a flag
// or after "--". The main command and every subcommand read their flags with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace halvarine::agent {

class flagSet {
 public:
  enum class Kind { text, integer, boolean };
  enum class parseOutcome { parsed, help, failed };

  // usageName: as in "Usage of <usageName>:"; err: where errors and the usage go.
  flagSet(std::string usageName, std::FILE* err) : name_(std::move(usageName)), err_(err) {}

  void text(const char* name, std::string* dst, std::string def, const char* help);
  void integer(const char* name, int64_t* dst, int64_t def, const char* help);
  void boolean(const char* name, bool* dst, const char* help);

  // help after -h or -help (the usage was written); failed after a flag error (the error and
  // the usage were written).
  parseOutcome parse(const std::vector<std::string>& args, size_t from = 0);
  // The words after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  void usage();

 private:
  struct def {
    std::string name;
    Kind kind;
    std::string help, defValue;
    std::string* s;
    int64_t* i;
    bool* b;
  };
  parseOutcome bad(const std::string& msg);

  std::string name_;
  std::FILE* err_;
  std::vector<def> defs_;
  std::vector<std::string> rest_;
};

}  // namespace halvarine::agent
