// Windows access-list and file-identity helpers shared by the sensors: registry object names,
// the security privilege, registry rights, trustee names, access-list entries and file ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::agent {

// "HKLM\SOFTWARE\x" -> "MACHINE\SOFTWARE\x"; error "unsupported hive %q" for other hives.
base::Result<std::string> regObjectName(std::string_view path);

// Enables SeSecurityPrivilege in the process token, once in the life of the process; silent.
void enableSecurityPrivilege();

// The names of a registry access mask joined with "|" ("full" for full control) and whether
// it allows writing.
std::pair<std::string, bool> rightsOf(uint32_t mask);

// "DOMAIN\name" (or the name alone) of a binary SID, its string form when no account maps it,
// "" for a null SID.
std::string trusteeOf(const uint8_t* sid);

// One access-control entry as the list stores it; sid points into the caller's list.
struct aceEntry {
  uint8_t typ = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;
  const uint8_t* sid = nullptr;
};

// The entries of a binary access list in order; entries that cannot be fetched are skipped.
std::vector<aceEntry> aceEntries(const uint8_t* acl);

// "%x:%x%08x" of the volume serial and the file index; "" when it cannot be read.
std::string logFileID(std::string_view path);
// The identity text itself: volume serial 1f with file index 2a gives "1f:00000002a".
std::string fileIDText(uint32_t volumeSerial, uint64_t fileIndex);

}  // namespace halvarine::agent
