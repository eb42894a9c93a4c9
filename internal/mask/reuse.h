// Reuse labels: a short label under the centre's reuse key that shows the same secret value in
// several places without revealing it. Plain secrets get a memory-hard derivation (cached per
// key), password verifiers a keyed hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mask/engine.h"

namespace halvarine::mask {

using digest32 = std::array<unsigned char, 32>;

// Whether the value counts as a stored password verifier for its reuse label.
bool verifierClass(std::string_view value, const Summary& sum, const span& sp);
// The verifier in the form that is labelled: hexadecimal digits and "0x" forms lower-cased,
// a leading "{scheme}" label upper-cased.
std::string normaliseVerifier(std::string_view value);
// The label of a digest: the first 12 characters of its lower-case base32 form.
std::string group(const digest32& d);
// Argon2id, 2 passes, 19,456 KiB, 1 lane, 32 bytes; one derivation at a time in the process.
// Absent only when the derivation itself fails (memory).
std::optional<digest32> deriveSlow(std::string_view value, std::string_view salt);
// How many slow derivations this process has run.
uint64_t slowDerivations();

// The key's label cache, keyed by HMAC-SHA256 of the value under the key; each takes the
// key's lock. Storing into a cache that holds more than 4,095 labels empties it first.
std::optional<std::string> cachedLabel(const ReuseKey& k, const digest32& d);
void storeLabel(const ReuseKey& k, const digest32& d, const std::string& label);

}  // namespace halvarine::mask
