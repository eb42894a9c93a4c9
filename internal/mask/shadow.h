// Shadow password files keep their structure; only the password field of each account is
// masked, the account-lock markers in front of it left readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/engine.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {

// One span per password field that holds something besides lock markers ("!" and "*"): layer
// whole-file, key and group "password", confidence "high", context "shadow", a verifier, with
// the line's user name.
std::vector<span> shadowSpans(std::string_view text);

// The masked text of a shadow file. The file's Summary (key "shadow") is recorded first, then
// one Summary per masked password, with line and column.
std::string shadowFile(Obs& obs, std::optional<int64_t> file, std::string_view text);

}  // namespace halvarine::mask
