// Item admission: before a worker is started for an item, the item must be complete, lie within
// the signed grant of its publisher, be of a kind that this agent runs, read a source its kind may
// read, and carry a source its runner can use. The first check that fails refuses the item with a
// reason code and a detail. The tables are built once and only read afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/base/log.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

// The sixteen item kinds and the source kinds each may read ("metrics" takes no source).
const std::map<std::string, std::vector<std::string>, std::less<>>& itemKindSources();

struct logSyntax {
  std::string format;      // "plain", "w3c" or "access"
  std::string accessKind;  // the access-log dialect of an access syntax, else ""
};
// The log syntaxes of log reader items.
const std::map<std::string, logSyntax, std::less<>>& logSyntaxes();
bool isAccessSyntax(std::string_view syntax);

// The probe checks of the service probes, for admission; present once that subsystem runs.
class probeAdmission {
 public:
  virtual ~probeAdmission() = default;
  // The probe checks of a probe source (they may rewrite its path parameters in place): a reason
  // code and a detail, both empty when admitted.
  virtual std::pair<std::string, std::string> probeReason(planSource& source, std::string_view platform,
                                                          const grant::Grant* g) const = 0;
  // Whether the catalog's probe of that id runs or inspects the service instance's own binary.
  virtual bool runsInstance(std::string_view probeID) const = 0;
};

// What admission needs of the agent: the item kinds whose runners it has (an item of any other
// kind is refused "capability_missing" with the kind named), the probe checks when the probes
// run, and the platform name.
struct admissionEnv {
  std::set<std::string, std::less<>> builtKinds;
  const probeAdmission* probes = nullptr;
  std::string platform = "windows";
};

// Every item kind of the table: for tests and for an agent that runs them all.
std::set<std::string, std::less<>> allItemKinds();

// The admission of one item. Read and watch tasks pass no grant versions. The item may be changed:
// probe path parameters are rewritten and filter predicates compiled in place.
std::pair<std::string, std::string> itemReason(planItem& item, const grant::Set& grants,
                                               const std::map<std::string, int64_t>& grantVersions,
                                               const admissionEnv& env);

struct admission {
  std::vector<planItem> admitted;
  std::vector<planRejection> rejections;
};

// Admits the plan's items in order: each admitted item is a copy carrying the plan's version; each
// refusal is logged once ("PLAN_ITEM_REFUSED") and becomes a rejection. An item whose id, or the
// schedule or file name made from it, repeats an earlier item's is refused as a duplicate.
admission admit(const sensorPlan& plan, const grant::Set& grants, const admissionEnv& env, base::logger& log);

// Whether a Windows path names a drive and a separator, or is a UNC path.
bool isAbsoluteWinPath(std::string_view path);

}  // namespace halvarine::agent
