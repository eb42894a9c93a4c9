/*
 * Registers flags that point at the caller's variables, then walks the words and writes each value
 * straight to its variable. Registering stores the default at once, so a flag that is not given
 * keeps it; it has to come before parse(), and the variables must still exist then, because the
 * flag set holds just their addresses. A flag error ends the walk through bad(), which prints the
 * message and the usage; values read before it stay written.
 */
#include "internal/agent/core/flagset.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace halvarine::agent {

namespace {
std::optional<bool> parseBool(const std::string& v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}
}  // namespace

void flagSet::text(const char* name, std::string* dst, std::string def, const char* help) {
  *dst = def;
  defs_.push_back({name, Kind::text, help, std::move(def), dst, nullptr, nullptr});
}

void flagSet::integer(const char* name, int64_t* dst, int64_t def, const char* help) {
  *dst = def;
  defs_.push_back({name, Kind::integer, help, std::to_string(def), nullptr, dst, nullptr});
}

void flagSet::boolean(const char* name, bool* dst, const char* help) {
  *dst = false;
  defs_.push_back({name, Kind::boolean, help, "false", nullptr, nullptr, dst});
}

flagSet::parseOutcome flagSet::parse(const std::vector<std::string>& args, size_t from) {
  rest_.clear();
  size_t i = from;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or an empty string is an ordinary word and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      // Steps over the "--" so that rest() starts with the word after it.
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const def* d = nullptr;
    // The search runs to the end, so of two flags with one name the later one is used.
    for (const auto& x : defs_)
      if (x.name == name) d = &x;
    if (!d) {
      // Reached when no flag has that name, so a command can define its own -h.
      if (name == "h" || name == "help") {
        usage();
        return parseOutcome::help;
      }
      return bad("flag provided but not defined: -" + name);
    }
    // A boolean does not take the next word: "-v false" sets v to true and leaves "false" as the
    // first word of rest().
    if (d->kind == Kind::boolean) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return bad(fmt::format("invalid boolean value {} for -{}: parse error", base::goQuote(*value), name));
        v = *b;
      }
      *d->b = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (d->kind == Kind::integer) {
      errno = 0;
      char* end = nullptr;
      // Base 0 goes by the prefix: "0x10" is 16 and "010" is 8. An empty value needs its own test
      // below, since it too leaves end at the terminator.
      long long n = std::strtoll(value->c_str(), &end, 0);
      if (value->empty() || errno != 0 || *end != '\0') {
        return bad(fmt::format("invalid value {} for flag -{}: parse error", base::goQuote(*value), name));
      }
      *d->i = n;
      continue;
    }
    *d->s = *value;
  }
  rest_.assign(args.begin() + long(std::min(i, args.size())), args.end());
  return parseOutcome::parsed;
}

void flagSet::usage() {
  std::fprintf(err_, "Usage of %s:\n", name_.c_str());
  for (const auto& d : defs_) {
    const char* type = d.kind == Kind::text ? " string" : d.kind == Kind::integer ? " int" : "";
    // As Go's flag package: a text flag's non-empty default is shown.
    std::string dflt;
    if (d.kind == Kind::text && !d.defValue.empty()) dflt = " (default " + base::goQuote(d.defValue) + ")";
    std::fprintf(err_, "  -%s%s\n    \t%s%s\n", d.name.c_str(), type, d.help.c_str(), dflt.c_str());
  }
}

flagSet::parseOutcome flagSet::bad(const std::string& msg) {
  std::fprintf(err_, "%s\n", msg.c_str());
  usage();
  return parseOutcome::failed;
}

}  // namespace halvarine::agent
