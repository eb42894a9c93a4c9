// PuTTY private-key files: the algorithm named by the file's header line, whether the key is
// encrypted, and the public key its public lines carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/mask/keysummary.h"

namespace halvarine::mask {

// The algorithm name of the first line that begins with the PuTTY key-file header (the header
// word, a version number and a colon); none when no line does.
std::optional<std::string> puttyHeaderAlgorithm(std::string_view text);

// The keyInfo of a PuTTY key file whose header names algorithm.
keyInfo puttyInfo(std::string_view text, std::string_view algorithm);

}  // namespace halvarine::mask
