// The parsers of probe output: colon lists as Format-List, w32tm, wevtutil and systemsetup print
// them, name=value lines as systemctl and timedatectl print them, mysqld's variable table, and
// Java properties. Pure functions of the text: what they do not understand gives fewer records.
// The rows are masked, column by column, before they leave the agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace halvarine::agent {

class obsBuilder;

// One record: column name to value, each name once.
using probeRow = std::map<std::string, std::string>;
using probeRows = std::vector<probeRow>;

struct keyValueLine {
  std::string key;
  std::string value;
};

// "keyvalue": records separated by blank lines, continuation lines, indented sections.
probeRows parseKeyValue(std::string_view text);
// The key and value of one line, split at the first ":" followed by white space or ending the
// line; none when the line has no key.
std::optional<keyValueLine> cutKeyValue(std::string_view line);
// "keyvalue_eq": name=value lines, records separated by blank lines.
probeRows parseKeyValueEq(std::string_view text);
// "mysqld_variables": the table after "Variables (--variable-name=value)"; one record or none.
probeRows parseMysqldVariables(std::string_view text);
// A subset of Java properties (continuations, ":" or "=" not escaped); one record or none.
probeRows parseProperties(std::string_view text);
std::optional<keyValueLine> cutProperty(std::string_view line);

// The rows with every value masked by its column name, each record's summaries carrying its
// index; always a list.
boost::json::array maskProbeRows(obsBuilder& b, const probeRows& rows);

}  // namespace halvarine::agent
