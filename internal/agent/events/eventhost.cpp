#include "internal/agent/events/eventhost.h"

#include <boost/json.hpp>

namespace halvarine::agent {

bool emitSmallVia(eventHost& h, obsBuilder& b, std::string_view status, std::string_view reason,
                  const boost::json::object& subject, boost::json::object data, std::optional<obsWindowTimes> window) {
  fillSmall(b, status, reason, &subject, boost::json::value(std::move(data)), window);
  h.emit(b);
  return !b.spoolErr;
}

}  // namespace halvarine::agent
