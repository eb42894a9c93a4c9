// The "effective_access" item over files and folders: which of its operations a principal may perform on the objects
// its paths name, by the rights the authorization engine would grant it, in one observation per run; and the pattern
// expansion that the file watch and the object-audit sensor share with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/agent/files/accesseval.h"
#include "internal/agent/files/authz.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr size_t kAccessPathsMost = 16, kAccessFilesMost = 1000;
inline constexpr std::string_view kAuthzMethod = "authz_access_check";

// The operations and the file rights each needs, in table order ("full": all file rights).
const std::vector<std::pair<std::string, uint32_t>>& accessOperationBits();
// "allow" when the mask holds every bit of the operation, "deny" when it lacks one, "unknown"
// for a name not in the table; a name given twice once.
boost::json::object accessVerdicts(uint32_t granted, const std::vector<std::string>& operations);

// The existing paths one path names: itself when it holds no * or ?, else its matches without
// regard to case ("[" literal), sorted by bytes; the error of a malformed last element.
base::Result<std::vector<std::string>> accessGlobFold(std::string_view path);

// The Authz evaluator: effectiveAccess for the principal, its verdicts and its granted mask,
// domain and added SIDs.
accessEvaluatorFactory authzEvaluator(authzEngine& engine);

// What both forms (files, registry keys) share: the subject's resource (the texts joined with
// ", "), a list of texts as JSON, and the finish that stores the status, the reason, the subject
// and the data and emits the observation.
std::string accessResource(const std::vector<std::string>& parts);
boost::json::array textArray(const std::vector<std::string>& texts);
void emitAccess(fileHost& host, obsBuilder& b, const subjectV2& subject, std::string_view status,
                std::string_view reason, boost::json::object data);

void runEffectiveAccessWith(fileHost& host, const base::context& ctx, std::string_view method,
                            const accessEvaluatorFactory& factory, const planItem& item, const grant::Set& grants);
void runEffectiveAccess(fileHost& host, authzEngine& engine, const base::context& ctx, const planItem& item,
                        const grant::Set& grants);

}  // namespace halvarine::agent
