// Accounts and SIDs (LookupAccountSid/Name, SID text and binary): well-known SIDs, host users/groups as
// S-1-22-1-uid/S-1-22-2-gid. Tests add accounts in the platform root's "principals" file: "<SID> <domain\name>
// <user|group|alias|wellknown>" a line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::platform {

struct securityId {
  uint8_t revision = 1;
  uint64_t authority = 0;  // 48 bits
  std::vector<uint32_t> sub;

  // "S-1-5-32-544"; the authority in hexadecimal ("0x...") when it is 2^32 or more.
  std::string str() const;
  // The binary form: revision, count, 6-byte big-endian authority, little-endian sub-authorities.
  std::string bytes() const;
  // The standard string form; also accepts the SDDL aliases (SY, BA, WD, ...).
  static base::Result<securityId> parse(std::string_view s);
  // The binary form at p with avail bytes there; nullopt when it does not fit or is malformed.
  static std::optional<securityId> fromBytes(const uint8_t* p, size_t avail);
  bool operator==(const securityId&) const = default;
};
// The length of the binary SID at p (8 + 4 * count), 0 when avail cannot hold it.
size_t sidLength(const uint8_t* p, size_t avail);

namespace wellknown {
securityId system();              // S-1-5-18
securityId administrators();      // S-1-5-32-544
securityId users();               // S-1-5-32-545
securityId everyone();            // S-1-1-0
securityId authenticatedUsers();  // S-1-5-11
securityId creatorOwner();        // S-1-3-0
}  // namespace wellknown

// SID_NAME_USE.
enum class sidType { user = 1, group = 2, domain = 3, alias = 4, wellKnownGroup = 5, deleted = 6, unknown = 8 };

struct accountRecord {
  std::string domain;  // empty for Everyone and the like
  std::string name;
  sidType type = sidType::unknown;
};

// The host's computer name in upper case: the domain of host users and groups.
std::string computerName();

// SID -> account; ENOENT (ERROR_NONE_MAPPED) when nothing maps it.
base::Result<accountRecord> lookupAccountSid(const securityId& sid);
// "name" or "domain\name", without regard to case; well-known, extras, then host accounts.
base::Result<securityId> lookupAccountName(std::string_view name);

// Whether an account is a member of the built-in Administrators group (not the group itself): a
// host user whose groups, primary or supplementary, hold gid 0, or a member that the platform
// root's "members" file names ("<group SID> <member SID>" a line; tests write it).
bool memberOfAdministrators(const securityId& account);

// The platform root's "members" file as (group, member) pairs, in its order; lines that do not
// hold two SIDs are passed over.
std::vector<std::pair<securityId, securityId>> memberships();

// The local groups of this computer (what NetLocalGroupEnum lists): the built-in aliases, then the
// groups and aliases of the "principals" file, each by its name without a domain.
struct localGroup {
  securityId sid;
  std::string name;
};
std::vector<localGroup> localGroups();

// The SIDs a host owner and group stand for: uid 0 is SYSTEM, gid 0 Administrators.
securityId sidOfUid(uid_t uid);
securityId sidOfGid(gid_t gid);

// The SDDL alias of a SID ("SY", "BA", ...), empty when it has none; and the SID of an alias.
std::string sddlAlias(const securityId& sid);
std::optional<securityId> sidOfAlias(std::string_view alias);

}  // namespace halvarine::platform
