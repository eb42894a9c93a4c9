// SSH key forms inside private-key files: the OpenSSH private-key container and the SSH wire
// form of a public key, from which the usual OpenSSH fingerprint is taken.
#pragma once

#include <string_view>

#include "internal/mask/keysummary.h"

namespace halvarine::mask {

// One SSH wire string (4-byte big-endian length, then the bytes) at pos; false, pos unchanged,
// when its length runs past the end.
bool readWireString(std::string_view data, size_t& pos, std::string_view& out);

// Sets type from the algorithm name that opens the wire form, when that is a complete non-empty
// string, and the fingerprint over the whole input. An empty input changes nothing.
void sshPublic(keyInfo& k, std::string_view wire);

// The keyInfo of the first key in the decoded bytes of an OpenSSH private-key block.
keyInfo opensshInfo(std::string_view bytes);

}  // namespace halvarine::mask
