// The path functions of file-reading items: environment references in item paths, item ids made
// safe for schedule and file names, and the expansion of path patterns one component at a time
// without regard to case, over Windows paths through the platform's volume map.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvarine::agent {

// Every %NAME% reference (NAME: a letter or "_", then letters, digits, "_", "(" and ")") replaced
// by the variable's value; a reference to an unset or empty variable stays as written.
std::string expandEnv(std::string_view text);

// ASCII letters, digits, "-", "_" and ":" kept, every other character (each byte of an invalid
// UTF-8 sequence too) turned into "_".
std::string sanitizeName(std::string_view id);
// sanitizeName with ":" turned into "_" as well: names the per-item state files.
std::string fileSafeName(std::string_view id);

// The most paths one pattern expands to unless its caller asks for fewer.
inline constexpr size_t kPatternMost = 4096;

// The paths that match the pattern, component by component, ignoring case, in the order of each
// folder's listing; a pattern without a wildcard is returned as it is, unchecked. In
// literal-bracket mode only "*" and "?" are wildcards. At most `most` paths are given, and no
// component is expanded past that many: a pattern over a large tree costs what its caller reads.
std::vector<std::string> globFold(std::string_view pattern, bool literalBracket = false, size_t most = kPatternMost);

// The volume name of a cleaned Windows path: "C:", "\\server\share", or "".
std::string_view volumeName(std::string_view path);

}  // namespace halvarine::agent
