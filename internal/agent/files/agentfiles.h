// The agent's file and registry sensors: the "file_meta" runner (metadata and folder listings)
// with the content digest and file-watch key they share, the "file_grep" runner, and the registry
// readers of agent/registry ("registry", "registry_acl"), over the narrow host the Agent gives them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/files/digest.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/files/fileservices.h"

namespace halvarine::agent {

class agentFiles final : public fileServices {
 public:
  explicit agentFiles(std::unique_ptr<fileHost> host) : host_(std::move(host)), digests_(*host_) {}

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"file_meta", "file_grep", "registry", "registry_acl"}; }
  void runFileMeta(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runFileGrep(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runRegistry(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  void runRegistryACL(const base::context& ctx, const planItem& item, const grant::Set& grants) override;

 private:
  std::unique_ptr<fileHost> host_;
  contentDigests digests_;
};

}  // namespace halvarine::agent
