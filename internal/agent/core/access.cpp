/*
 * Puts Windows security data into readable form: registry paths as object names, access masks as
 * right names, SIDs as account names, and files as a text identity. aceEntries splits an access
 * list into entries whose masks and SID pointers have the form that rightsOf and trusteeOf take.
 * Those pointers refer to the caller's buffer, which must therefore outlive the entries.
 */
#include "internal/agent/core/access.h"

#include <unistd.h>

#include <fmt/format.h>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/platform/fileid.h"
#include "internal/platform/fs.h"
#include "internal/platform/principals.h"
#include "internal/platform/privileges.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace {

struct hiveRoot {
  std::string_view hive, root;
};
// A hive that is not listed, such as HKCU, is refused by regObjectName.
constexpr hiveRoot kHiveRoots[] = {
    {"HKLM", "MACHINE"},     {"HKEY_LOCAL_MACHINE", "MACHINE"}, {"HKU", "USERS"},
    {"HKEY_USERS", "USERS"}, {"HKCR", "CLASSES_ROOT"},          {"HKEY_CLASSES_ROOT", "CLASSES_ROOT"},
    {"HKCC", "CONFIG"},      {"HKEY_CURRENT_CONFIG", "CONFIG"},
};

struct rightName {
  uint32_t bit;
  std::string_view name;
};
// The order here is the order of the names in the text rightsOf returns.
constexpr rightName kRightNames[] = {
    {0x1, "query_value"},    {0x2, "set_value"},       {0x4, "create_subkey"},       {0x8, "enumerate"},
    {0x10, "notify"},        {0x20, "create_link"},    {0x10000, "delete"},          {0x20000, "read_control"},
    {0x40000, "write_dacl"}, {0x80000, "write_owner"}, {0x80000000, "generic_read"}, {0x40000000, "generic_write"},
};
constexpr uint32_t kKeyFullControl = 0xF003F;
constexpr uint32_t kGenericAllBit = 0x10000000;
// The sum of set_value, create_subkey, delete, write_dacl, write_owner and generic_write;
// create_link does not count as writing.
constexpr uint32_t kWritingRights = 0x400D0006;

constexpr uint8_t kObjectTypePresent = 0x1, kInheritedObjectTypePresent = 0x2;

using base::le16;
using base::le32;

}  // namespace

// Slashes are turned first, so either kind separates the hive: hklm/SOFTWARE/App gives
// MACHINE\SOFTWARE\App. A hive alone gives just its root.
base::Result<std::string> regObjectName(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string_view t = base::trimSpace(p);
  size_t bs = t.find('\\');
  std::string_view hive = t.substr(0, bs);
  std::string_view rest = bs == std::string_view::npos ? std::string_view() : t.substr(bs + 1);
  std::string upper = base::toUpper(hive);
  for (const hiveRoot& h : kHiveRoots) {
    if (upper == h.hive) return rest.empty() ? std::string(h.root) : std::string(h.root) + "\\" + std::string(rest);
  }
  return base::fail("unsupported hive " + base::goQuote(hive));
}

// Tried once per process. A failure is not reported and not retried, so callers cannot tell from
// this call whether they hold the privilege.
void enableSecurityPrivilege() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto token = platform::openProcessToken();
    if (!token) return;
    auto luid = platform::lookupPrivilegeValue("SeSecurityPrivilege");
    if (!luid) return;
    (void)(*token)->enable(*luid, true);
  });
}

// The second value tells whether the mask permits writing. 0x20019 gives
// query_value|enumerate|notify|read_control and false; bits without a name are left out.
std::pair<std::string, bool> rightsOf(uint32_t mask) {
  if ((mask & kKeyFullControl) == kKeyFullControl || (mask & kGenericAllBit)) return {"full", true};
  std::string names;
  for (const rightName& r : kRightNames) {
    if (mask & r.bit) {
      if (!names.empty()) names += "|";
      names += r.name;
    }
  }
  return {names, (mask & kWritingRights) != 0};
}

std::string trusteeOf(const uint8_t* sid) {
  if (!sid) return "";
  // A SID carries its own length; like the system calls, trust the caller's buffer for it.
  auto s = platform::securityId::fromBytes(sid, SIZE_MAX);
  if (!s) return "";
  auto acct = platform::lookupAccountSid(*s);
  // A SID without a known account is shown in its own text form.
  if (!acct) return s->str();
  return acct->domain.empty() ? acct->name : acct->domain + "\\" + acct->name;
}

std::vector<aceEntry> aceEntries(const uint8_t* acl) {
  std::vector<aceEntry> out;
  uint16_t count = platform::aclEntryCount(acl);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* ace = nullptr;
    if (!platform::getAce(acl, i, &ace) || !ace) continue;
    // An entry starts with type, flags and a 16-bit size, followed by the mask at offset 4 and, in
    // plain entries, the SID at 8.
    size_t size = le16(ace + 2);
    if (size < 8) continue;
    size_t sidAt = 8;
    // Object entries carry flags and up to two GUIDs between the mask and the SID.
    uint8_t typ = ace[0];
    if (typ == platform::kAceAccessAllowedObject || typ == platform::kAceAccessDeniedObject ||
        typ == platform::kAceSystemAuditObject) {
      if (size < 12) continue;
      uint32_t objFlags = le32(ace + 8);
      // The SID starts at 12 with no GUID, at 28 with one and at 44 with both.
      sidAt = 12 + ((objFlags & kObjectTypePresent) ? 16 : 0) + ((objFlags & kInheritedObjectTypePresent) ? 16 : 0);
    }
    // The first test also keeps size - sidAt from wrapping around.
    if (sidAt >= size || platform::sidLength(ace + sidAt, size - sidAt) == 0) continue;
    out.push_back(aceEntry{typ, ace[1], le32(ace + 4), ace + sidAt});
  }
  return out;
}

// Gives an empty text on any failure. The identity is read from the open descriptor, so it belongs
// to the file that was opened even if the path changes meanwhile.
std::string logFileID(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "";
  auto fd = platform::openForAttributes(path);
  if (!fd) return "";
  auto id = platform::fileIdByHandle(*fd);
  ::close(*fd);
  if (!id) return "";
  return fileIDText(id->volumeSerial, id->fileIndex);
}

std::string fileIDText(uint32_t volumeSerial, uint64_t fileIndex) {
  // The low half is padded to eight digits so that different indexes cannot run together: volume
  // 0xab with index 0x100000002 gives ab:100000002.
  return fmt::format("{:x}:{:x}{:08x}", volumeSerial, static_cast<uint32_t>(fileIndex >> 32),
                     static_cast<uint32_t>(fileIndex));
}

}  // namespace halvarine::agent
