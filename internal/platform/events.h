// Event reporting of the agent's own messages (RegisterEventSource, ReportEvent): syslog, plus one record per event in
// the "Application" channel of the event-log stand-in (eventlog.h) when <platform root>/eventlog exists. Tests install
// an eventRecorder (which can also refuse the opening) or read that channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

enum class eventType : uint16_t { error = 0x1, warning = 0x2, information = 0x4 };

struct reportedEvent {
  std::string source;
  eventType type = eventType::information;
  uint16_t category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;
};

class eventLogSource {
 public:
  virtual ~eventLogSource() = default;
  virtual base::Status report(eventType type, uint16_t category, uint32_t id,
                              const std::vector<std::string>& strings) = 0;
};

// RegisterEventSource(nullptr, name): fails when the source cannot be opened (a recording
// sink in "refuse" mode makes it fail, for tests).
base::Result<std::shared_ptr<eventLogSource>> registerEventSource(const std::string& name);

// Every event reported in this process also goes here while it is installed.
class eventRecorder {
 public:
  void record(const reportedEvent& e);
  std::vector<reportedEvent> events();
  bool refuseOpen = false;

 private:
  base::Mutex mu_;
  std::vector<reportedEvent> events_ GUARDED_BY(mu_);
};
void installEventRecorder(std::shared_ptr<eventRecorder> r);  // nullptr removes it

// The events of the "Application" channel, oldest first.
std::vector<reportedEvent> recordedApplicationEvents();

}  // namespace halvarine::platform
