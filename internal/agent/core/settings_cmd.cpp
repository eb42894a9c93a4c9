#include "internal/agent/core/settings_cmd.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/wiring.h"
#include "internal/base/text.h"
#include "internal/httpx/proxy.h"

namespace halvarine::agent {

namespace {

// A command's own flag set: "-name value", "-name=value", "--name" alike; a boolean takes no
// value after a blank. Parsing stops at the first word that is not a flag, or after "--".
class flagSet {
 public:
  enum class Kind { text, integer, boolean };
  flagSet(std::string name, std::FILE* err) : name_(std::move(name)), err_(err) {}

  void text(const char* name, std::string* dst, std::string def, const char* help) {
    *dst = def;
    defs_.push_back({name, Kind::text, help, std::move(def), dst, nullptr, nullptr});
  }
  void integer(const char* name, int64_t* dst, int64_t def, const char* help) {
    *dst = def;
    defs_.push_back({name, Kind::integer, help, std::to_string(def), nullptr, dst, nullptr});
  }
  void boolean(const char* name, bool* dst, const char* help) {
    *dst = false;
    defs_.push_back({name, Kind::boolean, help, "false", nullptr, nullptr, dst});
  }

  // False after a flag error, which has been written with the usage.
  bool parse(const std::vector<std::string>& args, size_t from) {
    for (size_t i = from; i < args.size(); i++) {
      const std::string& a = args[i];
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
        if (name == "h" || name == "help") return usage(), false;
        return bad("flag provided but not defined: -" + name);
      }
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
        value = args[++i];
      }
      if (d->kind == Kind::integer) {
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(value->c_str(), &end, 0);
        if (value->empty() || errno != 0 || *end != '\0')
          return bad(fmt::format("invalid value {} for flag -{}: parse error", base::goQuote(*value), name));
        *d->i = n;
        continue;
      }
      *d->s = *value;
    }
    return true;
  }

 private:
  struct def {
    std::string name;
    Kind kind;
    std::string help, defValue;
    std::string* s;
    int64_t* i;
    bool* b;
  };
  static std::optional<bool> parseBool(const std::string& v) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
      if (v == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
      if (v == f) return false;
    return std::nullopt;
  }
  bool bad(const std::string& msg) {
    std::fprintf(err_, "%s\n", msg.c_str());
    usage();
    return false;
  }
  void usage() {
    std::fprintf(err_, "Usage of %s:\n", name_.c_str());
    for (const auto& d : defs_) {
      const char* type = d.kind == Kind::text ? " string" : d.kind == Kind::integer ? " int" : "";
      std::string dflt;
      if (d.kind == Kind::text && !d.defValue.empty()) dflt = " (default " + base::goQuote(d.defValue) + ")";
      std::fprintf(err_, "  -%s%s\n    \t%s%s\n", d.name.c_str(), type, d.help.c_str(), dflt.c_str());
    }
  }
  std::string name_;
  std::FILE* err_;
  std::vector<def> defs_;
};

}  // namespace

int runConfig(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string data;
  flagSet fs("config", err);
  fs.text("data", &data, DefaultDataDir(), "data directory");
  if (!fs.parse(args, 0)) return 2;
  auto r = EnsureConfigFile(data);
  if (!r.err) {
    std::fprintf(err, "%s: %s\n", r.path.c_str(), r.err.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "%s\n", r.path.c_str());
  if (r.created) std::fprintf(err, "created with every setting as a commented example\n");
  return 0;
}

int runSetServer(const std::vector<std::string>& args, bool reenroll, const std::function<base::Status()>& restart,
                 std::FILE* out, std::FILE* err) {
  const char* cmd = reenroll ? "reenroll" : "set-server";
  std::string data, server, token, fingerprint, proxy, sourceIP;
  int64_t port = 0;
  bool noRestart = false, dev = false;
  flagSet fs(cmd, err);
  fs.text("data", &data, DefaultDataDir(), "data directory");
  fs.text("server", &server, "", "KYV server address (host or host:port)");
  fs.integer("port", &port, 0, "KYV port (default 443)");
  fs.text("token", &token, "", "enrolment token");
  fs.text("fingerprint", &fingerprint, "", "server certificate fingerprint (SPKI pin); empty = trust on first use");
  fs.text("proxy", &proxy, "", "proxy towards KYV: http://host:port, or none");
  fs.text("source-ip", &sourceIP, "", "local IP address the connection leaves from");
  fs.boolean("no-restart", &noRestart,
             "reenroll: write the settings only; the new enrolment starts at the next service start");
  fs.boolean("dev", &dev, "laboratory stack: accept unsigned profiles (the MSI's HALVARINE_DEV=1)");

  size_t firstFlag = 0;
  while (firstFlag < args.size() && !args[firstFlag].starts_with("-")) firstFlag++;
  if (!fs.parse(args, firstFlag)) return 2;
  if (server.empty() && firstFlag > 0) server = args[0];
  if (server.empty()) {
    std::fprintf(err,
                 "usage: halvarine-agent %s <host[:port]> [-port \u2026] [-token \u2026] [-fingerprint \u2026] "
                 "[-proxy \u2026] [-source-ip \u2026]\n",
                 cmd);
    return 2;
  }

  ConfigUpdates up;
  up["enroll"] = "";
  up["server"] = server;
  up["port"] = port > 0 ? std::to_string(port) : "";
  up["fingerprint"] = fingerprint;
  if (!token.empty() || reenroll) up["token"] = token;
  if (!proxy.empty()) up["proxy"] = proxy;
  if (!sourceIP.empty()) up["source_ip"] = sourceIP;
  if (dev) up["dev"] = "true";
  if (auto st = UpdateConfig(data, up); !st) {
    std::fprintf(err, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "written to %s\n", configPath(data).c_str());
  if (!reenroll) {
    std::fprintf(out,
                 "The agent reads the file again within a few seconds (identity kept if the same KYV answers at the "
                 "new address).\nCheck with: halvarine-agent status\n");
    return 0;
  }
  if (auto st = requestIdentityReset(data); !st) {
    std::fprintf(err, "the new enrolment could not be prepared: %s\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "new enrolment prepared: the old one and the data queued for the old KYV go at the next start of "
                    "the service\n");
  if (noRestart) return 0;
  if (auto st = restart(); !st) {
    std::fprintf(err, "service restart: %s \u2014 restart the agent service by hand\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "service restarted; check with: halvarine-agent status\n");
  return 0;
}

connBook& bookOf(Agent& a) {
  static std::mutex mu;
  static std::map<const Agent*, std::unique_ptr<connBook>> books;
  std::lock_guard g(mu);
  auto& b = books[&a];
  if (!b) b = std::make_unique<connBook>(a.DataDir, a.Log);
  return *b;
}

void wireSettings(Wiring& w) {
  w.applyPendingReset = [](Agent& a) -> base::Result<bool> {
    auto r = applyPendingReset(a.DataDir);
    if (!r.err) return std::unexpected(r.err.error());
    return r.done;
  };
  w.initConnBook = [](Agent& a, const std::string& problem) { bookOf(a).fill(loadConn(a.DataDir), problem); };
  w.setWant = [](Agent& a, const Config& c) { bookOf(a).setWant(c); };
  w.explainConnErr = [](Agent&, const base::Error& e) { return explainConnErr(e); };
  w.applyDialSettings = [](Agent& a, const Config& c) { bookOf(a).applyDialSettings(c); };
  w.proxyInUse = [] { return httpx::String(httpx::CurrentProxy()); };
  w.runConfig = [](const std::vector<std::string>& args) { return runConfig(args); };
  w.runSetServer = [](const std::vector<std::string>& args, bool reenroll, std::function<base::Status()> restart) {
    return runSetServer(args, reenroll, restart);
  };
}

}  // namespace halvarine::agent
