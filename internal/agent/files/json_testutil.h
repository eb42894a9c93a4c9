// The file sensors' tests compare summaries and rows as JSON objects; a failed comparison prints
// them as their JSON text.
#pragma once

#include <ostream>

#include <boost/json.hpp>

namespace boost::json {
inline void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
inline void PrintTo(const value& v, std::ostream* os) { *os << serialize(v); }
}  // namespace boost::json
