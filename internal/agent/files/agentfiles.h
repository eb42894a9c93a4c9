// The agent's file and registry sensors: the "file_meta" runner (metadata and folder listings)
// with the content digest and file-watch key they share, the "file_grep" runner, the registry
// readers of agent/registry ("registry", "registry_acl"), and "effective_access" over files and
// keys with the authorization engine they share, over the narrow host the Agent gives them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/files/authz.h"
#include "internal/agent/files/digest.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/files/fileservices.h"

namespace halvarine::agent {

class agentFiles final : public fileServices {
 public:
  explicit agentFiles(std::unique_ptr<fileHost> host)
      : host_(std::move(host)), digests_(*host_), authz_(host_->clock()) {}

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override {
    return {"file_meta", "file_grep", "registry", "registry_acl", "effective_access"};
  }
  void runFileMeta(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runFileGrep(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runRegistry(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runRegistryACL(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runEffectiveAccess(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runEffectiveAccessWith(const base::context& ctx, std::string_view method,
                              const accessEvaluatorFactory& evaluator, const planItem& item,
                              const grant::Set& grants) override;
  void runRegistryAccess(const base::context& ctx, const planItem& item, const grant::Set& grants) override;

 private:
  std::unique_ptr<fileHost> host_;
  contentDigests digests_;
  // The one authorization engine of the process: its lock and its principal cache.
  authzEngine authz_;
};

}  // namespace halvarine::agent
