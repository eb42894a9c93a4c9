// The "eventlog_range" task's reading of wevtutil.exe's output: every <Event> of the stream, as
// written, until the first fault of the stream.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace halvarine::agent {

// wevtutil.exe is asked for at most this many events.
inline constexpr int kRangeMaxEvents = 50'000;
// The most of its output that is kept; the rest is not read.
inline constexpr size_t kRangeOutputMax = size_t{64} << 20;

// One event of the answer, its texts exactly as written.
struct rangeEvent {
  std::string eventID, provider, time, level, task, recordID, computer;
  std::optional<std::map<std::string, std::string>> data;  // when it has a Data element

  boost::json::object toJSON() const;
};

// The events of the output (enclosed in <Events>...</Events>); an event counts at its end tag, so
// a cut or malformed output gives the events before the fault.
std::vector<rangeEvent> parseEvents(std::string_view output);

}  // namespace halvarine::agent
