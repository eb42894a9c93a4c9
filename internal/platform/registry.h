// Stands for the Windows registry: five hives of keys holding typed values (raw bytes as Windows
// stores them), a security descriptor (SDDL) per key and change notifications (RegNotifyChangeKeyValue).
// File-backed under <platform root>/registry; tests give a Registry their own folder or set HALVARINE_PLATFORM_ROOT.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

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

// Access rights asked for when a key is opened (Windows values).
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Filters of a change notification (REG_NOTIFY_CHANGE_*).
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;  // subkey added or removed
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;  // value set or removed
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr uint32_t REG_NOTIFY_ALL = 0xF;

// Errors carry errno so that base::isNotExist / isPermission tell them apart:
// a missing key or value is ENOENT, a right not asked for at open EACCES, a bad name EINVAL.

class registry;

// An open key: the path it was opened by and the rights asked for. Operations re-read the
// backing files, so a key deleted meanwhile answers ENOENT, as a handle to a deleted key does.
class regKey {
 public:
  rootHive hive() const { return hive_; }
  const std::string& path() const { return path_; }  // as written at open, "\"-separated

  base::Result<regValue> value(std::string_view name) const;
  // A REG_SZ or REG_EXPAND_SZ value as UTF-8; another type is EINVAL ("unexpected value type").
  base::Result<std::string> stringValue(std::string_view name) const;
  base::Result<uint32_t> dwordValue(std::string_view name) const;
  base::Result<std::vector<regValue>> values() const;
  base::Result<std::vector<std::string>> subkeys() const;  // names as first written, sorted fold-wise

  base::Status setValue(std::string_view name, regType type, std::string_view data);
  base::Status setString(std::string_view name, std::string_view utf8) {
    return setValue(name, regType::sz, regStringData(utf8));
  }
  base::Status setDword(std::string_view name, uint32_t v) { return setValue(name, regType::dword, regDwordData(v)); }
  base::Status deleteValue(std::string_view name);

  // The key's security descriptor as SDDL text; empty when none was ever set.
  base::Result<std::string> security() const;
  base::Status setSecurity(std::string_view sddl);

 private:
  friend class registry;
  regKey(registry* reg, rootHive h, std::string path, std::vector<std::string> folded, uint32_t access)
      : reg_(reg), hive_(h), path_(std::move(path)), folded_(std::move(folded)), access_(access) {}
  base::Status need(uint32_t right) const;
  registry* reg_;
  rootHive hive_;
  std::string path_;
  std::vector<std::string> folded_;
  uint32_t access_;
};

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

class registry {
 public:
  // root is the folder that holds one folder per hive.
  explicit registry(std::string root);
  // The store of this machine: <platform root>/registry, following the platform root as it
  // changes (HALVARINE_PLATFORM_ROOT, else /var/lib/halvarine-platform).
  static registry& system();

  // Key paths are "\"-separated (a "/" is part of a name, as on Windows); empty components from
  // leading, trailing or doubled separators are ignored. Names are at most 255 characters.
  base::Result<regKey> open(rootHive h, std::string_view path, uint32_t access = KEY_READ);
  // Opens or creates the key and every missing parent; created says whether the key is new.
  base::Result<regKey> create(rootHive h, std::string_view path, uint32_t access = KEY_ALL_ACCESS,
                              bool* created = nullptr);
  // Removes a key that has no subkeys (RegDeleteKey); ENOTEMPTY otherwise.
  base::Status deleteKey(rootHive h, std::string_view path);
  // Removes a key with everything below it (RegDeleteTree).
  base::Status deleteTree(rootHive h, std::string_view path);

  // The key must exist; the watch lives as long as the returned object.
  base::Result<std::shared_ptr<regWatch>> watch(rootHive h, std::string_view path, bool subtree,
                                                uint32_t filter = REG_NOTIFY_ALL);

  std::string root() const;

 private:
  friend class regKey;
  struct watcher {
    rootHive hive;
    std::vector<std::string> folded;
    bool subtree;
    uint32_t filter;
    std::weak_ptr<base::wakeSignal> sig;
  };
  base::Result<std::vector<std::string>> split(std::string_view path) const;
  std::string dirOf(rootHive h, const std::vector<std::string>& folded) const;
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
