// The flags of the status and diagnose commands, read as the command line's flag facility
// reads them: "-name value", "-name=value", "--name"; a boolean takes no value after a blank.
// A parse error or -h prints the message and the usage on err and fails the parse.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace halvarine::agent {

class cmdFlags {
 public:
  cmdFlags(std::string name, std::FILE* err) : name_(std::move(name)), err_(err) {}
  void text(const char* name, std::string* dst, std::string def, const char* help);
  void boolean(const char* name, bool* dst, const char* help);
  bool parse(const std::vector<std::string>& args);

 private:
  struct def {
    std::string name, help, defValue;
    std::string* s = nullptr;
    bool* b = nullptr;
  };
  bool bad(const std::string& msg);
  void usage();
  std::string name_;
  std::FILE* err_;
  std::vector<def> defs_;
};

}  // namespace halvarine::agent
