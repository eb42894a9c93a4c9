#include "internal/agent/core/wiring.h"

#include "internal/agent/core/settings_cmd.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

const base::Error& errNoServer() {
  static const base::Error e("no KYV server is set");
  return e;
}

base::Duration Rejection::Wait() const {
  if (retryAfterS > 0) return std::chrono::seconds(retryAfterS);
  return state == "rejected" ? base::Duration(24h) : base::Duration(1h);
}

std::vector<std::string> Wiring::absent() const {
  std::vector<std::string> out;
  auto note = [&](bool has, const char* name) {
    if (!has) out.emplace_back(name);
  };
  note(bool(loadConfigOrLast), "settings");
  note(bool(initConnBook), "connection book");
  note(bool(ensureEnrolled), "enrolment");
  note(bool(openIdentity), "server link");
  note(bool(serveStatus), "status pipe");
  note(bool(watchConfig), "settings watch");
  note(bool(NewBuffer), "spool");
  note(bool(refreshPlan), "plans");
  note(bool(buildOsquery), "osquery");
  note(bool(startEvents), "event collectors");
  return out;
}

namespace {
Wiring built() {
  Wiring w;
  wireSettings(w);  // agent.conf, installer answers, connection book, settings commands
  return w;
}
}  // namespace

Wiring& defaultWiring() {
  static Wiring w = built();
  return w;
}

}  // namespace halvarine::agent
