// Data protection (CryptProtectData / CryptUnprotectData, user scope, no prompt).
// Stand-in: AES-256-GCM under a machine key file "dpapi.key" under the platform root (made on first use); the entropy
// and the caller's uid are the associated data, so another account or entropy does not open a blob. Tests point
// HALVARINE_PLATFORM_ROOT at their own folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::platform {

base::Result<std::string> protectData(std::string_view data, std::string_view entropy);
base::Result<std::string> unprotectData(std::string_view blob, std::string_view entropy);

}  // namespace halvarine::platform
