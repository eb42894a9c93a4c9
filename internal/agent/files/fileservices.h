// The file, registry and access sensors as the Agent holds them: the plan runner reaches their
// item runners through this service, for the items of the plan and for read and watch tasks
// alike. `nullFileServices` stands in where they are not built.
#pragma once

#include <string_view>

#include "internal/agent/core/service.h"
#include "internal/agent/files/accesseval.h"
#include "internal/base/ctx.h"

namespace halvarine::grant {
class Set;
}

namespace halvarine::agent {

struct planItem;

struct fileServices : agentService {
  std::string_view title() const override { return "file and registry sensors"; }
  // One run of a "file_meta" item under the grants in force: one observation, of the files and
  // folders it names, or of one page of each folder when its source lists.
  virtual void runFileMeta(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // One run of a "file_grep" item: one observation of the lines its pattern matches.
  virtual void runFileGrep(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // One run of a "registry" item: one observation of its keys and their values.
  virtual void runRegistry(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // One run of a "registry_acl" item: one observation of its keys' owners and access lists.
  virtual void runRegistryACL(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // One run of an "effective_access" item over files, by the authorization engine, or by another
  // method's evaluators: one observation of the verdicts of its operations.
  virtual void runEffectiveAccess(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  virtual void runEffectiveAccessWith(const base::context& ctx, std::string_view method,
                                      const accessEvaluatorFactory& evaluator, const planItem& item,
                                      const grant::Set& grants) = 0;
  // One run of an "effective_access" item over registry keys: one observation of the rights granted.
  virtual void runRegistryAccess(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
};

struct nullFileServices final : fileServices {
  bool inBuild() const override { return false; }
  void runFileMeta(const base::context&, const planItem&, const grant::Set&) override {}
  void runFileGrep(const base::context&, const planItem&, const grant::Set&) override {}
  void runRegistry(const base::context&, const planItem&, const grant::Set&) override {}
  void runRegistryACL(const base::context&, const planItem&, const grant::Set&) override {}
  void runEffectiveAccess(const base::context&, const planItem&, const grant::Set&) override {}
  void runEffectiveAccessWith(const base::context&, std::string_view, const accessEvaluatorFactory&, const planItem&,
                              const grant::Set&) override {}
  void runRegistryAccess(const base::context&, const planItem&, const grant::Set&) override {}
};

}  // namespace halvarine::agent
