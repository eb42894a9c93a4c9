// Stands for the Windows registry: five hives of keys holding typed values (raw bytes as Windows
// stores them) in the order they were first written, each key's last-write time and security
// descriptor (SDDL), opens judged by AccessCheck of the process token against that descriptor,
// the 32-bit view of HKLM\SOFTWARE apart from the 64-bit one, security by object name
// (GetNamedSecurityInfo) and change notifications (RegNotifyChangeKeyValue). File-backed under
// <platform root>/registry; tests give a registry their own folder or set HALVARINE_PLATFORM_ROOT,
// store a key's SDDL with setSecurity, and set the token's user (setTokenUserForTest) and its
// privileges (a fakeToken).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/secdesc.h"
#include "internal/platform/waitable.h"

namespace halvarine::platform {

enum class rootHive { HKLM, HKU, HKCR, HKCC, HKCU };

// "HKLM" or "HKEY_LOCAL_MACHINE" (any case) and so on; nullopt for any other name.
std::optional<rootHive> parseHive(std::string_view name);
std::string_view hiveName(rootHive h);  // the short form, "HKLM"

// Value types with their Windows codes.
enum class regType : uint32_t {
  none = 0,
  sz = 1,
  expandSz = 2,
  binary = 3,
  dword = 4,
  multiSz = 7,
  qword = 11,
};

struct regValue {
  std::string name;  // as first written; compared without regard to case
  regType type = regType::none;
  std::string data;  // raw bytes: strings are UTF-16LE with their terminating zero, numbers little-endian
};

// Encoders and decoders of the raw forms.
std::string regStringData(std::string_view utf8);                       // UTF-16LE plus one zero unit
std::string regMultiStringData(const std::vector<std::string>& items);  // each zero-ended, one more zero
std::string regDwordData(uint32_t v);
std::string regQwordData(uint64_t v);
// The text of a REG_SZ / REG_EXPAND_SZ value: decoded up to the first zero unit (a missing
// terminator is tolerated, as RegGetValue does).
std::string regStringOf(std::string_view data);
std::vector<std::string> regMultiStringOf(std::string_view data);

// Access rights asked for when a key is opened (Windows values), and the two view flags.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_EXECUTE = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
inline constexpr genericMapping kKeyGenericMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

// Filters of a change notification (REG_NOTIFY_CHANGE_*).
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;  // subkey added or removed
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;  // value set or removed
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr uint32_t REG_NOTIFY_ALL = 0xF;
// The registration outlives the thread that made it (every registration here does).
inline constexpr uint32_t REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Errors carry errno so that base::isNotExist / isPermission tell them apart, with the text of
// the Windows error: a missing key or value is ENOENT ("The system cannot find the file
// specified.", error 2), an open the key's descriptor refuses and a right not asked for at open
// EACCES ("Access is denied.", error 5), a system list read without SeSecurityPrivilege EPERM
// ("A required privilege is not held by the client."), a bad name EINVAL.

// The process stands for a 32-bit program on 64-bit Windows: a key under HKLM\SOFTWARE opened
// without KEY_WOW64_64KEY (or with KEY_WOW64_32KEY) is one of the 32-bit view, which Windows
// keeps under HKLM\SOFTWARE\WOW6432Node; every other key is the same in both views. open and
// create ask for the 64-bit view unless told otherwise.

// ERROR_INSUFFICIENT_BUFFER (122): ERANGE with the system's text; callers test for it with is().
const base::Error& errInsufficientBuffer();

// A typed read of a value of another type (Go's registry.ErrUnexpectedType); EINVAL.
const base::Error& errUnexpectedType();

class registry;
class regNotification;

// An open key: the path it was opened by and the rights asked for. Operations re-read the
// backing files, so a key deleted meanwhile answers ENOENT, as a handle to a deleted key does.
class regKey {
 public:
  rootHive hive() const { return hive_; }
  const std::string& path() const { return path_; }  // as written at open, "\"-separated

  // A subkey opened relative to this key (RegOpenKeyEx with this handle), judged as open judges.
  base::Result<regKey> open(std::string_view subkey, uint32_t access) const;

  base::Result<regValue> value(std::string_view name) const;
  // The typed reads (RegGetValue with a type restriction): a value of another type is
  // errUnexpectedType; data that do not fit their type fail that value alone.
  // A REG_SZ or REG_EXPAND_SZ value as UTF-8, environment references left as they are.
  base::Result<std::string> stringValue(std::string_view name) const;
  // REG_DWORD (4 bytes) or REG_QWORD (8 bytes), with the type it had.
  base::Result<std::pair<uint64_t, regType>> integerValue(std::string_view name) const;
  // REG_MULTI_SZ: the texts up to the closing pair of zero units.
  base::Result<std::vector<std::string>> stringsValue(std::string_view name) const;
  base::Result<uint32_t> dwordValue(std::string_view name) const;
  base::Result<std::vector<regValue>> values() const;
  // The names of at most `most` values in the order they were first written (RegEnumValue).
  base::Result<std::vector<std::string>> valueNames(size_t most = SIZE_MAX) const;
  base::Result<std::vector<std::string>> subkeys() const;  // names as first written, sorted fold-wise
  // When the key or one of its values was last written, or a subkey added or removed
  // (RegQueryInfoKey): nanoseconds since 1970.
  base::Result<int64_t> lastWriteTime() const;
  // RegQueryInfoKey (KEY_QUERY_VALUE): the last-write time as lastWriteTime gives it, and the
  // numbers of values and of subkeys.
  struct info {
    int64_t lastWrite = 0;
    uint32_t values = 0;
    uint32_t subkeys = 0;
  };
  base::Result<info> queryInfo() const;

  base::Status setValue(std::string_view name, regType type, std::string_view data);
  base::Status setString(std::string_view name, std::string_view utf8) {
    return setValue(name, regType::sz, regStringData(utf8));
  }
  base::Status setDword(std::string_view name, uint32_t v) { return setValue(name, regType::dword, regDwordData(v)); }
  base::Status deleteValue(std::string_view name);

  // RegGetKeySecurity: the self-relative descriptor holding what info asks for (owner, group and
  // DACL need READ_CONTROL granted at open, the SACL SeSecurityPrivilege) written to buf, *size
  // set to its length; when *size bytes cannot hold it nothing is written, *size is set to the
  // length needed and the call fails with errInsufficientBuffer. A key without a stored
  // descriptor is owned by SYSTEM and has no DACL.
  base::Status getKeySecurity(uint32_t info, uint8_t* buf, uint32_t* size) const;
  // The key's security descriptor as SDDL text; empty when none was ever set.
  base::Result<std::string> security() const;
  base::Status setSecurity(std::string_view sddl);

  // RegNotifyChangeKeyValue, asynchronous: the first change that matches the filter, on this key
  // or with subtree below it, sets the event once and ends the registration. Needs KEY_NOTIFY
  // granted at open. Releasing the returned registration ends it early, as closing the key
  // handle does.
  base::Result<std::shared_ptr<regNotification>> notifyChange(bool subtree, uint32_t filter,
                                                              std::shared_ptr<autoResetEvent> event) const;

 private:
  friend class registry;
  regKey(registry* reg, rootHive h, std::string path, std::vector<std::string> folded, uint32_t access)
      : reg_(reg), hive_(h), path_(std::move(path)), folded_(std::move(folded)), access_(access) {}
  base::Status need(uint32_t right) const;
  base::Result<std::vector<std::string>> subkeyNames() const;  // unjudged
  registry* reg_;
  rootHive hive_;
  std::string path_;
  std::vector<std::string> folded_;  // where the key is stored: its view resolved
  uint32_t access_;                  // the rights granted at open
};

// A value as text: a string value (plain or expandable) as it stands, else an integer value (32 or
// 64 bits) in unsigned decimal, else the empty text.
std::string regString(const regKey& k, std::string_view name);

// A change notification on one key (and with subtree, everything below it). Every change made
// through the Registry that matches the filter signals it; wait() takes the signal, so one
// registration serves any number of waits (a Windows caller re-arms after each event).
class regWatch {
 public:
  bool wait(const base::context& ctx, base::duration d = base::duration(-1)) { return sig_->wait(ctx, d); }
  bool take() { return sig_->take(); }

 private:
  friend class registry;
  explicit regWatch(std::shared_ptr<base::wakeSignal> s) : sig_(std::move(s)) {}
  std::shared_ptr<base::wakeSignal> sig_;
};

class regNotification {
 public:
  explicit regNotification(std::shared_ptr<autoResetEvent> e) : event_(std::move(e)) {}

 private:
  friend class registry;
  std::shared_ptr<autoResetEvent> event_;
};

class registry {
 public:
  // root is the folder that holds one folder per hive.
  explicit registry(std::string root);
  // The store of this machine: <platform root>/registry, following the platform root as it
  // changes (HALVARINE_PLATFORM_ROOT, else /var/lib/halvarine-platform).
  static registry& system();

  // Key paths are "\"-separated (a "/" is part of a name, as on Windows); empty components from
  // leading, trailing or doubled separators are ignored. Names are at most 255 characters.
  // The rights asked for (generic ones mapped) are judged against the key's stored descriptor for
  // the process token; a key without one grants them all.
  base::Result<regKey> open(rootHive h, std::string_view path, uint32_t access = KEY_READ | KEY_WOW64_64KEY);
  // Opens or creates the key and every missing parent; created says whether the key is new. The
  // way tests and installers lay keys out: the rights asked for are granted unjudged.
  base::Result<regKey> create(rootHive h, std::string_view path, uint32_t access = KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              bool* created = nullptr);
  // Removes a key that has no subkeys (RegDeleteKey); ENOTEMPTY otherwise. 64-bit view.
  base::Status deleteKey(rootHive h, std::string_view path);
  // Removes a key with everything below it (RegDeleteTree). 64-bit view.
  base::Status deleteTree(rootHive h, std::string_view path);

  // The key must exist and grant KEY_NOTIFY (64-bit view); the watch lives as long as the
  // returned object.
  base::Result<std::shared_ptr<regWatch>> watch(rootHive h, std::string_view path, bool subtree,
                                                uint32_t filter = REG_NOTIFY_ALL);

  // GetNamedSecurityInfo of a key (SE_REGISTRY_KEY) by its object name: "MACHINE", "USERS",
  // "CLASSES_ROOT", "CONFIG" or "CURRENT_USER", then "\" and the path in the 64-bit view. The
  // self-relative descriptor holds what `info` asks for: owner, group and DACL need READ_CONTROL
  // of the key's descriptor, the SACL SeSecurityPrivilege enabled in the process token. A key
  // without a stored descriptor is owned by SYSTEM and has no DACL.
  base::Result<std::string> namedSecurity(std::string_view objectName, uint32_t info);

  std::string root() const;

 private:
  friend class regKey;
  struct watcher {
    rootHive hive;
    std::vector<std::string> folded;
    bool subtree;
    uint32_t filter;
    std::weak_ptr<base::wakeSignal> sig;  // a standing watch
    std::weak_ptr<regNotification> once;  // or a one-shot registration
  };
  base::Result<std::vector<std::string>> split(std::string_view path) const;
  std::string dirOf(rootHive h, const std::vector<std::string>& folded) const;
  // The rights granted of those asked for by the key stored in dir, or the refusal.
  base::Result<uint32_t> judge(const std::string& dir, uint32_t access) const;
  void notify(rootHive h, const std::vector<std::string>& folded, uint32_t what);
  static std::string fmtKey(rootHive h, std::string_view path);

  std::string root_;  // empty: the platform root's
  // One writer at a time inside the process; files are replaced by rename. Lock order: mu_, then
  // watchMu_ (a write tells the watchers while it still holds mu_).
  base::Mutex mu_ ACQUIRED_BEFORE(watchMu_);
  base::Mutex watchMu_;
  std::vector<watcher> watchers_ GUARDED_BY(watchMu_);
};

}  // namespace halvarine::platform
