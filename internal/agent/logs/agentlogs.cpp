#include "internal/agent/logs/agentlogs.h"

#include "internal/agent/logs/logreader.h"

namespace halvarine::agent {

void agentLogs::runLogReader(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runLogReader(*host_, ctx, item, grants);
}

}  // namespace halvarine::agent
