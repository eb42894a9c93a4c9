// Recognition of stored password verifiers by their form (crypt strings, database and framework
// hash encodings, no-operation scheme prefixes, values that only claim to be encrypted) and the
// judgement of their cost parameters against the catalog's password policy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvarine::mask {

struct Catalog;

// A parameter of a recognised form: an integer or a text.
using paramValue = std::variant<int64_t, std::string>;
using paramMap = std::map<std::string, paramValue>;

struct hashResult {
  std::string kind;       // "hash", "plaintext" or "encrypted_claimed"
  std::string algorithm;  // the scheme's name
  paramMap params;        // empty when the scheme reports none
  std::string plain;      // kind "plaintext": the password after the scheme prefix
  bool ok = false;        // a scheme was recognised; the other members are empty when false
};

// The recognition of value as given (callers trim it). context: "shadow", "mysql", "mssql",
// "postgres" unlock forms that cannot be told apart by their form alone.
hashResult recognizeHash(std::string_view value, std::string_view context = {});
// The same, asking every form even of a value that cannot begin one, for tests.
hashResult recognizeHashAskingEveryForm(std::string_view value, std::string_view context = {});
hashResult tomcatDigest(std::string_view value);
hashResult aspNetIdentity(std::string_view value);
// 32, 40, 64 or 128 hexadecimal digits.
bool unsaltedHexHash(std::string_view value);
// A run of crypt-alphabet characters as a number, least significant first, six bits each.
int64_t decode64x30(std::string_view text);

// (status, policy version) of a recognised hash under the catalog's password policy; the
// version is empty when no policy decided.
std::pair<std::string, std::string> policyStatus(const Catalog* cat, std::string_view algorithm,
                                                 const paramMap& params);

}  // namespace halvarine::mask
