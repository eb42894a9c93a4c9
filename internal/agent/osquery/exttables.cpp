/*
 * Declares the osquery extension tables and produces the rows of several of them from
 * auditpol.exe, PowerShell, the Windows group API and the registry. Each table binds a name and
 * column list to a generator function, which runs when osqueryd asks for rows and returns them as
 * maps from column name to text. Failure handling follows the source: some generators fail the
 * query, others put the failure into a cell, and missing optional registry keys become blank or
 * default cells. Shared helpers read constraints, shorten error texts and run PowerShell under a
 * time and output limit.
 */
#include "internal/agent/osquery/exttables.h"

#include <boost/json.hpp>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/osquery/auditpolicy.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/authz.h"
#include "internal/platform/paths.h"
#include "internal/platform/principals.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

namespace {

// Room for the 50,000 lines of a redirect table and more; a runaway child cannot exhaust memory.
constexpr int64_t kPowerShellOutputLimit = 16 << 20;
// Counted in bytes, not characters; cellError may cut slightly lower to keep a character whole.
constexpr size_t kCellErrorBytes = 300;

osqext::column text(std::string name) { return {std::move(name), "TEXT"}; }
osqext::column integer(std::string name) { return {std::move(name), "INTEGER"}; }
std::vector<osqext::column> texts(std::initializer_list<const char*> names) {
  std::vector<osqext::column> c;
  for (const char* n : names) c.push_back(text(n));
  return c;
}

using generateFn = base::Result<extRows> (*)(const base::context&, const osqext::queryContext&);

// The generator is a plain function pointer copied into the lambda, so the plugin carries no other
// state and does not depend on this call's locals.
osqext::tablePlugin table(std::string name, std::vector<osqext::column> columns, generateFn gen) {
  // A request of osqueryd carries no cancellation of its own: each table's child programs are
  // bounded by their own time limits.
  return {std::move(name), std::move(columns),
          [gen](const osqext::queryContext& q) { return gen(base::context::background(), q); }};
}

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// Every failure to open becomes an empty result, so callers cannot tell a missing key from a
// refused one. It suits keys whose absence is an ordinary answer.
std::optional<platform::regKey> openHKLM(std::string_view path, uint32_t access) {
  auto k = platform::registry::system().open(platform::rootHive::HKLM, path, access);
  if (!k) return std::nullopt;
  return std::move(*k);
}

std::vector<osqext::column> fileVersionColumns() {
  return texts({"path", "file_version", "product_version", "fixed_version", "product_name", "company",
                "original_filename", "error"});
}

std::vector<osqext::column> redirectColumns() {
  return {text("source"), integer("line_no"), text("line"), text("error")};
}

std::vector<osqext::column> certStoreTableColumns() {
  return texts({"store", "store_location", "physical", "thumbprint", "common_name", "subject", "issuer", "self_signed",
                "is_ca", "sha1", "not_valid_before", "not_valid_after", "days_left", "key_type", "key_bits", "sig_alg",
                "error"});
}

// The column names here must match the keys that the generators write into their rows. Columns
// declared INTEGER are still filled with text such as "1" or "-1".
std::vector<osqext::tablePlugin> extensionTables() {
  std::vector<osqext::tablePlugin> t;
  t.push_back(table("kyv_audit_policy",
                    {text("subcategory"), text("guid"), text("setting"), integer("success"), integer("failure")},
                    genAuditPolicy));
  // group_name and groupname both carry the same group name, so a query may use either.
  t.push_back(table("kyv_local_group_members",
                    texts({"group_name", "groupname", "group_sid", "member", "member_sid", "member_type"}),
                    genLocalGroupMembers));
  t.push_back(table("kyv_defender_status",
                    {integer("available"), integer("antivirus_enabled"), integer("real_time_protection"),
                     integer("am_service_enabled"), integer("nis_enabled"), integer("tamper_protected"),
                     text("signature_version"), integer("signature_age_days"), text("engine_version"),
                     text("product_version"), integer("quick_scan_age_days"), text("error")},
                    genDefenderStatus));
  t.push_back(table("kyv_windows_update",
                    {text("product_name"), text("edition"), text("installation_type"), text("build"), integer("ubr"),
                     text("display_version"), text("last_install_success"), integer("reboot_pending")},
                    genWindowsUpdate));
  t.push_back(table("kyv_registry_acl",
                    {text("path"), text("trustee"), text("trustee_sid"), text("type"), text("rights"), text("mask"),
                     integer("inherited"), integer("inherit_only"), integer("can_write")},
                    genRegistryACL));
  t.push_back(table("kyv_registry_sacl", {text("path"), integer("audited"), integer("entries"), text("error")},
                    genRegistrySACL));
  t.push_back(table("kyv_file_version", fileVersionColumns(), genFileVersion));
  t.push_back(table("kyv_port_redirects", redirectColumns(), genPortRedirects));
  t.push_back(table("kyv_inbound_filter", redirectColumns(), genInboundFilter));
  t.push_back(table("kyv_certificates", certStoreTableColumns(), genCertStores));
  t.push_back(table("kyv_sqlserver_instances",
                    texts({"instance", "instance_id", "service", "version", "patch_level", "edition", "port",
                           "data_root", "sql_path", "login_mode", "force_encryption", "audit_level"}),
                    genSQLInstances));
  return t;
}

// Collects the values that a query compares the column with, keeping only the listed operators and
// preserving order and duplicates. The result is empty both for an unconstrained column and for
// one constrained only by other operators or empty values, so a caller cannot tell these apart.
std::vector<std::string> constraintExprs(const osqext::queryContext& q, std::string_view column,
                                         std::initializer_list<int> ops) {
  std::vector<std::string> out;
  auto it = q.constraints.find(std::string(column));
  if (it == q.constraints.end()) return out;
  for (const auto& c : it->second)
    if (!c.expr.empty() && std::ranges::find(ops, c.op) != ops.end()) out.push_back(c.expr);
  return out;
}

std::string cellError(std::string_view text) {
  if (text.size() <= kCellErrorBytes) return std::string(text);
  // Starts at the byte limit and backs up over a split UTF-8 character. If a two-byte character
  // occupies bytes 299 and 300, text[300] is a continuation byte, so n drops to 299 and the whole
  // character is left out. Three steps suffice because a UTF-8 character has at most three
  // continuation bytes.
  size_t n = kCellErrorBytes;
  // text[n] is the first byte left out: while it continues a character, that character goes too.
  for (int k = 0; k < 3 && n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80; ++k) --n;
  return std::string(text.substr(0, n));
}

// Reports failure inside the result instead of returning an error, so a caller still has the
// output and the error stream of a run that failed.
psResult runPowerShell(const base::context& ctx, base::duration limit, std::string_view command) {
  psResult r;
  auto exe = platform::systemFile("WindowsPowerShell\\v1.0\\powershell.exe");
  if (!exe) {
    r.err = base::wrap("powershell.exe", exe.error());
    return r;
  }
  auto [limited, cancel] = base::context::withTimeout(ctx, limit);
  // Without a profile, no start-up script can print ahead of the command's own output, and in
  // non-interactive mode a prompt fails instead of waiting for input until the limit.
  auto cmd = newChild(
      limited, *exe, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(command)});
  ownOutput o = outputOwn(limited, *cmd, kPowerShellOutputLimit);
  cancel();
  // err is left empty after a successful run; callers test it to tell whether the output can be
  // used.
  if (!o.err) r.err = o.err.error();
  r.out = std::move(o.out);
  r.stderrText = std::move(o.stderrText);
  return r;
}

// ---- kyv_audit_policy ----

base::Result<extRows> genAuditPolicy(const base::context& ctx, const osqext::queryContext&) {
  auto p = auditPolicy(ctx);
  // This table has no error column, so a failed reading fails the query instead of passing for an
  // empty policy.
  if (!p) return base::fail(p.error());
  return auditPolicyRows(*p);
}

// ---- kyv_local_group_members ----

std::string memberTypeOf(int sidUse) {
  // The numbers are those of the Windows SID_NAME_USE enumeration. A kind without a case here,
  // such as 4 for an alias, gives an empty member type.
  switch (sidUse) {
    case 1:
      return "user";
    case 2:
      return "group";
    case 5:
      return "well_known_group";
    case 6:
      return "deleted";
    case 8:
      return "unknown";
    default:
      return "";
  }
}

base::Result<extRows> genLocalGroupMembers(const base::context&, const osqext::queryContext&) {
  std::vector<platform::localGroupInfo0> groups;
  // Without the list of groups there is nothing to return, so this fails the query; a failure on a
  // single group further down costs only that group's members.
  if (uint32_t st = platform::NetLocalGroupEnum(groups); st != 0)
    return base::fail("NetLocalGroupEnum: " + std::to_string(st));
  extRows rows;
  for (const auto& g : groups) {
    std::string groupSid;
    // A group whose SID cannot be looked up is still listed, with an empty group_sid.
    if (auto sid = platform::lookupAccountName(g.name)) groupSid = sid->str();
    std::vector<platform::localGroupMembersInfo2> members;
    // Holds the group's own columns, which every row of this group starts from.
    extRow base{{"group_name", g.name}, {"groupname", g.name}, {"group_sid", groupSid}};
    // An unreadable group gets one row with blank members and the status in member_type: status 5
    // reads "error:5". A group that was read but has no members adds no row.
    if (uint32_t st = platform::NetLocalGroupGetMembers(g.name, members); st != 0) {
      extRow r = base;
      r["member"] = "";
      r["member_sid"] = "";
      r["member_type"] = "error:" + std::to_string(st);
      rows.push_back(std::move(r));
      continue;
    }
    for (const auto& m : members) {
      extRow r = base;
      r["member"] = m.domainAndName;
      r["member_sid"] = m.sid ? m.sid->str() : "";
      r["member_type"] = memberTypeOf(int(m.sidUsage));
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// ---- kyv_defender_status ----

extRow defenderRow(const psResult& run) {
  // Starts as the answer for an unavailable Defender, so the early returns below still carry every
  // column. The ages begin at -1 because 0 is itself a possible age.
  extRow row{{"available", "0"},          {"antivirus_enabled", "0"},    {"real_time_protection", "0"},
             {"am_service_enabled", "0"}, {"nis_enabled", "0"},          {"tamper_protected", "0"},
             {"signature_version", ""},   {"signature_age_days", "-1"},  {"engine_version", ""},
             {"product_version", ""},     {"quick_scan_age_days", "-1"}, {"error", ""}};
  if (run.err) {
    std::string_view stderrText = base::trimSpace(run.stderrText);
    // When PowerShell ran and exited with a failure, its error stream says more than the exit
    // status, so it is preferred. Other failures, or an empty stream, fall back to the error's own
    // text.
    row["error"] = cellError(run.err->is(platform::errExit()) && !stderrText.empty() ? stderrText : run.err->text());
    return row;
  }
  bool am = false, av = false, rtp = false, nis = false, tamper = false;
  std::string sigVersion, engine, product;
  int64_t sigAge = 0, scanAge = 0;
  // Decodes into locals rather than into the row, so output that fails to parse cannot leave the
  // row half filled.
  auto st = base::json::binder()
                .boolean("AMServiceEnabled", am)
                .boolean("AntivirusEnabled", av)
                .boolean("RealTimeProtectionEnabled", rtp)
                .boolean("NISEnabled", nis)
                .boolean("IsTamperProtected", tamper)
                .str("AntivirusSignatureVersion", sigVersion)
                .str("AMEngineVersion", engine)
                .str("AMProductVersion", product)
                .integer("AntivirusSignatureAge", sigAge)
                .integer("QuickScanAge", scanAge)
                .decode(std::string_view(run.out), base::json::parseMode::lenient);
  if (!st) {
    row["error"] = "parse: " + st.error().text();
    return row;
  }
  // Set only after the output has been decoded, so "0" here goes together with a text in the error
  // column.
  row["available"] = "1";
  row["antivirus_enabled"] = flag(av);
  row["real_time_protection"] = flag(rtp);
  row["am_service_enabled"] = flag(am);
  row["nis_enabled"] = flag(nis);
  row["tamper_protected"] = flag(tamper);
  row["signature_version"] = sigVersion;
  row["engine_version"] = engine;
  row["product_version"] = product;
  row["signature_age_days"] = std::to_string(sigAge);
  row["quick_scan_age_days"] = std::to_string(scanAge);
  return row;
}

base::Result<extRows> genDefenderStatus(const base::context& ctx, const osqext::queryContext&) {
  // The query succeeds with exactly one row even when PowerShell fails; the failure shows in that
  // row's available and error columns.
  return extRows{defenderRow(runPowerShell(ctx, 40s, kDefenderCommand))};
}

// ---- kyv_windows_update ----

base::Result<extRows> genWindowsUpdate(const base::context&, const osqext::queryContext&) {
  // Opened directly and not through openHKLM because this key is required: its error is passed on
  // and fails the query, whereas the keys read further down are optional.
  auto cv = platform::registry::system().open(platform::rootHive::HKLM,
                                              "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", kQueryValues64);
  if (!cv) return base::fail(cv.error());
  extRow row{{"product_name", platform::regString(*cv, "ProductName")},
             {"edition", platform::regString(*cv, "EditionID")},
             {"installation_type", platform::regString(*cv, "InstallationType")},
             {"build", platform::regString(*cv, "CurrentBuild")},
             {"ubr", platform::regString(*cv, "UBR")},
             {"display_version", platform::regString(*cv, "DisplayVersion")},
             {"last_install_success", ""},
             {"reboot_pending", "0"}};
  // The column is declared INTEGER, so a blank reading is replaced by "0".
  if (row["ubr"].empty()) row["ubr"] = "0";
  if (auto k = openHKLM("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\Results\\Install"))
    row["last_install_success"] = platform::regString(*k, "LastSuccessTime");
  // The mere existence of either key marks a pending reboot; no value is read from them. The
  // second is opened only when the first could not be.
  if (openHKLM("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired") ||
      openHKLM("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending"))
    row["reboot_pending"] = "1";
  return extRows{std::move(row)};
}

// ---- kyv_sqlserver_instances ----

base::Result<extRows> genSQLInstances(const base::context&, const osqext::queryContext&) {
  auto names = openHKLM("SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL");
  // A host without this key counts as one without instances: the query succeeds with no rows.
  // Failing to list the values of a key that did open is an error.
  if (!names) return extRows{};
  auto instances = names->valueNames();
  if (!instances) return base::fail(instances.error());
  extRows rows;
  for (const auto& name : *instances) {
    // Each value's name is the instance name and its data is the instance ID, which names the
    // registry key that holds the instance's settings.
    std::string id = platform::regString(*names, name);
    // Opens the subkey afresh for each value and turns a missing key into a blank cell, so a
    // partly installed instance still gets its row. Without the check on id, the path would have
    // an empty component where the instance belongs.
    auto read = [&](std::string_view subkey, std::string_view value) -> std::string {
      if (id.empty()) return "";  // no instance key to read below
      auto k = openHKLM("SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + id + "\\" + std::string(subkey));
      return k ? platform::regString(*k, value) : "";
    };
    // Read ahead of the row because each number is compared several times below to choose its
    // word; a number without a word leaves the cell blank.
    std::string login = read("MSSQLServer", "LoginMode"), audit = read("MSSQLServer", "AuditLevel");
    // The service name depends on the instance: the default instance MSSQLSERVER runs under that
    // very name, while a named one such as SQLEXPRESS becomes "MSSQL$SQLEXPRESS".
    rows.push_back({{"instance", name},
                    {"instance_id", id},
                    {"service", name == "MSSQLSERVER" ? name : "MSSQL$" + name},
                    {"version", read("MSSQLServer\\CurrentVersion", "CurrentVersion")},
                    {"patch_level", read("Setup", "PatchLevel")},
                    {"edition", read("Setup", "Edition")},
                    {"sql_path", read("Setup", "SQLPath")},
                    {"data_root", read("Setup", "SQLDataRoot")},
                    {"port", read("MSSQLServer\\SuperSocketNetLib\\Tcp\\IPAll", "TcpPort")},
                    {"login_mode", login == "1"   ? "windows"
                                   : login == "2" ? "mixed"
                                                  : ""},
                    {"force_encryption", read("MSSQLServer\\SuperSocketNetLib", "ForceEncryption")},
                    {"audit_level", audit == "0"   ? "none"
                                    : audit == "1" ? "success"
                                    : audit == "2" ? "failure"
                                    : audit == "3" ? "all"
                                                   : ""}});
  }
  return rows;
}

}  // namespace halvarine::agent
