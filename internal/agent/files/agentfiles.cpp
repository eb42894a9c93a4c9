#include "internal/agent/files/agentfiles.h"

#include "internal/agent/files/filemeta.h"

namespace halvarine::agent {

void agentFiles::runFileMeta(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runFileMeta(*host_, digests_, ctx, item, grants);
}

}  // namespace halvarine::agent
