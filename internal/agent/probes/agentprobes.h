// The agent's service probes: the "probe" and "local_probe" item runners over the narrow host the file sensors take
// too (the log, the clock, the observation path; the revision books come with the builder), and
// the catalog's checks for admission.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/probes/probeservices.h"

namespace halvarine::agent {

class agentProbes final : public probeServices, public probeAdmission {
 public:
  explicit agentProbes(std::unique_ptr<fileHost> host) : host_(std::move(host)) {}

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"probe", "local_probe"}; }
  void runProbe(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runLocalProbe(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  const probeAdmission* admission() const override { return this; }

  std::pair<std::string, std::string> probeReason(planSource& source, std::string_view platform,
                                                  const grant::Grant* g) const override;
  bool runsInstance(std::string_view probeID) const override;

 private:
  std::unique_ptr<fileHost> host_;
};

}  // namespace halvarine::agent
