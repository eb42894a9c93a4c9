/*
 * Hands each sensor run to the free function of the same name in namespace agent, with the host
 * and, where the sensor needs it, the digest or authorization state kept between runs. The file
 * sensors also pass on the grants.
 */
#include "internal/agent/files/agentfiles.h"

#include "internal/agent/files/effaccess.h"
#include "internal/agent/files/filegrep.h"
#include "internal/agent/files/filemeta.h"
#include "internal/agent/registry/regaccess.h"
#include "internal/agent/registry/regacl.h"
#include "internal/agent/registry/regread.h"

namespace halvarine::agent {

// The agent:: prefix is needed here and below: inside a member the bare name finds the member, not
// the free function.
void agentFiles::runFileMeta(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runFileMeta(*host_, digests_, ctx, item, grants);
}

void agentFiles::runFileGrep(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runFileGrep(*host_, ctx, item, grants);
}

// The registry readers check no grant: the plan's admission has judged their keys.
void agentFiles::runRegistry(const base::context& ctx, const planItem& item, const grant::Set&) {
  agent::runRegistry(*host_, ctx, item);
}

void agentFiles::runRegistryACL(const base::context& ctx, const planItem& item, const grant::Set&) {
  agent::runRegistryACL(*host_, ctx, item);
}

// Uses the same authz_ as runRegistryAccess, so both work under one lock and one principal cache.
void agentFiles::runEffectiveAccess(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runEffectiveAccess(*host_, authz_, ctx, item, grants);
}

// authz_ is not passed, because the verdicts come from the evaluator that the given factory makes.
void agentFiles::runEffectiveAccessWith(const base::context& ctx, std::string_view method,
                                        const accessEvaluatorFactory& evaluator, const planItem& item,
                                        const grant::Set& grants) {
  agent::runEffectiveAccessWith(*host_, ctx, method, evaluator, item, grants);
}

// Like the other registry readers, admission has judged the keys.
void agentFiles::runRegistryAccess(const base::context& ctx, const planItem& item, const grant::Set&) {
  agent::runRegistryAccess(*host_, authz_, ctx, item);
}

}  // namespace halvarine::agent
