// What every subsystem service of the Agent answers about itself. A subsystem this build lacks
// is a stand-in that does nothing and says so: the start-up log names it, and the capabilities
// document and the hello offer only what the services in the build run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvarine::agent {

struct agentService {
  virtual ~agentService() = default;
  // False for the stand-in of a subsystem that is not in this build.
  virtual bool inBuild() const = 0;
  // The subsystem's name in the start-up log.
  virtual std::string_view title() const = 0;
  // The sensors of the capabilities document that this subsystem runs (through the plan runner),
  // and the task types it runs; none for a stand-in.
  virtual std::vector<std::string> sensors() const { return {}; }
  virtual std::vector<std::string> taskTypes() const { return {}; }
};

}  // namespace halvarine::agent
