// Security descriptors: self-relative binary form, SDDL both ways, GetAce, and a file's descriptor (stored SDDL, else
// from its mode). Tests store an SDDL per path in the platform root's "security" file (setFileSDDL) or chmod a file in
// a mapped folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/principals.h"

namespace halvarine::platform {

// Control bits (SECURITY_DESCRIPTOR_CONTROL).
constexpr uint16_t seOwnerDefaulted = 0x0001, seGroupDefaulted = 0x0002, seDaclPresent = 0x0004,
                   seDaclDefaulted = 0x0008, seSaclPresent = 0x0010, seSaclDefaulted = 0x0020,
                   seDaclAutoInheritReq = 0x0100, seSaclAutoInheritReq = 0x0200, seDaclAutoInherited = 0x0400,
                   seSaclAutoInherited = 0x0800, seDaclProtected = 0x1000, seSaclProtected = 0x2000,
                   seSelfRelative = 0x8000;
// Entry types and flags.
constexpr uint8_t aceAccessAllowed = 0, aceAccessDenied = 1, aceSystemAudit = 2, aceSystemAlarm = 3,
                  aceAccessAllowedObject = 5, aceAccessDeniedObject = 6, aceSystemAuditObject = 7,
                  aceMandatoryLabel = 0x11;
constexpr uint8_t aceObjectInherit = 0x01, aceContainerInherit = 0x02, aceNoPropagate = 0x04, aceInheritOnly = 0x08,
                  aceInherited = 0x10, aceSuccessfulAccess = 0x40, aceFailedAccess = 0x80;
// Rights the file descriptor and SDDL letters use.
constexpr uint32_t fileAllAccess = 0x1F01FF, fileGenericRead = 0x120089, fileGenericWrite = 0x120116,
                   fileGenericExecute = 0x1200A0, keyAllAccess = 0xF003F, keyRead = 0x20019, keyWrite = 0x20006,
                   genericAll = 0x10000000, genericExecute = 0x20000000, genericWrite = 0x40000000,
                   genericRead = 0x80000000;

struct accessEntry {
  uint8_t type = aceAccessAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  securityId sid;
  bool operator==(const accessEntry&) const = default;
};

struct accessList {
  uint8_t revision = 2;
  std::vector<accessEntry> aces;
  bool operator==(const accessList&) const = default;
};

struct securityDescriptor {
  uint16_t control = seSelfRelative;
  std::optional<securityId> owner, group;
  std::optional<accessList> sacl, dacl;  // present when set (the *Present control bits follow them)
  bool operator==(const securityDescriptor&) const = default;
};

// SDDL: "O:<sid>G:<sid>D:<flags>(<ace>)...S:<flags>(<ace>)...", flags P, AI, AR; entries
// "type;flags;rights;;;sid" with types A D AU AL ML, flags CI OI NP IO ID SA FA, rights as
// letters (GA GR GW GX RC SD WD WO RP WP CC DC LC SW LO DT CR FA FR FW FX KA KR KW KX) or a
// number, SIDs as strings or aliases. Object entries (with GUIDs) are refused.
base::Result<securityDescriptor> parseSDDL(std::string_view sddl);
std::string toSDDL(const securityDescriptor& sd);

// The self-relative binary form: a 20-byte header, then SACL, DACL, owner and group.
std::string toSelfRelative(const securityDescriptor& sd);
base::Result<securityDescriptor> fromSelfRelative(std::string_view bytes);
// Pointers into a self-relative buffer (GetSecurityDescriptorDacl/Sacl/Owner); nullptr when
// absent or out of bounds.
const uint8_t* daclOf(std::string_view selfRelative);
const uint8_t* saclOf(std::string_view selfRelative);
const uint8_t* ownerOf(std::string_view selfRelative);
const uint8_t* groupOf(std::string_view selfRelative);

// The ACL header: the 16-bit count of entries (AceCount) and the size (AclSize).
uint16_t aclEntryCount(const uint8_t* acl);
uint16_t aclSize(const uint8_t* acl);
// GetAce: entry `index` of the list; false when the index is beyond the count or the entry
// does not lie whole inside the list's AclSize.
bool getAce(const uint8_t* acl, uint32_t index, const uint8_t** ace);

// The descriptor of a file by its Windows path: the stored SDDL when the platform root's
// "security" file names the path (case-insensitively), else owner (uid 0 is SYSTEM), group
// and one allow entry each for owner, group and Everyone from the mode bits.
base::Result<securityDescriptor> fileSecurity(std::string_view winPath);
// Stores (or with an empty sddl removes) the SDDL of a path in the "security" file.
base::Status setFileSDDL(std::string_view winPath, std::string_view sddl);

}  // namespace halvarine::platform
