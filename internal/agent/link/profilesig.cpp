/*
 * Decides whether a collection profile is accepted, by checking its signature against the agent's
 * own set of publish keys. verifyProfile decodes the raw document, checks the ids of its pack
 * keys, gathers the trusted keys through publishKeys, widens that set with the profile's signed
 * rotations and then checks the profile's own signature. It stores nothing: newly trusted keys
 * come back in the result, and keepLearned merges them into profile-keys.json, where the next
 * publishKeys call finds them. A key's id is recomputed from its bytes before the key enters the
 * trusted set.
 */
#include "internal/agent/link/profilesig.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/link/enrolment.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/store/store.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::json::binder;
constexpr auto kLenient = base::json::parseMode::lenient;

const base::Error& errSignatureInvalid() {
  static const base::Error e("signature_invalid");
  return e;
}

std::string ed25519KeyID(std::string_view key) {
  // The explicit length 12 is needed because the prefix ends in a zero byte, which a plain C
  // string constructor would drop, giving a different id for the same key. With a 32-byte key the
  // hashed input is 44 bytes.
  return c05::KeyID(std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + std::string(key));
}

base::Result<std::string> decodeKey(std::string_view text) {
  auto k = base::decodeBase64Std(text);
  // The size check also refuses empty text, so callers can rely on exactly 32 bytes.
  if (!k || k->size() != 32) return base::fail("not a raw Ed25519 key (base64)");
  return *k;
}

namespace {

std::string keysFile(Agent& a) { return dataFile(a.DataDir, "profile-keys.json"); }

// A file that cannot be read, is not JSON or has no "keys" object gives an empty map rather than
// an error, so the agent goes on with its other key sources. Entries that are not strings are
// skipped one by one.
std::map<std::string, std::string> readLearned(Agent& a) {
  std::map<std::string, std::string> out;
  auto data = readStateFile(hostPath(keysFile(a)), 1 << 20);
  if (!data) return out;
  auto v = base::json::parse(*data);
  if (!v || !v->is_object()) return out;
  auto* keys = v->as_object().if_contains("keys");
  if (!keys || !keys->is_object()) return out;
  for (const auto& kv : keys->as_object())
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  return out;
}

struct docSig {
  std::string alg, key_id, value;
};

// The returned function holds references, so s and present must outlive the decode call. present
// is set before the value is decoded, which lets verifyProfile tell an absent signature from one
// with empty fields.
binder::memberFn sigInto(docSig& s, bool& present) {
  return [&s, &present](const bj::value& v) -> base::Status {
    present = true;
    return binder().str("alg", s.alg).str("key_id", s.key_id).str("value", s.value).decode(v, kLenient);
  };
}

base::Error refuse(const std::string& detail) {
  return base::Error(fmt::format("{}: {} (KYV-E-PROFILE-SIGNATURE)", errSignatureInvalid().text(), detail),
                     errSignatureInvalid());
}

}  // namespace

std::map<std::string, std::string> publishKeys(Agent& a) {
  std::map<std::string, std::string> out;
  // Each source passes through here, and the map key is computed from the decoded bytes rather
  // than taken from the source. Empty text is dropped silently as "not set"; malformed text is
  // logged and skipped, so one bad entry does not cost the agent its other keys.
  auto add = [&](const std::string& text, const char* source) {
    auto k = decodeKey(text);
    if (!k) {
      if (!text.empty()) a.Log.warn("profile publish key ignored", {{"source", source}, {"err", k.error()}});
      return;
    }
    out.emplace(ed25519KeyID(*k), *k);
  };
  store::Store s{a.DataDir};
  if (auto d = s.Device(); d && !d->device_id.empty()) {
    if (auto t = s.Trust(d->profile_id)) add(t->profile_pub, "enrolment");
  }
  if (auto c = a.currentCfg())
    for (const auto& k : c->ProfileKeys) add(k, "agent.conf profile_keys");
  // The id stored in the file is ignored; add computes it again, so an edited id cannot stand for
  // another key.
  for (const auto& [id, pub] : readLearned(a)) add(pub, "rotation");
  return out;
}

base::Result<profileSigResult> verifyProfile(Agent& a, std::string_view raw) {
  struct packKey {
    std::string key_id, publisher, public_key;
  };
  struct rotation {
    std::string key_id, public_key;
    docSig sig;
    bool signed_ = false;
  };
  docSig sig;
  bool hasSig = false;
  std::vector<packKey> packs;
  std::vector<rotation> rots;
  auto st = binder()
                .custom("signature", sigInto(sig, hasSig))
                .array("pack_keys",
                       [&](const bj::value& e, size_t) -> base::Status {
                         packKey k;
                         auto r = binder()
                                      .str("key_id", k.key_id)
                                      .str("publisher", k.publisher)
                                      .str("public_key", k.public_key)
                                      .decode(e, kLenient);
                         packs.push_back(k);
                         return r;
                       })
                .array("publish_key_rotation",
                       [&](const bj::value& e, size_t) -> base::Status {
                         rotation r;
                         auto res = binder()
                                        .str("key_id", r.key_id)
                                        .str("public_key", r.public_key)
                                        .custom("signature", sigInto(r.sig, r.signed_))
                                        .decode(e, kLenient);
                         rots.push_back(r);
                         return res;
                       })
                .decode(raw, kLenient);
  if (!st) return std::unexpected(st.error());
  // These checks come before the Dev setting is looked at, so a pack key with a wrong id is
  // refused in dev mode too.
  for (size_t i = 0; i < packs.size(); i++) {
    auto k = decodeKey(packs[i].public_key);
    if (!k) return std::unexpected(refuse(fmt::format("pack_keys[{}]: {}", i, k.error().text())));
    if (std::string own = ed25519KeyID(*k); own != packs[i].key_id)
      return std::unexpected(
          refuse(fmt::format("pack_keys[{}]: key_id {}, the key's own id is {}", i, packs[i].key_id, own)));
  }
  auto cfg = a.currentCfg();
  // With no settings loaded dev is false, so the strict path applies. Dev mode accepts an unsigned
  // profile or one signed by an unknown key, but still refuses another algorithm or a bad
  // signature under a known key.
  bool dev = cfg && cfg->Dev;
  if (!hasSig || sig.value.empty()) {
    if (dev) return profileSigResult{"skipped_dev", "", {}};
    return std::unexpected(refuse("unsigned profile"));
  }
  if (sig.alg != "Ed25519")
    return std::unexpected(refuse(fmt::format("signature alg {}, Ed25519 required", base::goQuote(sig.alg))));
  auto trusted = publishKeys(a);
  std::map<std::string, std::string> learned;
  // Rotations may be listed in any order, so passes repeat until one adds nothing. With A trusted
  // and the list "C signed by B, B signed by A", the first pass skips C and adds B, the second
  // adds C and the third ends the loop. Each repeated pass has added at least one key from a
  // finite list, so the loop terminates.
  for (bool more = true; more;) {
    more = false;
    for (const auto& r : rots) {
      // An entry whose signer is not trusted yet is skipped, not refused, because a later pass may
      // add that signer. Skipping ids already trusted handles duplicates and keeps the loop
      // finite.
      if (trusted.contains(r.key_id) || !trusted.contains(r.sig.key_id) || r.sig.alg != "Ed25519") continue;
      auto k = decodeKey(r.public_key);
      if (!k || ed25519KeyID(*k) != r.key_id)
        return std::unexpected(refuse(fmt::format("publish_key_rotation {}: key id does not match the key", r.key_id)));
      // A rotation's signature covers just these two members, rebuilt from the decoded values, so
      // the signer must have signed the same pair.
      std::vector<c05::memberEntry> m;
      m.push_back({"key_id", c05::jsonValue::string(r.key_id)});
      m.push_back({"public_key", c05::jsonValue::string(r.public_key)});
      auto input = c05::SigningInput(c05::kTagPack, c05::jsonValue::object(std::move(m)));
      if (!input || !c05::VerifyEd25519(trusted.at(r.sig.key_id), *input, r.sig.value))
        return std::unexpected(
            refuse(fmt::format("publish_key_rotation {}: not signed by trusted key {}", r.key_id, r.sig.key_id)));
      // trusted holds the raw 32 bytes for verification, while learned keeps the base64 text, the
      // form in which keepLearned writes it and publishKeys decodes it.
      trusted.emplace(r.key_id, *k);
      learned[r.key_id] = r.public_key;
      more = true;
    }
  }
  // The set now includes keys added by the rotations above, so a profile can introduce a new key
  // and be signed by it.
  if (auto it = trusted.find(sig.key_id); it != trusted.end()) {
    auto input = c05::DocumentInput(c05::kTagPack, raw);
    if (!input) return std::unexpected(input.error());
    if (!c05::VerifyEd25519(it->second, *input, sig.value))
      return std::unexpected(
          refuse(fmt::format("signature by {} does not verify: the profile was changed after signing", sig.key_id)));
    // Learned keys leave only with a verified profile; both dev results carry an empty map, so
    // rotations from a profile that was not verified are not kept.
    return profileSigResult{"verified", sig.key_id, learned};
  }
  if (dev) return profileSigResult{"skipped_dev", sig.key_id, {}};
  std::string ids;
  for (const auto& [id, _] : trusted) ids += (ids.empty() ? "" : " ") + id;
  return std::unexpected(
      refuse(fmt::format("signed by key_id {}, not a publish key of this agent [{}]", sig.key_id, ids)));
}

// Merges into what the file already holds, since the file is rewritten whole and earlier rotations
// would otherwise be lost. An empty map leaves the file untouched. A failed write is only logged,
// so the keys are then missing from later publishKeys calls.
void keepLearned(Agent& a, const std::map<std::string, std::string>& learned) {
  if (learned.empty()) return;
  auto keys = readLearned(a);
  for (const auto& [id, pub] : learned) {
    keys[id] = pub;
    a.Log.info("PROFILE_KEY_ROTATED", {{"key_id", id}});
  }
  bj::object inner;
  for (const auto& [id, pub] : keys) inner.emplace(id, pub);  // std::map: names sorted
  bj::object o;
  o.emplace("keys", std::move(inner));
  if (auto st = writeFileAtomic(keysFile(a), store::indentJSON(o), 0600); !st)
    a.Log.warn("profile-keys.json not written", {{"err", st.error()}});
}

}  // namespace halvarine::agent
