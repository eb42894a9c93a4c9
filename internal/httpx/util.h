// Small text helpers of this module that the shared base does not hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvarine::httpx::util {

// A text over `limit` bytes is cut at a UTF-8 boundary and "…" appended (the agent's
// boundText; httpx bounds the centre's messages itself, as it includes no agent header).
std::string boundText(std::string_view s, size_t limit);
// Splits at any of the separator characters, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps);

}  // namespace halvarine::httpx::util
