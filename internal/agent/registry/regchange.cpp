/*
 * Watches the registry keys of one item and calls a signal when they change. pollRegistry drives
 * everything: it arms regNotifier, takes a first snapshot, then loops in one-second waits and
 * compares a new snapshot with the last every ten seconds. Notifications bring the quick answer
 * but are spent once fired, so the loop re-arms them after each signal; the snapshots also cover
 * keys that could not be armed. Signatures are compared as plain text, so their format matters
 * only in being the same from one round to the next.
 */
#include "internal/agent/registry/regchange.h"

#include <fmt/format.h>

#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/registry/regacl.h"
#include "internal/agent/registry/regread.h"

namespace halvarine::agent {

namespace {

// Picks both the security notify filter in rearm and the DACL rows in registrySnapshot. The two
// must agree, or one of the triggers would miss DACL changes for the item.
bool readsSecurity(std::string_view kind) { return kind == "registry_acl" || kind == "effective_access"; }

// The parts of the subkeys below key, depth first, each before those of its own subkeys; every
// subkey tried counts against the budget, one that fails to open as well.
void subkeyParts(const platform::regKey& key, const std::string& rel, int& budget, std::string& out) {
  auto names = key.subkeys();
  if (!names) return;
  for (const auto& name : *names) {
    // The budget is one counter shared by all levels, so once it is spent the callers stop at
    // their next name too. With 000, 000\Locked and then 001 onwards, 256 ends at 254.
    if (budget <= 0) return;
    budget--;
    std::string path = rel.empty() ? name : rel + "\\" + name;
    auto sub = key.open(name, kRegistryReadAccess);
    if (!sub) {
      out += "|" + path + "=?";
      continue;
    }
    out += "|" + path + "=" + registryKeySig(*sub);
    subkeyParts(*sub, path, budget, out);
  }
}

}  // namespace

std::string registryKeySig(const platform::regKey& key) {
  auto info = key.queryInfo();
  if (!info) return "?";
  return fmt::format("{}/{}/{}", info->lastWrite, info->values, info->subkeys);
}

std::map<std::string, std::string> registrySnapshot(const planItem& item) {
  std::map<std::string, std::string> snap;
  if (!item.source) return snap;
  const planSource& src = *item.source;
  for (const auto& text : src.keys) {
    auto path = splitRegistryPath(text);
    if (!path) continue;
    auto key = openRegistryPath(*path, kRegistryReadAccess);
    if (!key) {
      // Any failure to open gives this text, a denied key included; once the key can be opened its
      // signature differs and counts as a change.
      snap[text] = "absent";
      continue;
    }
    std::string sig = registryKeySig(*key);
    if (src.recursive) {
      int budget = kRegistrySnapshotSubkeysMost;
      subkeyParts(*key, "", budget, sig);
    }
    if (readsSecurity(item.kind))
      if (auto rows = registryACLEntries(text))
        for (const auto& r : *rows) sig += "|" + r.SID + r.Type + r.Mask;
    snap[text] = std::move(sig);
  }
  return snap;
}

void regNotifier::close() {
  keys_.clear();  // the registrations end with their keys
  events_.clear();
}

void regNotifier::rearm() {
  close();
  if (!item_.source) return;
  uint32_t filter = readsSecurity(item_.kind) ? kRegNotifySecurityFilter : kRegNotifyFilter;
  for (const auto& text : item_.source->keys) {
    std::string target = text;
    bool subtree = item_.source->recursive;
    // A pattern in the last name of an effective-access key: its parent is watched, with its subtree.
    if (item_.kind == "effective_access")
      if (auto kp = regKeyPattern(text); kp && kp->pattern) {
        // For HKLM\SOFTWARE\Vendors\App* this watches HKLM\SOFTWARE\Vendors, so a value set in
        // App1\Deep is reported as well.
        target = kp->parent;
        subtree = true;
      }
    auto path = splitRegistryPath(target);
    if (!path) continue;
    auto key = openRegistryPath(*path, kRegNotifyAccess);
    if (!key) continue;
    auto event = std::make_shared<platform::autoResetEvent>();
    auto reg = key->notifyChange(subtree, filter, event);
    if (!reg) continue;
    keys_.push_back({std::move(*key), std::move(*reg)});
    events_.push_back(std::move(event));
  }
}

bool regNotifier::wait(const base::context& ctx, base::duration timeout) {
  if (events_.empty()) {
    (void)base::sleepCtx(ctx, timeout);
    return false;
  }
  // Cut on a copy, so that events_ stays in step with keys_. Keys past the limit are left to the
  // snapshot.
  auto first = events_;
  if (first.size() > platform::kMaximumWaitObjects) first.resize(platform::kMaximumWaitObjects);
  auto got = platform::waitAny(ctx, first, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!got) {
    (void)base::sleepCtx(ctx, timeout);
    return false;
  }
  return got->has_value();
}

void pollRegistry(const base::context& ctx, const std::function<void()>& signal, const planItem& item) {
  regNotifier notifier(item);
  // Armed before the first snapshot: a change between the two is already in that snapshot, but its
  // notification is still pending.
  notifier.rearm();
  auto& clock = ctx.clock();
  auto prev = registrySnapshot(item);
  base::Time due = clock.now() + kRegistrySnapshotEvery;
  while (!ctx.done()) {
    if (notifier.wait(ctx, kRegistryWaitSlice)) {
      // prev is not refreshed here, so a change that also alters a signature signals a second time
      // at the next snapshot.
      signal();
      notifier.rearm();
    }
    if (clock.now() < due) continue;
    due = clock.now() + kRegistrySnapshotEvery;
    auto fresh = registrySnapshot(item);
    bool differs = fresh.size() != prev.size();
    for (const auto& [key, sig] : fresh) {
      auto was = prev.find(key);
      if (sig != (was == prev.end() ? std::string() : was->second)) differs = true;
    }
    if (differs) {
      signal();
      // A key that was absent when last armed may exist now, and this gives it a notification of
      // its own.
      notifier.rearm();
    }
    prev = std::move(fresh);
  }
}

std::pair<std::string, bool> registryInputSig(std::string_view path) {
  auto split = splitRegistryPath(path);
  if (!split) return {"", false};
  auto key = openRegistryPath(*split, kRegistrySigAccess);
  if (!key) return {"", false};
  return {registryKeySig(*key), true};
}

}  // namespace halvarine::agent
