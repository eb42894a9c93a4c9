/*
 * Turns a registry item into one observation. runRegistry begins it, and registryRun then opens
 * each key, reads its values, walks its subkeys when the item is recursive and hands the collected
 * data to finish. A key, subkey or value that fails leaves an error line and a reason while the
 * run goes on with the rest. Values of all keys share one flat object, named by their path below
 * the item key. openRegistryPath also serves the change trigger.
 */
#include "internal/agent/registry/regread.h"

#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/registry/regrun.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The match is exact and in upper case, so callers pass the short hive that splitRegistryPath
// gives, not the text of the item. std::less<> lets a string_view be looked up without building a
// string.
const std::map<std::string, platform::rootHive, std::less<>>& hiveKeys() {
  static const std::map<std::string, platform::rootHive, std::less<>> m = {
      {"HKLM", platform::rootHive::HKLM}, {"HKCU", platform::rootHive::HKCU}, {"HKU", platform::rootHive::HKU},
      {"HKCR", platform::rootHive::HKCR}, {"HKCC", platform::rootHive::HKCC},
  };
  return m;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// A typed read that failed because the value has another type: the next form is tried.
bool otherType(const base::Error& e) { return e.is(platform::errUnexpectedType()); }

// One run of a registry item: the values and key entries so far.
class registryRun : registryItemRun {
 public:
  using registryItemRun::registryItemRun;

  void run() {
    eachKey([&](const std::string& text, const registryPath& path) {
      auto key = openRegistryPath(path, kRegistryReadAccess);
      if (!key) {
        // A missing key is an answer, not a failure: it gets an entry and the status stays as it
        // was. A key that fails otherwise gets no entry, since nothing is known of it.
        if (base::isNotExist(key.error())) {
          keys_.emplace_back(bj::object{{"key", text}, {"exists", false}});
        } else {
          b_.errorf(text + ": " + key.error().text());
          failed(base::isPermission(key.error()) ? "access_denied" : "source_unreadable");
        }
        return;
      }
      keys_.emplace_back(bj::object{{"key", text}, {"exists", true}});
      opened_ = true;
      readValues(*key, text, "");
      if (src_.recursive) {
        int64_t subkeys = 0;
        walk(*key, text, "", subkeys);
      }
    });
    // A denied key alone ends as "error"; a missing key beside a denied one leaves an entry and
    // stays "partial".
    if (status_ == "partial" && keys_.empty()) status_ = "error";
    // Counted before the moves below, which take the contents the log line still has to report.
    int64_t keyCount = int64_t(keys_.size()), valueCount = int64_t(values_.size());
    bj::object data{{"values", std::move(values_)}, {"exists", opened_}, {"keys", std::move(keys_)}};
    if (truncated_) data["truncated"] = true;
    finish(std::move(data));
    host_.log().info("registry observation",
                     {{"item", item_.id}, {"keys", keyCount}, {"values", valueCount}, {"status", status_}});
  }

 private:
  // The values of an open key shown as `display`, their names in `values` led by `prefix`.
  void readValues(const platform::regKey& key, const std::string& display, const std::string& prefix) {
    std::vector<std::string> names = src_.values;
    if (names.empty()) {
      // One name more than the limit is asked for, so that a 65th shows there was something to
      // cut. Names given by the item skip both the listing and the limit.
      auto listed = key.valueNames(kRegistryValuesMost + 1);
      if (!listed) {
        b_.errorf(display + ": " + listed.error().text());
        failed("source_unreadable");
      } else {
        names = std::move(*listed);
      }
      if (names.size() > kRegistryValuesMost) {
        names.resize(kRegistryValuesMost);
        truncated_ = true;
        b_.errorf(fmt::format("{}: more than {} values; name the values the pack needs (source.values)", display,
                              kRegistryValuesMost));
        // The cut takes the reason only when nothing failed before, so an earlier "invalid_value"
        // is kept.
        if (status_ == "ok") failed("quota_exceeded");
      }
    }
    for (const auto& name : names) {
      auto v = readRegistryValue(b_, key, name);
      if (v) {
        // The default value has an empty name, so that of subkey A is stored as "A\". Two item
        // keys with the same relative name share one slot, and the later key wins.
        values_[prefix + name] = std::move(*v);
      } else if (!base::isNotExist(v.error())) {
        b_.errorf(display + "\\" + name + ": " + v.error().text());
        failed("source_unreadable");
      }
    }
  }

  // Depth first below an open key, a subkey's values before its own subkeys, at most
  // kRegistrySubkeysMost subkeys counted for the item key.
  void walk(const platform::regKey& key, const std::string& display, const std::string& prefix, int64_t& subkeys) {
    auto names = key.subkeys();
    if (!names) {
      b_.errorf(display + ": " + names.error().text());
      failed("source_unreadable");
      return;
    }
    for (const auto& name : *names) {
      // Tested only when a name is left, so exactly 256 subkeys raise no error. When the limit is
      // met deep down, each level above with names still to visit reports it too.
      if (subkeys >= kRegistrySubkeysMost) {
        b_.errorf(fmt::format("{}: more than {} subkeys; the rest is not read", display, kRegistrySubkeysMost));
        failed("quota_exceeded");
        return;
      }
      ++subkeys;  // before the open: a subkey that fails to open counts too
      auto sub = key.open(name, kRegistryReadAccess);
      if (!sub) {
        b_.errorf(display + "\\" + name + ": " + sub.error().text());
        failed(base::isPermission(sub.error()) ? "access_denied" : "source_unreadable");
        continue;
      }
      readValues(*sub, display + "\\" + name, prefix + name + "\\");
      walk(*sub, display + "\\" + name, prefix + name + "\\", subkeys);
    }
  }

  bj::object values_;
  bj::array keys_;
  bool opened_ = false, truncated_ = false;
};

}  // namespace

std::optional<platform::rootHive> hiveKey(std::string_view shortHive) {
  auto it = hiveKeys().find(shortHive);
  if (it == hiveKeys().end()) return std::nullopt;
  return it->second;
}

base::Result<platform::regKey> openRegistryPath(const registryPath& path, uint32_t access) {
  auto hive = hiveKey(path.hive);
  if (!hive) return base::fail(base::Error::sys(EINVAL, "unknown hive " + path.hive));
  return platform::registry::system().open(*hive, path.subkey, access);
}

// The stored type is found by trying: a read goes on to the next form only on a type mismatch. Any
// other error ends it, so a DWORD of three bytes fails instead of being shown as raw data.
base::Result<bj::value> readRegistryValue(obsBuilder& b, const platform::regKey& key, std::string_view name) {
  auto number = key.integerValue(name);
  if (number) return bj::value(number->first);
  if (!otherType(number.error())) return base::fail(number.error());
  auto text = key.stringValue(name);
  if (text) return bj::value(maskCell(b, name, *text));
  if (!otherType(text.error())) return base::fail(text.error());
  auto texts = key.stringsValue(name);
  if (texts) {
    bj::array out;
    // Each text is masked by itself, so the list keeps its length.
    for (const auto& t : *texts) out.emplace_back(maskCell(b, name, t));
    return bj::value(std::move(out));
  }
  if (!otherType(texts.error())) return base::fail(texts.error());
  auto raw = key.value(name);
  if (!raw) return base::fail(raw.error());
  uint32_t type = uint32_t(raw->type);
  // 4,096 bytes still go out as base64, 4,097 as a digest. The digest form returns before the name
  // is judged.
  if (raw->data.size() > kRegistryRawMost)
    return bj::value(fmt::format("type{}:sha256:{}:bytes={}", type, sha256Hex(raw->data), raw->data.size()));
  std::string out = fmt::format("type{}:base64:{}", type, base::base64Std(raw->data));
  // The whole rendered text is handed over, type prefix included. Empty data has nothing to mask
  // and stays "type0:base64:" or the like.
  if (!raw->data.empty() && b.o.SecretName(name)) out = mask::Secret(b.o, out, name);
  return bj::value(out);
}

void runRegistry(fileHost& host, const base::context&, const planItem& item) {
  auto b = host.beginObs("registry", item);
  if (!b) return;
  registryRun(host, item, *b).run();
}

}  // namespace halvarine::agent
