// What the engine knows of files without a catalog: the default formats of common extensions
// (XML, JSON, YAML) and the well-known credential files read as secret files by their names
// (.netrc, .pgpass, .git-credentials, .vault-token). A catalog's own formats and rules always
// come first.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/catalog.h"
#include "internal/mask/engine.h"

namespace halvarine::mask {

// The built-in format of a path by its extension (.config and .xml, .json and Terraform's
// .tfstate, .yaml and .yml), or null.
const formatRule* builtinFormat(std::string_view path);

enum class credFile { none, netrc, pgpass, gitCredentials, vaultToken };

// The kind of well-known credential file the path's base name names.
credFile credFileOf(std::string_view path);

// The password spans of a credential file: the password tokens of .netrc, the fifth column of
// .pgpass, the URL passwords of .git-credentials, the token of .vault-token; layer 3, each with
// its user name.
std::vector<span> credFileSpans(std::string_view text, credFile kind);

}  // namespace halvarine::mask
