#include "internal/agent/plan/admit.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/timelayout.h"

namespace halvarine::agent {

namespace {

// The checks of a filter's regular expression: a non-empty one must compile.
reason filterRegex(const std::optional<planFilter>& f) {
  if (!f || f->regex.empty()) return {};
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(f->regex, o);
  if (!re.ok()) return {"invalid_value", "filter.regex: " + re.error()};
  return {};
}

reason eventFilter(const std::optional<planFilter>& f, std::string_view notFrom) {
  if (f && f->where) {
    return {"invalid_value", "filter.where (keep) needs an access-log file source, not " + std::string(notFrom)};
  }
  return filterRegex(f);
}

reason registryKeys(const planSource& s) {
  if (s.keys.empty()) return {"invalid_value", "registry source without keys"};
  for (const auto& k : s.keys) {
    if (!splitRegistryPath(k)) return {"invalid_value", "registry key " + k + " is not a registry path"};
  }
  return {};
}

reason logReaderChecks(planItem& it, const planSource& s) {
  auto syn = logSyntaxes().find(s.log_syntax);
  if (syn == logSyntaxes().end()) return {"capability_missing", "log syntax " + s.log_syntax};
  bool access = syn->second.format == "access";
  if (s.sample == "access_log") {
    if (!access) return {"invalid_value", "sample access_log needs an access log syntax, not " + s.log_syntax};
  } else if (!s.sample.empty()) {
    return {"capability_missing", "sample reader " + s.sample + " on a log"};
  }
  if (!s.time_format.empty()) {
    if (auto l = lineTimeLayout(s.time_format); !l) return {"invalid_value", l.error().text()};
  }
  if (it.filter) {
    if (auto r = filterRegex(it.filter); !r.first.empty()) return r;
    if (it.filter->where) {
      if (!access) return {"capability_missing", "filter.where needs a parsed access log syntax, not " + s.log_syntax};
      if (auto st = it.filter->where->compile(0); !st) return {"invalid_value", "filter.where: " + st.error().text()};
    }
    if (auto r = countReason(it.filter, access); !r.first.empty()) return r;
  }
  return {};
}

reason localProbeChecks(const planSource& s, std::string_view platform) {
  if (!s.socket.empty() || s.protocol == "unix" || s.protocol == "fcgi") {
    if (s.sample.empty()) return {"invalid_value", "protocol " + s.protocol + " needs a sample reader"};
    if (!s.socket.empty()) return {"capability_missing", "socket sources on " + std::string(platform)};
    if (s.protocol == "unix") return {"invalid_value", "protocol unix needs a socket"};
  }
  if (auto r = localProbeAdmission(s); !r.first.empty()) return r;
  return sampleAdmission(s, platform);
}

reason kindChecks(planItem& it, const grant::Set& grants, const admissionEnv& env) {
  planSource& s = *it.source;
  const std::string& k = it.kind;
  if (k == "ldap") {
    if (!s.ldap) return {"invalid_value", "ldap source without a query"};
  } else if (k == "config") {
    if (!s.read.empty() && s.read != "masked_content") return {"capability_missing", "config read mode " + s.read};
  } else if (k == "osquery") {
    return grants.CheckQuery(it.publisher, s.query);
  } else if (k == "eventlog") {
    if (s.channel.empty()) return {"invalid_value", "event channel source without a channel"};
    return eventFilter(it.filter, "an event channel");
  } else if (k == "journald") {
    if (!s.transport.empty() && s.transport != "audit" && s.transport != "syslog") {
      return {"invalid_value", "journal transport " + s.transport};
    }
    if (s.transport != "audit" && s.units.empty() && s.identifiers.empty()) {
      return {"invalid_value", "journal source without units or identifiers"};
    }
    return eventFilter(it.filter, "the journal");
  } else if (k == "registry" || k == "registry_acl") {
    return registryKeys(s);
  } else if (k == "file_grep") {
    if (s.pattern.empty() || s.pattern.size() > 512) {
      return {"invalid_value", "file_grep pattern missing or longer than 512 bytes"};
    }
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(s.pattern, o);
    if (!re.ok()) return {"invalid_value", "pattern: " + re.error()};
    if (static_cast<uint64_t>(s.max_lines) > 500) return {"invalid_value", "max_lines outside 1..500"};
  } else if (k == "log_reader") {
    return logReaderChecks(it, s);
  } else if (k == "local_probe") {
    return localProbeChecks(s, env.platform);
  } else if (k == "object_audit") {
    if (s.kind == "file") {
      if (s.paths.empty()) return {"invalid_value", "object_audit file source without paths"};
      if (s.paths.size() > 16) return {"invalid_value", fmt::format("object_audit names more than {} paths", 16)};
    } else if (s.kind == "ldap") {
      if (!s.ldap || s.ldap->base.empty()) return {"invalid_value", "object_audit ldap source without a base DN"};
    } else if (s.kind == "registry") {
      if (s.keys.empty()) return {"invalid_value", "registry source without keys"};
    }
    for (const auto& key : s.keys) {
      if (!splitRegistryPath(key)) return {"invalid_value", "registry key " + key + " is not a registry path"};
    }
  } else if (k == "effective_access") {
    if (s.kind == "registry") return regAccessAdmission(s);
    if (s.paths.size() > 16) return {"invalid_value", "effective_access names more than 16 paths"};
  }
  return {};
}

bool listed(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

const std::map<std::string, std::vector<std::string>, std::less<>>& itemKindSources() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> m = {
      {"metrics", {}},
      {"config", {"file"}},
      {"file_watch", {"file"}},
      {"file_meta", {"file"}},
      {"file_grep", {"file"}},
      {"effective_access", {"file", "registry"}},
      {"log_reader", {"log_file"}},
      {"ldap", {"ldap"}},
      {"osquery", {"osquery"}},
      {"registry", {"registry"}},
      {"registry_acl", {"registry"}},
      {"object_audit", {"file", "registry", "ldap"}},
      {"eventlog", {"event_channel"}},
      {"journald", {"journal"}},
      {"probe", {"probe"}},
      {"local_probe", {"local"}},
  };
  return m;
}

const std::map<std::string, logSyntax, std::less<>>& logSyntaxes() {
  static const std::map<std::string, logSyntax, std::less<>> m = {
      {"plain", {"plain", ""}},
      {"postgresql-stderr", {"plain", ""}},
      {"json-lines", {"plain", ""}},
      {"w3c", {"w3c", ""}},
      {"apache-access", {"access", "apache"}},
      {"nginx-access", {"access", "nginx"}},
      {"tomcat-access", {"access", "tomcat"}},
      {"iis-w3c", {"access", "iis"}},
  };
  return m;
}

bool isAccessSyntax(std::string_view syntax) {
  auto it = logSyntaxes().find(syntax);
  return it != logSyntaxes().end() && it->second.format == "access";
}

std::set<std::string, std::less<>> allItemKinds() {
  std::set<std::string, std::less<>> out;
  for (const auto& [k, _] : itemKindSources()) out.insert(k);
  return out;
}

bool isAbsoluteWinPath(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && p[1] == ':' && sep(p[2]) && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return true;
  }
  return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

std::pair<std::string, std::string> itemReason(planItem& it, const grant::Set& grants,
                                               const std::map<std::string, int64_t>& grantVersions,
                                               const admissionEnv& env) {
  if (it.id.empty() || it.publisher.empty()) return {"invalid_value", "item without id or publisher"};
  std::string sourceKind = it.source ? it.source->kind : "";
  std::string probeID = it.source ? it.source->probe_id : "";
  std::string code = grants.CheckItem(it.publisher, it.kind, sourceKind, probeID);
  if (code == "grant_invalid") return {code, "no verified grant for " + it.publisher};
  if (!code.empty()) return {code, it.kind + "/" + sourceKind + " outside the grant of " + it.publisher};
  const grant::Grant* g = grants.find(it.publisher);
  auto need = grantVersions.find(it.publisher);
  int64_t needed = need == grantVersions.end() ? 0 : need->second;
  if (g->version < needed) {
    return {"grant_invalid", fmt::format("grant {}@{} needed, agent holds @{}", it.publisher, needed, g->version)};
  }
  if (it.source) {
    const planSource& s = *it.source;
    if (g->quota.max_file_bytes > 0 && g->quota.max_file_bytes < s.limits.max_file_bytes) {
      return {"permission_boundary", fmt::format("limits.max_file_bytes {} above the grant's {}",
                                                 s.limits.max_file_bytes, g->quota.max_file_bytes)};
    }
    if (g->quota.max_files_per_source > 0 && g->quota.max_files_per_source < s.limits.max_files) {
      return {"permission_boundary", fmt::format("limits.max_files {} above the grant's {}", s.limits.max_files,
                                                 g->quota.max_files_per_source)};
    }
    for (const auto& p : it.paths()) {
      // A path without a drive or share cannot be held against the roots, so it is refused when
      // there are roots rather than let through unchecked.
      bool outside = isAbsoluteWinPath(p) ? !g->WithinRoots(p) : !g->roots.empty();
      if (outside) return {"permission_boundary", "path outside the roots of " + it.publisher};
    }
    if (env.probes && (it.kind == "probe" || sourceKind == "probe")) {
      if (auto r = env.probes->probeReason(*it.source, env.platform, g); !r.first.empty()) return r;
      if (env.probes->runsInstance(probeID) && !isAbsoluteWinPath(it.source->process_path)) {
        return {"invalid_value",
                "probe " + probeID + " runs the instance's own binary and the plan names no absolute process_path"};
      }
    }
  }
  auto kind = itemKindSources().find(it.kind);
  if (kind == itemKindSources().end() || !env.builtKinds.contains(it.kind)) {
    return {"capability_missing", "no " + it.kind + " runner in this agent"};
  }
  if (it.kind == "metrics") return {};
  if (!it.source) return {"invalid_value", "item has no source"};
  if (!listed(kind->second, sourceKind)) {
    return {"capability_missing", it.kind + " cannot read a " + sourceKind + " source"};
  }
  static const std::vector<std::string> pathKinds = {"config",     "file_grep",  "file_meta",
                                                     "file_watch", "log_reader", "effective_access"};
  if (listed(pathKinds, it.kind) && it.source->paths.empty() && sourceKind != "registry") {
    return {"invalid_value", "source has no paths"};
  }
  return kindChecks(it, grants, env);
}

admission admit(const sensorPlan& plan, const grant::Set& grants, const admissionEnv& env, base::logger& log) {
  admission out;
  std::set<std::string> ids, schedNames, fileNames;
  for (const auto& item : plan.items) {
    planItem it = item;
    it.planVersion = plan.version;
    std::pair<std::string, std::string> r;
    if (!it.id.empty()) {
      bool fresh = ids.insert(it.id).second;
      bool schedFree = schedNames.insert(sanitizeName(it.id)).second;
      bool fileFree = fileNames.insert(fileSafeName(it.id)).second;
      if (!fresh || !schedFree || !fileFree) r = {"invalid_value", "duplicate item id"};
    }
    if (r.first.empty()) r = itemReason(it, grants, plan.grant_versions, env);
    if (r.first.empty()) {
      out.admitted.push_back(std::move(it));
      continue;
    }
    log.warn("PLAN_ITEM_REFUSED",
             {{"item", it.id}, {"publisher", it.publisher}, {"reason", r.first}, {"detail", r.second}});
    out.rejections.push_back({it.id, it.publisher, r.first, r.second});
  }
  return out;
}

}  // namespace halvarine::agent
