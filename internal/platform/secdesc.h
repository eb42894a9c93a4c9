// Security descriptors: self-relative binary form, SDDL both ways, GetAce, a file's descriptor by name or by handle
// (stored SDDL, else from its mode), and AccessCheck over a descriptor. Tests store an SDDL per path in the platform
// root's "security" file (setFileSDDL) or chmod a file in a mapped folder.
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
constexpr uint16_t kSeOwnerDefaulted = 0x0001, kSeGroupDefaulted = 0x0002, kSeDaclPresent = 0x0004,
                   kSeDaclDefaulted = 0x0008, kSeSaclPresent = 0x0010, kSeSaclDefaulted = 0x0020,
                   kSeDaclAutoInheritReq = 0x0100, kSeSaclAutoInheritReq = 0x0200, kSeDaclAutoInherited = 0x0400,
                   kSeSaclAutoInherited = 0x0800, kSeDaclProtected = 0x1000, kSeSaclProtected = 0x2000,
                   kSeSelfRelative = 0x8000;
// Entry types and flags.
constexpr uint8_t kAceAccessAllowed = 0, kAceAccessDenied = 1, kAceSystemAudit = 2, kAceSystemAlarm = 3,
                  kAceAccessAllowedObject = 5, kAceAccessDeniedObject = 6, kAceSystemAuditObject = 7,
                  kAceMandatoryLabel = 0x11;
constexpr uint8_t kAceObjectInherit = 0x01, kAceContainerInherit = 0x02, kAceNoPropagate = 0x04, kAceInheritOnly = 0x08,
                  kAceInherited = 0x10, kAceSuccessfulAccess = 0x40, kAceFailedAccess = 0x80;
// Rights the file descriptor and SDDL letters use.
constexpr uint32_t kFileAllAccess = 0x1F01FF, kFileGenericRead = 0x120089, kFileGenericWrite = 0x120116,
                   kFileGenericExecute = 0x1200A0, kKeyAllAccess = 0xF003F, kKeyRead = 0x20019, kKeyWrite = 0x20006,
                   kGenericAll = 0x10000000, kGenericExecute = 0x20000000, kGenericWrite = 0x40000000,
                   kGenericRead = 0x80000000;
constexpr uint32_t kReadControl = 0x20000, kWriteDac = 0x40000, kFileReadAttributes = 0x80,
                   kMaximumAllowed = 0x02000000;

// What a security read by object name asks for (SECURITY_INFORMATION).
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;

struct accessEntry {
  uint8_t type = kAceAccessAllowed;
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
  uint16_t control = kSeSelfRelative;
  std::optional<securityId> owner, group;
  // Present when set (the *Present control bits follow them); a *Present bit without its list is
  // a null list ("NO_ACCESS_CONTROL"), which for a DACL lets everyone do everything.
  std::optional<accessList> sacl, dacl;
  bool operator==(const securityDescriptor&) const = default;
};

// SDDL: "O:<sid>G:<sid>D:<flags>(<ace>)...S:<flags>(<ace>)...", flags P, AI, AR, NO_ACCESS_CONTROL; entries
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
// The same for an open handle (GetSecurityInfo), by the handle's final path and status, so a
// path swapped after the open cannot lend the handle another descriptor. A handle opened on a
// link itself answers the link's.
base::Result<securityDescriptor> fileSecurityByHandle(int fd);
// The stored descriptor of a path alone: nullopt when the "security" file names none.
std::optional<base::Result<securityDescriptor>> storedFileSecurity(std::string_view winPath);
// Stores (or with an empty sddl removes) the SDDL of a path in the "security" file.
base::Status setFileSDDL(std::string_view winPath, std::string_view sddl);

// The parts of a descriptor that a security read asks for (info), with their control bits.
securityDescriptor securityPart(const securityDescriptor& sd, uint32_t info);

// GetNamedSecurityInfoW of a file or folder (SE_FILE_OBJECT) as a self-relative descriptor of what
// info asks for: the SACL (the "S:" of the stored SDDL; none when it has none) only while
// SeSecurityPrivilege is enabled in the process token, else Windows error 1314 (EPERM); a missing
// file is error 2, a missing folder on its way error 3 (both ENOENT). Tests fail the call for a path
// with a Windows error of 2, 3 or 5 (failNamedFileSecurity; 0 stops failing it).
base::Result<std::string> namedFileSecurity(std::string_view winPath, uint32_t info);
void failNamedFileSecurity(std::string_view winPath, int windowsError);

// The rights that the generic ones stand for for one kind of object (GENERIC_MAPPING).
struct genericMapping {
  uint32_t read, write, execute, all;
};
inline constexpr genericMapping kFileGenericMapping{kFileGenericRead, kFileGenericWrite, kFileGenericExecute,
                                                    kFileAllAccess};

// MapGenericMask: the generic bits of a mask replaced by the rights they stand for.
uint32_t mapGenericMask(uint32_t mask, const genericMapping& mapping);

// AccessCheck of a token that holds these SIDs (its user and its groups) against a descriptor:
// the rights it grants of those desired, generic rights mapped first; MAXIMUM_ALLOWED asks for
// every right it would grant. A descriptor without a DACL grants everything; the owner holds
// READ_CONTROL and WRITE_DAC unless an entry names OWNER RIGHTS (which then speaks for the owner);
// entries are weighed in order, inherit-only ones passed over, a right denied before it is
// allowed staying denied.
uint32_t accessCheck(const securityDescriptor& sd, const std::vector<securityId>& tokenSids, uint32_t desired,
                     const genericMapping& mapping = kFileGenericMapping);
// Whether accessCheck grants every right desired.
bool accessAllowed(const securityDescriptor& sd, const std::vector<securityId>& tokenSids, uint32_t desired,
                   const genericMapping& mapping = kFileGenericMapping);

}  // namespace halvarine::platform
