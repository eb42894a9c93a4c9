// One Windows event as the agent reports it (`eventLine`), read from its rendered XML, with its
// text form for filters, the per-batch summary, the service name of Service Control Manager
// events, the masking of its data fields and the recognition of the events that mark a cleared
// log.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {

inline constexpr size_t kEventDataMax = 2048;
inline constexpr size_t kEventUserDataMax = 4096;

struct eventLine {
  std::string Channel;
  uint64_t RecordID = 0;
  int64_t EventID = 0;
  int64_t Level = 0;
  int64_t Task = 0;
  int64_t Opcode = 0;
  std::string Keywords;
  std::string EventTime;
  std::string Provider;
  std::string Computer;
  std::string UserSID;
  std::map<std::string, std::string> Data;
  int64_t pid = 0;  // not reported: tells the agent's own processes

  // The text filter expressions are matched against.
  std::string text() const;
  // The JSON object of the report, its keys in the order of the fields.
  boost::json::object toJSON() const;
};

// The event of rendered XML, reported under the channel as configured; none when the XML does
// not decode. An unreadable creation time is taken as now.
std::optional<eventLine> parseEvent(std::string_view xml, std::string_view channel, base::Time now);

// {"total", "by_event_id", "by_provider", "by_level"}.
boost::json::object eventSummary(const std::vector<eventLine>& events);

// The service a Service Control Manager event's binary data names; empty when none.
std::string scmServiceName(std::string_view provider, std::string_view binaryHex);

// Every non-empty value masked in place, keys in ascending byte order.
void maskEventData(mask::Obs& o, std::map<std::string, std::string>& data);

// The id of the event a channel records when it is cleared ("Security" 1102, "System" 104);
// 0 for every other channel (compared exactly).
int64_t clearMarkerIDs(std::string_view channel);
// Whether a marker event clears that channel.
bool clearsChannel(const eventLine& e, std::string_view channel);
// The channel a System 104 event says was cleared; empty when none.
std::string clearedChannel(const eventLine& e);

}  // namespace halvarine::agent
