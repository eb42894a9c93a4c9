// The signed rule catalog "kyv.mask-rules.v1" that extends the engine's built-in rules: its
// records, its validation, and the two look-ups the finders make on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/base/error.h"
#include "internal/mask/re.h"

namespace halvarine::mask {

// A catalog expression: its text as written and, when the text is not empty, the program
// compiled from it once by ParseCatalog, with the copies that threads matching at once read
// (re.h's replicas); an expression given only its program is matched with that one.
struct regex {
  std::string text;
  std::shared_ptr<const re2::RE2> re;
  std::shared_ptr<const replicas<re2::RE2, std::string, re2::RE2::Options>> copies;

  bool present() const { return re != nullptr; }
  // The program this thread matches with; only when present().
  const re2::RE2& get() const { return copies ? copies->get() : *re; }
};

struct span;

struct valueFormat {
  std::string id;
  regex re2;
  std::string kind;      // "token", "key_material", "hash", "plaintext"
  std::string validate;  // "", "none", "base64", "base64url_json", "luhn"

  // Whether the format's validation accepts a candidate value.
  bool accepts(std::string_view value) const;
  // The span of a candidate text[s, e) found by this format.
  struct span span(std::string_view text, size_t s, size_t e) const;
};

struct fileMatch {
  std::vector<std::string> names;
  std::vector<std::string> globs;
  regex pathRegex;
  std::vector<std::string> sections;
  regex headerRegex;

  // Whether the rule covers the file at path whose first bytes are head (at most 8192).
  bool matchFile(std::string_view path, std::string_view head) const;
};

struct secretFileRule {
  std::string id;
  fileMatch match;
  std::vector<std::string> secretKeys;
  std::vector<int64_t> secretColumns;
  std::vector<std::string> hashFields;
  std::string format;
};

struct summaryRule {
  std::string id;
  fileMatch match;
  std::string summary;
};

struct patternRule {
  std::string id;
  regex re2;
  int64_t secretGroup = 0;
  int64_t nameGroup = 0;
  std::string kind;
};

struct formatParams {
  std::vector<std::string> separators;
  std::vector<std::string> comment;
  std::string continuation;  // "backslash", "indent"
  std::string section;       // "brackets", "braces", "angle"
  std::string terminator;    // "semicolon"
  std::vector<std::string> quotes;
  std::string keyStyle;  // "directive"
  std::vector<patternRule> patterns;
  std::vector<std::string> references;
};

struct formatDetect {
  std::vector<std::string> extensions;
  std::vector<std::string> names;
  regex headerRegex;
};

struct formatRule {
  std::string id;
  std::string parser;  // "json", "xml", "yaml"; anything else is the line parser
  formatDetect detect;
  formatParams params;
};

struct cmdlineRule {
  std::string program;
  std::vector<std::string> options;
  std::vector<std::string> userinfoOptions;
  // Built-in only: the options apply once this word follows the program (docker login); a
  // catalog rule never sets it.
  std::string subcommand;
  // Built-in only: options whose value is the next argument alone, with no attached form
  // (openssl -k beside -key and -keyout).
  std::vector<std::string> separateOptions;
  // Built-in only: options whose value is a pass-phrase argument, the password after "pass:"
  // (openssl -passin pass:...); env:, file:, fd: and stdin name where it is kept.
  std::vector<std::string> phraseOptions;
};

struct policyRule {
  std::string algorithm;
  std::string statusIfOk;
  std::map<std::string, int64_t> min;
  std::map<std::string, int64_t> exact;
  std::vector<std::map<std::string, int64_t>> equivalent;
};

struct passwordPolicy {
  std::string version;  // empty: the policy is off
  std::vector<policyRule> rules;
};

inline constexpr std::string_view kCatalogSchema = "kyv.mask-rules.v1";
inline constexpr size_t kMaxCatalogRegex = 512;

struct Catalog {
  std::string schema;
  int64_t version = 0;
  std::vector<std::string> words;
  std::vector<valueFormat> valueFormats;
  std::vector<secretFileRule> secretFiles;
  std::vector<summaryRule> summaryFiles;
  std::vector<formatRule> formats;
  std::vector<cmdlineRule> cmdline;
  mask::passwordPolicy passwordPolicy;

  // The format rule that describes the file, or nullptr.
  const formatRule* detectFormat(std::string_view path, std::string_view head) const;
  // "kyv-mask-rules@<version>".
  std::string RulesVersion() const;
};

// The validated catalog from its raw JSON bytes, or an error whose text begins "mask catalog: ".
base::Result<Catalog> ParseCatalog(std::string_view bytes);

// detectFormat that also answers none without a catalog.
const formatRule* detectFormat(const Catalog* cat, std::string_view path, std::string_view head);

// The file name of a Windows or POSIX path: what follows its last slash or backslash.
std::string_view baseName(std::string_view path);

}  // namespace halvarine::mask
