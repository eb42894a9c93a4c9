// The "registry" item: whether the keys an item names exist and what their values hold, each value
// rendered by its stored type and masked under its name, the subkeys below each key too when the
// item asks, in one observation per run. Every key is opened in the 64-bit view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

// Values read of a key whose item names none, subkeys opened below one item key, and the data
// of a value of another type sent whole rather than as its digest.
inline constexpr size_t kRegistryValuesMost = 64;
inline constexpr int64_t kRegistrySubkeysMost = 256;
inline constexpr size_t kRegistryRawMost = 4096;
// KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY.
inline constexpr uint32_t kRegistryReadAccess = 0x109;

// The predefined key a short hive name of splitRegistryPath is opened under (hiveKeys); none
// for another name.
std::optional<platform::rootHive> hiveKey(std::string_view shortHive);
// Opens a split path under its hive's predefined key.
base::Result<platform::regKey> openRegistryPath(const registryPath& path, uint32_t access);

// One value of an open key as the observation carries it: a number (REG_DWORD, REG_QWORD), a
// text or a list of texts masked under the value's name (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ),
// or for any other type "type<N>:base64:<data>" (masked whole when the name is judged secret)
// and, above 4,096 bytes, "type<N>:sha256:<hex>:bytes=<length>".
base::Result<boost::json::value> readRegistryValue(obsBuilder& b, const platform::regKey& key, std::string_view name);

// One run of a "registry" item; the context is not consulted: a run always goes to its end.
void runRegistry(fileHost& host, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
