/*
 * Fills a command's variables from its arguments. The two registering methods store the default at
 * once and keep a pointer to the caller's variable, so they must run before parse and the
 * variables must outlive it. parse then overwrites the variables of the flags it meets, from left
 * to right. A failure ends the parse through bad or usage, and variables set by earlier flags keep
 * their new values.
 */
#include "internal/agent/core/cmdflags.h"

#include "internal/base/text.h"

namespace halvarine::agent {

void cmdFlags::text(const char* name, std::string* dst, std::string def, const char* help) {
  *dst = def;
  defs_.push_back({name, help, std::move(def), dst, nullptr});
}

void cmdFlags::boolean(const char* name, bool* dst, const char* help) {
  *dst = false;
  defs_.push_back({name, help, "false", nullptr, dst});
}

bool cmdFlags::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or a word without a dash ends the flags with success; what follows is neither
    // read nor reported.
    if (a.size() < 2 || a[0] != '-') return true;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return true;
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const def* d = nullptr;
    for (const auto& x : defs_)
      if (x.name == name) d = &x;
    if (!d) {
      // Looked at after the definitions, so a command may define an "h" or "help" flag of its own.
      if (name == "h" || name == "help") return usage(), false;
      return bad("flag provided but not defined: -" + name);
    }
    if (d->b) {
      bool v = true;
      if (value) {
        if (*value == "1" || *value == "t" || *value == "T" || *value == "true" || *value == "TRUE" || *value == "True")
          v = true;
        else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" || *value == "FALSE" ||
                 *value == "False")
          v = false;
        else
          return bad("invalid boolean value " + base::goQuote(*value) + " for -" + name + ": parse error");
      }
      *d->b = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading dash: "-data -console" sets
      // data to "-console".
      value = args[++i];
    }
    *d->s = *value;
  }
  return true;
}

bool cmdFlags::bad(const std::string& msg) {
  std::fprintf(err_, "%s\n", msg.c_str());
  usage();
  return false;
}

void cmdFlags::usage() {
  std::fprintf(err_, "Usage of %s:\n", name_.c_str());
  for (const auto& d : defs_) {
    std::string dflt;
    if (d.s && !d.defValue.empty()) dflt = " (default " + base::goQuote(d.defValue) + ")";
    std::fprintf(err_, "  -%s%s\n    \t%s%s\n", d.name.c_str(), d.s ? " string" : "", d.help.c_str(), dflt.c_str());
  }
}

}  // namespace halvarine::agent
