// The collection profile's Ed25519 signature by one of the agent's publish keys, and the publish
// keys that the centre introduces by signed rotations and the agent keeps in profile-keys.json.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

struct profileSigResult {
  std::string Status;  // "verified" or "skipped_dev"
  std::string KeyID;
  std::map<std::string, std::string> Learn;  // key id to public key text, learned by rotation
};

// "signature_invalid": carried first by every refusal of verifyProfile.
const base::Error& errSignatureInvalid();

// Lower-case hex of the first 16 bytes of SHA-256 over the key's DER SubjectPublicKeyInfo.
std::string ed25519KeyID(std::string_view key);
// Padded standard base64 of exactly 32 bytes.
base::Result<std::string> decodeKey(std::string_view text);

// Key id to raw key: the enrolment's trust key, the settings' profile_keys, the keys learned by rotation.
std::map<std::string, std::string> publishKeys(Agent& a);
base::Result<profileSigResult> verifyProfile(Agent& a, std::string_view raw);
void keepLearned(Agent& a, const std::map<std::string, std::string>& learned);

}  // namespace halvarine::agent
