// The "effective_access" item over registry keys: which key rights a principal would be granted on the keys it names
// (a pattern in the last key name expanded), whether they come only from inherited entries, in one observation per
// run, every key evaluated under one hold of the authorization engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/files/authz.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

inline constexpr size_t kAccessKeysMost = 1000;
// READ_CONTROL | KEY_WOW64_64KEY, and KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY.
inline constexpr uint32_t kKeySecurityAccess = 0x20100, kKeyListAccess = 0x108;
inline constexpr uint32_t kKeyAllRights = 0xF003F;

// The key rights a row names, in order.
const std::vector<std::pair<std::string, uint32_t>>& keyRightNames();

// Without regard to case (Unicode), ? one character, * any run; the whole name.
bool regNameMatch(std::string_view pattern, std::string_view name);
// The names that match, sorted by their lower-case forms.
std::vector<std::string> regMatchNames(std::string_view pattern, const std::vector<std::string>& names);

// The buffer protocol of RegGetKeySecurity: a 512-byte buffer, grown to the size the call asks
// for, at most 4 calls. call writes at most *size bytes and sets *size.
using keySecurityCall = std::function<base::Status(uint8_t* buf, uint32_t* size)>;
base::Result<std::string> readKeySecurity(const keySecurityCall& call);
// The self-relative descriptor (owner, group, DACL) of a key below a short hive name; the open's
// error unchanged.
base::Result<std::string> registryKeySecurity(std::string_view hive, std::string_view subkey);

struct regACE {
  bool Allow = false;
  bool Inherited = false;
  bool InheritOnly = false;
  uint32_t Mask = 0;  // generic rights mapped to key rights
  std::string SID;
};
// The DACL's entries; an absent, null or unreadable DACL as one entry giving Everyone all key rights.
std::vector<regACE> registryKeyACEs(std::string_view selfRelative);

std::string regErrReason(const base::Error& e);
bool regNotExist(const base::Error& e);

void runRegistryAccess(fileHost& host, authzEngine& engine, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
