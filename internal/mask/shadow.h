// Shadow password files keep their structure; only the password field of each account is
// masked, the account-lock markers in front of it left readable.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/engine.h"

namespace halvarine::mask {

// One span per password field that holds something besides lock markers ("!" and "*"): layer
// whole-file, key and group "password", confidence "high", context "shadow", a verifier, with
// the line's user name.
std::vector<span> shadowSpans(std::string_view text);

}  // namespace halvarine::mask
