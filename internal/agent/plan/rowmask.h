// Result rows of a query masked cell by cell for one observation, and the process identity that
// names a process across the host's reboots, stamped into rows that name a process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvarine::platform {
class registry;
}

namespace halvarine::agent {

class obsBuilder;
struct recordBudget;

// One result row: column name to text.
using resultRow = std::map<std::string, std::string>;

// At most this many rows of one answer are masked and kept.
inline constexpr size_t kMaxRows = 10'000;

struct maskedRows {
  std::vector<resultRow> rows;
  bool truncated = false;  // rows were left out (the row cap or the record budget)
};

// The rows masked with the builder's masking state, numbered from firstRow, while the budget
// allows; identities stamped with the process's boot key.
maskedRows maskRows(obsBuilder& b, const std::vector<resultRow>& rows, int64_t firstRow, recordBudget& budget);
// The same with a given boot key.
maskedRows maskRows(obsBuilder& b, const std::vector<resultRow>& rows, int64_t firstRow, recordBudget& budget,
                    std::string_view bootKey);

// The sorted names a row offers to its value-like columns.
std::vector<std::string> rowNames(const resultRow& row);

// "<boot key>-<pid>-<start>", or empty unless the boot key is set and both numbers are base-10
// integers above 0 (written back in plain decimal).
std::string procIdentity(std::string_view bootKey, std::string_view pid, std::string_view start);
// Adds proc_id and parent_proc_id to the masked row where the raw row has none of its own.
void stampProcIdentity(std::string_view bootKey, const resultRow& raw, resultRow& masked);

// The boot key read from a registry: "w" and the BootId value, letters and digits only, at most
// 16 of them; empty when the value cannot be read or is 0.
std::string bootKeyFrom(platform::registry& reg);
// The boot key of this host, worked out once per process.
const std::string& bootKey();

}  // namespace halvarine::agent
