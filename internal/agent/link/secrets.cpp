/*
 * Keeps monitoring accounts for databases: a delivery is checked, opened with the device's
 * envelope key, protected again for this machine and written to disk before it is acknowledged. A
 * probe asks for an account by name, gets it decrypted on demand, and reports back whether the
 * database took it; a refusal holds that version back for an hour. The held accounts and the
 * refusals share one mutex, and reports go out after it is released. At start the store is filled
 * from its file and given its report function before it is published to the process.
 */
#include "internal/agent/link/secrets.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <ctime>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/link/envelope.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/dpapi.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::fail;

namespace {

// Limit in bytes on an opened delivery, checked before it is parsed: 1024 bytes pass, 1025 are
// answered "value_invalid".
constexpr size_t kMaxPlaintext = 1024;

// Compiled once, on first use. The match covers the whole name and is case-sensitive:
// "db/redis-6379" passes, "db/Redis-6379" and a name with a sixth digit do not.
const RE2& namePattern() {
  static const RE2 re("^db/(postgresql|mysql|redis|mongodb|mssql|elasticsearch|rabbitmq)-[0-9]{1,5}$");
  return re;
}

// "HH:MM UTC".
std::string hhmmUTC(base::Time t) {
  // Only hour and minute are kept, which is enough for a pause of one hour. gmtime_r writes to a
  // local struct, so threads do not share a buffer.
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:02d}:{:02d} UTC", tm.tm_hour, tm.tm_min);
}

struct accountPlain {
  std::string user, password;
};

// Used both for a fresh delivery and for an account read back from the store. An empty password is
// not an error here; onSecret checks for that itself.
base::Result<accountPlain> decodePlain(std::string_view text) {
  accountPlain p;
  auto st =
      base::json::binder().str("user", p.user).str("password", p.password).decode(text, base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  // Parsed a second time so that JSON which is not an object is refused, whatever the lenient
  // decoding made of it.
  auto v = base::json::parse(text);
  if (!v || !v->is_object()) return fail("not a JSON object");
  return p;
}

// Atomic, so a probe on another thread loads a whole pointer, and its copy keeps the store alive
// even if another one is published meanwhile.
std::atomic<std::shared_ptr<secretStore>> processStore;

}  // namespace

bool validSecretName(std::string_view name) { return RE2::FullMatch(name, namePattern()); }

// put protects and account opens under the same name. If the two ever differed, the blobs already
// kept could not be opened.
base::Result<std::string> dpapi(std::string_view data, std::string_view name, bool protect) {
  return protect ? platform::protectData(data, name) : platform::unprotectData(data, name);
}

std::string secretAck(std::string_view name, int64_t version, std::string_view result, std::string_view reason,
                      int64_t ts) {
  bj::object body;
  body.emplace("name", name);
  body.emplace("version", version);
  body.emplace("result", result);
  // The key is left out altogether when there is no reason, as in the answers for "stored" and
  // "removed".
  if (!reason.empty()) body.emplace("reason", reason);
  bj::object m;
  m.emplace("t", "secret_ack");
  m.emplace("ts", ts);
  m.emplace("body", std::move(body));
  return bj::serialize(m);
}

std::optional<std::map<std::string, int64_t>> secretStore::versions() {
  base::mutexLock lk(mu);
  if (held.empty()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (const auto& [n, h] : held) out.emplace(n, h.version);
  return out;
}

std::vector<std::string> secretStore::names() {
  std::vector<std::string> out;
  {
    base::mutexLock lk(mu);
    for (const auto& [n, h] : held) {
      std::string line = fmt::format("{} (version {})", n, h.version);
      // A refusal is shown only if it concerns the version now held. The hour is not looked at
      // here, so the note stays until the account works or is replaced.
      if (auto r = refused.find(n); r != refused.end() && r->second.version == h.version)
        line += ", refused by the database at " + hhmmUTC(r->second.at);
      out.push_back(std::move(line));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Three outcomes: an unknown name is no error but an account with found = false; a version refused
// less than an hour ago is an error; otherwise the blob is opened. The entries are copied under
// the lock, so the decryption runs without it.
base::Result<secretStore::account_t> secretStore::account(std::string_view name) {
  std::optional<heldSecret> h;
  std::optional<secretRefusal> r;
  {
    base::mutexLock lk(mu);
    if (auto it = held.find(std::string(name)); it != held.end()) h = it->second;
    if (auto it = refused.find(std::string(name)); it != refused.end()) r = it->second;
  }
  if (!h) return account_t{};
  // Refused at 14:20 UTC, the account is held back until 15:20, the time the message names, and is
  // handed out again from exactly then. A refusal of another version does not count.
  if (r && r->version == h->version && clock_.now() - r->at < std::chrono::hours(1))
    return fail(
        fmt::format("the database refused the monitoring account KYV holds for {} (version {}); it is tried "
                    "again after {} or when a new password is entered in KYV",
                    name, h->version, hhmmUTC(r->at + std::chrono::hours(1))));
  auto raw = base::decodeBase64Std(h->blob);
  // Damaged base64 and a blob that does not open end in the same message, since the remedy is the
  // same: enter the account again.
  base::Result<std::string> plain = raw ? dpapi(*raw, name, false) : base::Result<std::string>(fail("base64"));
  if (!plain)
    return fail(
        fmt::format("the monitoring account kept for {} cannot be opened on this server; enter it again in KYV", name));
  auto p = decodePlain(*plain);
  if (!p) return fail(fmt::format("the monitoring account kept for {} is not readable; enter it again in KYV", name));
  return account_t{std::move(p->user), std::move(p->password), true};
}

// Each refusal restarts the hour, but only the first one for a version is reported. A name no
// longer held is ignored.
void secretStore::noteRefused(std::string_view name) {
  int64_t version = 0;
  bool report = false;
  {
    base::mutexLock lk(mu);
    auto it = held.find(std::string(name));
    if (it == held.end()) return;
    version = it->second.version;
    // Creates an entry with version 0 and an unset time when there is none, which the next line
    // takes as not yet reported.
    auto& r = refused[std::string(name)];
    report = !(r.version == version && r.at != base::Time{});
    r = secretRefusal{version, clock_.now()};
  }
  // Called after the lock is released, so the report function may itself use the store.
  if (report && tell) tell(std::string(name), version, "refused");
}

// Without a recorded refusal this returns at once, so ordinary successes send nothing. Otherwise
// the refusal is dropped, and "stored" is reported again if it was for the version still held.
void secretStore::noteWorked(std::string_view name) {
  int64_t version = 0;
  bool report = false;
  {
    base::mutexLock lk(mu);
    auto r = refused.find(std::string(name));
    if (r == refused.end()) return;
    auto it = held.find(std::string(name));
    report = it != held.end() && r->second.version == it->second.version;
    if (report) version = it->second.version;
    refused.erase(r);
  }
  if (report && tell) tell(std::string(name), version, "stored");
}

// Memory and file change together: the new entry goes in, the file is written, and if that fails
// the former entry is put back or the new one taken out. The refusal is cleared only after the
// save, so a new password is tried at once.
base::Status secretStore::put(std::string_view name, int64_t version, std::string_view plaintext) {
  auto blob = dpapi(plaintext, name, true);
  if (!blob) return std::unexpected(blob.error());
  base::mutexLock lk(mu);
  std::string key(name);
  std::optional<heldSecret> before;
  if (auto it = held.find(key); it != held.end()) before = it->second;
  held[key] = heldSecret{version, base::base64Std(*blob)};
  if (auto st = save(); !st) {
    if (before)
      held[key] = *before;
    else
      held.erase(key);
    return st;
  }
  refused.erase(key);
  return base::ok();
}

base::Status secretStore::remove(std::string_view name) {
  base::mutexLock lk(mu);
  auto it = held.find(std::string(name));
  // Removing what is not held succeeds without writing the file, so a repeated removal is
  // acknowledged like the first.
  if (it == held.end()) return base::ok();
  heldSecret before = it->second;
  held.erase(it);
  if (auto st = save(); !st) {
    held.emplace(std::string(name), std::move(before));
    return st;
  }
  refused.erase(std::string(name));
  return base::ok();
}

// Writes the whole map each time, replacing the file in one step with access for the owner only.
// The caller holds the lock, so the file matches one state of the map.
base::Status secretStore::save() {
  bj::object o;
  for (const auto& [n, h] : held) {
    bj::object e;
    e.emplace("version", h.version);
    e.emplace("blob", h.blob);
    o.emplace(n, std::move(e));
  }
  return writeFileAtomic(path_, bj::serialize(o), 0600);
}

std::shared_ptr<secretStore> loadSecrets(base::logger& log, const std::string& dataDir, base::clockSource& clock,
                                         std::function<void(std::string)> enqueue) {
  auto store = std::make_shared<secretStore>(dataFile(dataDir, "secrets.json"), clock);
  auto data = readRegular(dataFile(dataDir, "secrets.json"), 16 << 20);
  if (!data) {
    // A missing file is the normal state before the first delivery and is not logged. The read is
    // limited to 16 MiB.
    if (!base::isNotExist(data.error())) log.warn("SECRETS_FILE_INVALID", {{"reason", data.error()}});
  } else {
    std::map<std::string, heldSecret> held;
    bool good = false;
    if (auto v = base::json::parse(*data); v && v->is_object()) {
      good = true;
      // All or nothing: one entry that does not decode discards the whole file, and the store
      // starts empty.
      for (const auto& kv : v->as_object()) {
        heldSecret h;
        if (!base::json::binder()
                 .integer("version", h.version)
                 .str("blob", h.blob)
                 .decode(kv.value(), base::json::parseMode::lenient) ||
            !kv.value().is_object()) {
          good = false;
          break;
        }
        held.emplace(std::string(kv.key()), std::move(h));
      }
    }
    if (good)
      store->setHeld(std::move(held));
    else
      log.warn("SECRETS_FILE_INVALID", {{"reason", "not a JSON object; the center delivers again"}});
  }
  // The logger and the clock are captured by reference, so both must outlive the store. An empty
  // enqueue only drops the acknowledgement; a refusal is logged either way.
  store->setTell([&log, &clock, enqueue = std::move(enqueue)](const std::string& name, int64_t version,
                                                              const std::string& result) {
    if (enqueue) enqueue(secretAck(name, version, result, "", base::unixSeconds(clock.now())));
    if (result == "refused") log.warn("SECRET_REFUSED_BY_DATABASE", {{"name", name}, {"version", version}});
  });
  // Published last, when the accounts and the report function are in place, because setTell takes
  // no lock.
  publishSecretStore(store);
  return store;
}

void publishSecretStore(std::shared_ptr<secretStore> s) { processStore.store(std::move(s)); }
std::shared_ptr<secretStore> secretStoreInUse() { return processStore.load(); }

// A field that is absent or has the wrong type keeps its default, and the checks then turn it
// down: no name gives "name_unknown", a version sent as text stays 0 and gives "version_invalid".
void secretDelivery::onSecret(const bj::object& message) {
  std::string name;
  int64_t version = 0;
  bool removal = false;
  if (auto it = message.find("name"); it != message.end() && it->value().is_string())
    name = std::string(it->value().as_string());
  if (auto it = message.find("version"); it != message.end() && it->value().is_int64())
    version = it->value().as_int64();
  if (auto it = message.find("remove"); it != message.end() && it->value().is_bool()) removal = it->value().as_bool();

  // Every path ends here exactly once. An empty reason means success, and only then are the probes
  // run again, to pick up the change.
  auto answer = [&](std::string_view result, std::string_view reason) {
    if (enqueue) enqueue(secretAck(name, version, result, reason, base::unixSeconds(clock.now())));
    if (!reason.empty())
      log.warn("SECRET_REJECTED", {{"name", name}, {"version", version}, {"why", reason}});
    else if (result == "stored")
      log.info("SECRET_STORED", {{"name", name}, {"version", version}});
    else
      log.info("SECRET_REMOVED", {{"name", name}, {"version", version}});
    if (reason.empty() && rerunProbes) rerunProbes();
  };

  if (!validSecretName(name)) return answer("rejected", "name_unknown");
  if (version < 1) return answer("rejected", "version_invalid");
  if (!store) return answer("rejected", "no_store");
  // A removal carries no account, so it is done before the envelope is looked at and works without
  // a device key.
  if (removal) {
    if (!store->remove(name)) return answer("rejected", "not_persisted");
    return answer("removed", "");
  }
  auto env = envelopeOf(message);
  std::optional<std::string> dev = this->env ? this->env->deviceId() : std::nullopt;
  // The local env is the message's envelope, this->env the device's own state. A message without
  // an envelope, or a device without key or id, gives "no_envelope_key"; an envelope that cannot
  // be read gives "envelope_invalid" on the next line.
  if (env && (!*env || !this->env || !this->env->envKey() || !dev)) return answer("rejected", "no_envelope_key");
  if (!env) return answer("rejected", "envelope_invalid");
  // Device id, name and version go in as associated data, so an envelope sealed for version 3 does
  // not open as version 4 or under another name.
  auto plain = openEnvelope(**env, kLabelSecret, secretAD(*dev, name, version), *this->env->envKey());
  if (!plain) return answer("rejected", "envelope_invalid");
  auto p = plain->size() <= kMaxPlaintext ? decodePlain(*plain) : base::Result<accountPlain>(fail("too long"));
  if (!p || p->password.empty()) return answer("rejected", "value_invalid");
  // Keeps the text as it was delivered, not the decoded fields; account decodes it again on each
  // request. "stored" is answered only once the file is written.
  if (!store->put(name, version, *plain)) return answer("rejected", "not_persisted");
  answer("stored", "");
}

}  // namespace halvarine::agent
