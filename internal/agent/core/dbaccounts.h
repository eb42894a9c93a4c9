// The monitoring accounts of the database readers are the process-wide secret store's: the probes'
// account source, set once when the agent is made, reads the store in use at each question.
#pragma once

#include <memory>

#include "internal/agent/probes/dbquery.h"

namespace halvarine::agent {

std::shared_ptr<dbAccountSource> secretStoreAccounts();

}  // namespace halvarine::agent
