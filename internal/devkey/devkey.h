// The device key: an ECDSA P-256 key in the Windows key storage (in the TPM when there is one) or,
// for keys of an earlier layout, in a PEM file. Its public half identifies the device to the centre.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace halvarine::devkey {

class Key {
 public:
  virtual ~Key() = default;
  // True when the private key lives in the TPM.
  virtual bool HW() const = 0;
  // DER SubjectPublicKeyInfo (91 bytes for a key-storage key).
  virtual const std::string& SPKI() const = 0;
  // ECDSA over SHA-256 of the message, as a DER ECDSA-Sig-Value.
  virtual base::Result<std::string> SignES256(std::string_view message) = 0;
  // "tpm" for the platform provider, else "file".
  virtual std::string Type() const = 0;
};

using signerFn = std::function<base::Result<std::string>(std::string_view message)>;
// The key's SignES256 as a plain function bound to the key.
signerFn signerOf(std::shared_ptr<Key> key);

inline constexpr std::string_view kPlatformProvider = "Microsoft Platform Crypto Provider";
inline constexpr std::string_view kSoftwareProvider = "Microsoft Software Key Storage Provider";
inline constexpr std::string_view kRefTPM = "cng:tpm";
inline constexpr std::string_view kRefSoftware = "cng:software";

// The key's name in the key storage; written once while the agent is built.
std::string KeyName();
void setKeyName(std::string name);
// The clock of the waits between open attempts (tests).
void setClock(base::clockSource& clock);

// Opens or makes the key; answers it with its reference "cng:tpm" or "cng:software".
base::Result<std::pair<std::shared_ptr<Key>, std::string>> New(const std::string& dataDir, bool preferHardware);
base::Result<std::shared_ptr<Key>> OpenOrCreateCNG(bool preferHardware);
// "cng:tpm", "cng:software" (exact), else the path of a PEM key file.
base::Result<std::shared_ptr<Key>> Open(const std::string& keyRef);
// Forgets the cache and deletes the key of the current name in both providers; never fails.
void DeleteCNG();
base::Result<std::shared_ptr<Key>> LoadFile(const std::string& path);

// Building blocks, exposed for their tests.
base::Result<std::string> spkiFromECCBlob(std::string_view blob);
base::Result<std::string> derFromP1363(std::string_view sig);
std::string hr(uint32_t status);

}  // namespace halvarine::devkey
