// The built-in probe catalog: every probe a plan item may name, with the program or reader it
// runs, the grammar of each parameter and the bounds of its output. A plan item names a probe and
// gives parameter values; nothing of the plan becomes a program or a command line of its own. The
// catalog is parsed once at start and only read afterwards, by admission and item workers alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "internal/agent/plan/plan.h"
#include "internal/base/error.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

// A reason code and its message (or detail); both empty for an admitted value.
using probeRefusal = std::pair<std::string, std::string>;

struct probeParam {
  std::string type;  // "enum", "string", "path", "boolean", "integer"
  std::vector<std::string> values;
  std::string pattern;  // RE2, anchored by the catalog itself; a match anywhere counts
  int64_t max_len = 0;  // bytes; 0: no limit
  std::string grammar;  // "" or "ldap_filter"
  bool required = false;
  std::shared_ptr<const RE2> re;  // the compiled pattern; none when pattern is empty

  // Whether one decoded value may be used: (reason, detail), both empty when it may.
  probeRefusal check(const boost::json::value& v, const grant::Grant* g) const;
};

struct probeOutput {
  int64_t max_bytes = 0;
  int64_t timeout_ms = 0;
  std::vector<std::string> streams;  // carried only
  std::string format;                // "keyvalue", "keyvalue_eq", "mysqld_variables", "text"
  std::vector<int64_t> ok_exit;
};

struct probeDef {
  std::string probe_id;
  std::vector<std::string> platform;
  std::string exe;  // "powershell", an absolute program path, or a built-in reader's name
  std::vector<std::string> argv;
  std::map<std::string, probeParam, std::less<>> params;
  probeOutput output;
  std::string review;  // the reviewer's note: carried, never read
  std::map<std::string, std::string, std::less<>> version_strings;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> versionRE;
};

using probeCatalog = std::map<std::string, probeDef, std::less<>>;

// The compiled-in catalog document ("kyv.probe-catalog.v1").
std::string_view builtinProbeCatalog();

// Parses and checks a catalog document; a broken one stops the program with its message.
probeCatalog mustProbes(std::string_view document);
// The same, answering the message instead of stopping (the checks behind mustProbes).
base::Result<probeCatalog> parseProbes(std::string_view document);

// The built-in catalog, parsed on first use; the program's start asks for it before anything
// else runs, so a broken catalog stops it there.
const probeCatalog& probesByID();

// The admission of a probe source on a platform under the publisher's grant (possibly none):
// path parameters are rewritten in place first.
probeRefusal probeReason(planSource& source, std::string_view platform, const grant::Grant* g,
                         const probeCatalog& catalog = probesByID());

// Path parameters given as texts: environment references expanded, "/" made "\".
void normalizeProbePaths(const probeDef& probe, planSource& source);

// The whole text is one LDAP filter, else the error that says why not.
base::Status checkLDAPFilter(std::string_view text);
// Reads one filter at the start of text at that nesting depth; answers the text after it.
base::Result<std::string_view> ldapFilter(std::string_view text, int depth);

}  // namespace halvarine::agent
