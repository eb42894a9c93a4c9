// The change trigger of on-change items over registry keys: the key signature (last write time,
// value and subkey counts), the snapshot of an item's keys built from it, the registry's own
// change notifications armed on those keys, and the poller that signals the item's worker when
// either of them sees a change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/platform/registry.h"
#include "internal/platform/waitable.h"

namespace halvarine::agent {

// KEY_QUERY_VALUE | KEY_WOW64_64KEY: what registryInputSig opens a key with.
inline constexpr uint32_t kRegistrySigAccess = 0x101;
// Subkeys a snapshot opens below one item key.
inline constexpr int kRegistrySnapshotSubkeysMost = 256;

// "<last write ns>/<values>/<subkeys>"; "?" when the key's information cannot be queried.
std::string registryKeySig(const platform::regKey& key);

// Each key text of the item that is a registry path, as written, to its signature text:
// "absent" for a key that cannot be opened; with `recursive`, "|<relative path>=<sig>" per subkey
// (at most 256, depth first); for "registry_acl" and "effective_access" items, "|<SID><Type><Mask>"
// per DACL row.
std::map<std::string, std::string> registrySnapshot(const planItem& item);

// The notify filters (REG_NOTIFY_CHANGE_NAME, _LAST_SET, _SECURITY for items that read the keys'
// security, and REG_NOTIFY_THREAD_AGNOSTIC) and the rights a key is opened with for notification
// (KEY_NOTIFY | KEY_WOW64_64KEY).
inline constexpr uint32_t kRegNotifyFilter = 0x10000005, kRegNotifySecurityFilter = 0x1000000D;
inline constexpr uint32_t kRegNotifyAccess = 0x110;
inline constexpr base::duration kRegistrySnapshotEvery = std::chrono::seconds(10);
inline constexpr base::duration kRegistryWaitSlice = std::chrono::seconds(1);

// The registry's change notifications over an item's keys: one key opened for notification and one
// auto-reset event per key that could be armed. A notification is spent once signalled; rearm
// arms them all afresh.
class regNotifier {
 public:
  explicit regNotifier(planItem item) : item_(std::move(item)) {}
  ~regNotifier() { close(); }
  regNotifier(const regNotifier&) = delete;
  regNotifier& operator=(const regNotifier&) = delete;

  // Closes what is open and arms each key again; a key that cannot be opened or armed is passed
  // over (the snapshot still watches it).
  void rearm();
  // True when one of the first 64 events was signalled within the timeout; without events, or when
  // the wait fails, it sleeps the timeout.
  bool wait(const base::context& ctx, base::duration timeout);
  void close();
  size_t armed() const { return events_.size(); }

 private:
  struct armedKey {
    platform::regKey key;
    std::shared_ptr<platform::regNotification> registration;
  };
  planItem item_;
  std::vector<armedKey> keys_;
  std::vector<std::shared_ptr<platform::autoResetEvent>> events_;
};

// The trigger of an on-change item over registry keys, until the context ends: signals (without
// blocking: the receiver keeps one pending signal) when a notification arrives or when the
// snapshot taken every 10 s differs from the one before.
void pollRegistry(const base::context& ctx, const std::function<void()>& signal, const planItem& item);

// The signature of one key by its path; not ok (and empty) when the path is no registry path or
// the key cannot be opened.
std::pair<std::string, bool> registryInputSig(std::string_view path);

}  // namespace halvarine::agent
