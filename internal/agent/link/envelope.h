// The envelope key (an X25519 pair of this device), the signed binding that tells the centre its
// public half, the opening of sealed deliveries, and the reuse key those deliveries carry.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/mask/engine.h"

namespace halvarine::agent {

inline constexpr std::string_view kLabelReuse = "kyv-reuse-envelope@1";
inline constexpr std::string_view kLabelSecret = "kyv-secret-envelope@1";
inline constexpr std::string_view kTagReuseBinding = "kyvorb.reuse-binding.v1";

// The 32 raw bytes of an X25519 private key and its public half.
struct envelopeKey {
  std::string priv;
  std::string pub;
};

// One sealed delivery as the channel carries it; fields hold the texts as sent.
struct reuseEnvelope {
  int64_t v = 0;
  std::string epk, nonce, ct;
};

// Decodes the "envelope" member of a channel message; absent or null gives nullopt, a member of
// the wrong type fails.
base::Result<std::optional<reuseEnvelope>> envelopeOf(const boost::json::object& message);

// A fresh key pair from the system's random source.
base::Result<envelopeKey> newEnvelopeKey();
// The key pair of 32 private-key bytes.
base::Result<envelopeKey> envelopeKeyFrom(std::string_view priv);

// Additional data: device id, 0, [name, 0,] version as 4 bytes big-endian (its low 32 bits).
std::string reuseAD(std::string_view deviceId, int64_t version);
std::string secretAD(std::string_view deviceId, std::string_view name, int64_t version);

// X25519 with the sender's one-time key, HKDF-SHA256 (empty salt, info label 0 ad), AES-256-GCM.
base::Result<std::string> openEnvelope(const reuseEnvelope& env, std::string_view label, std::string_view ad,
                                       const envelopeKey& key);

// The centre's side of openEnvelope, with a fresh one-time key: what tests and the test tools seal with.
base::Result<reuseEnvelope> sealEnvelope(std::string_view recipientPub, std::string_view label, std::string_view ad,
                                         std::string_view plaintext);

// The device key's signing operation: the signature bytes over a signing input.
using signFn = std::function<base::Result<std::string>(std::string_view input)>;

// {"core":{"v":1,"device_id":...,"envelope_pub":...},"signature":...}, compact.
base::Result<std::string> envelopeBinding(std::string_view deviceId, std::string_view envelopePub, const signFn& sign);

// The agent's envelope and reuse-key state: the envelope key, the binding, the reuse key in use,
// the catalog lock and the masking engine it guards.
class envelopeState {
 public:
  using engineSlot = std::atomic<std::shared_ptr<const mask::Engine>>;
  // deviceId gives the device id of the enrolment record in use, or nullopt before enrolment.
  // The engine lives in slot when one is given (the agent's own, which every sensor reads), so
  // there is one engine in use; an empty slot is given the default engine.
  envelopeState(base::logger& log, std::string dataDir, std::function<std::optional<std::string>()> deviceId,
                engineSlot* slot = nullptr);

  void loadEnvelopeKey();
  // Only with an envelope key and an enrolment record.
  void makeBinding(const signFn& sign);
  void loadReuseKey();
  void setReuseKey(std::shared_ptr<const mask::ReuseKey> key) EXCLUDES(catMu);
  // A "reuse_key" message (members version and envelope).
  void onReuseKey(const boost::json::object& message);
  base::Result<std::string> openReuseKey(const boost::json::object& message);

  // Installs a mask-rules catalog: the engine is built from it and the reuse key under catMu.
  void installCatalog(std::shared_ptr<const mask::Catalog> cat) EXCLUDES(catMu);
  // The same for a caller that holds catMu across a whole installation (the catalog intake takes
  // it after the fetch and check, to install the catalog and record its version).
  void installCatalogLocked(std::shared_ptr<const mask::Catalog> cat) REQUIRES(catMu);

  // The catalog lock: every new engine is built under it, from one catalog and one reuse key.
  base::Mutex catMu;
  // The version and lower-case hex SHA-256 of the installed catalog; 0 and empty while none is.
  int64_t catVersion GUARDED_BY(catMu) = 0;
  std::string catSHA GUARDED_BY(catMu);

  const std::optional<envelopeKey>& envKey() const { return envKey_; }
  const std::string& binding() const { return binding_; }
  std::optional<std::string> deviceId() const { return deviceId_(); }
  // The masking engine in use, read without a lock.
  std::shared_ptr<const mask::Engine> engine() const { return engine_->load(); }
  // The version of the engine's reuse key, 0 without one.
  int64_t reuseKeyVersion() const;

 private:
  base::logger& log_;
  std::string dataDir_;
  std::function<std::optional<std::string>()> deviceId_;
  std::optional<envelopeKey> envKey_;
  std::string binding_;
  std::shared_ptr<const mask::ReuseKey> reuse_ GUARDED_BY(catMu);
  engineSlot ownEngine_;
  engineSlot* engine_;
};

}  // namespace halvarine::agent
