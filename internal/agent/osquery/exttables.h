// The eleven kyv_ tables the agent's osquery extension serves: their registration (names, typed
// columns, generate operations) and the generate operations, which read the host anew for every
// query and keep nothing between queries. A table reports the failure of one object inside its
// rows and fails a query only when nothing can be read; an error text of a child program in a
// cell is cut to 300 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/osqext/osqext.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

using extRow = osqext::row;
using extRows = osqext::rowList;

// The tables in registration order, for the supervisor to register with every extension server.
std::vector<osqext::tablePlugin> extensionTables();
std::vector<osqext::column> fileVersionColumns();
std::vector<osqext::column> redirectColumns();
std::vector<osqext::column> certStoreTableColumns();

// The expressions of the constraints on a column whose operator is one of ops, not empty, in
// the order given.
std::vector<std::string> constraintExprs(const osqext::queryContext& q, std::string_view column,
                                         std::initializer_list<int> ops);
inline constexpr int kOpEquals = 2, kOpLike = 65;

// A key of HKLM in the 64-bit view (queried by default); none when it cannot be opened.
inline constexpr uint32_t kQueryValues64 = platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY;
std::optional<platform::regKey> openHKLM(std::string_view path, uint32_t access = kQueryValues64);

// The first bytes of a child's error text, at most 300, never cut inside a UTF-8 character.
std::string cellError(std::string_view text);

// One run of "<system folder>\WindowsPowerShell\v1.0\powershell.exe -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -Command <command>" as the agent's own child, within `limit` of ctx.
struct psResult {
  std::string out;
  std::optional<base::Error> err;  // the run's error
  std::string stderrText;          // for an exit error: what the child wrote to standard error
};
psResult runPowerShell(const base::context& ctx, base::duration limit, std::string_view command);

// The PowerShell commands of the tables.
inline constexpr std::string_view kDefenderCommand =
    "Get-MpComputerStatus | Select-Object AMServiceEnabled,AntivirusEnabled,RealTimeProtectionEnabled,NISEnabled,"
    "IsTamperProtected,AntivirusSignatureVersion,AntivirusSignatureAge,AMEngineVersion,AMProductVersion,"
    "QuickScanAge | ConvertTo-Json -Compress";
inline constexpr std::string_view kNatCommand =
    "if (Get-Command Get-NetNatStaticMapping -ErrorAction SilentlyContinue) { Get-NetNatStaticMapping "
    "-ErrorAction SilentlyContinue | ForEach-Object { '{0} {1} {2} {3} {4} {5}' -f $_.Protocol,"
    "$_.ExternalIPAddress,$_.ExternalPort,$_.InternalIPAddress,$_.InternalPort,$_.NatName } }";
inline constexpr std::string_view kNetProfileCommand =
    "Get-NetConnectionProfile -ErrorAction SilentlyContinue | ForEach-Object { '{0} {1}' -f "
    "$_.InterfaceIndex,$_.NetworkCategory }";

// System tables.
base::Result<extRows> genAuditPolicy(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genLocalGroupMembers(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genDefenderStatus(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genWindowsUpdate(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genSQLInstances(const base::context& ctx, const osqext::queryContext& q);
// A member's SID use as member_type: "user", "group", "well_known_group", "deleted", "unknown", or "".
std::string memberTypeOf(int sidUse);
// The one row of kyv_defender_status for a run of Get-MpComputerStatus.
extRow defenderRow(const psResult& run);

// Object tables.
const std::array<std::string_view, 7>& defaultRegistryACLKeys();
base::Result<extRows> genRegistryACL(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genRegistrySACL(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genFileVersion(const base::context& ctx, const osqext::queryContext& q);
extRow fileVersionRow(std::string_view path);

struct certStoreRoot {
  std::string_view physical, path;
};
const std::array<certStoreRoot, 3>& certStoreRoots();
// Lower-case store name to its canonical form.
const std::map<std::string, std::string>& certStoreNames();
base::Result<extRows> genCertStores(const base::context& ctx, const osqext::queryContext& q);
extRows certStoreRows(std::string_view physical, std::string_view certificatesKey, std::string_view store,
                      base::Time now);
extRow certStoreRow(std::string_view store, std::string_view physical, std::string_view thumbprint,
                    std::string_view blob, base::Time now);
// The certificate (property 32) of a certificate store's "Blob" value, or the walk's error.
base::Result<std::string_view> blobCertificate(std::string_view blob);

// Redirect tables: one row a line of a source, at most 50,000 lines a query.
class redirectRows {
 public:
  static constexpr size_t kMaxLines = 50'000;
  void add(std::string_view source, const std::vector<std::string>& lines);
  // The row of a source whose child program failed; outside the count of lines.
  void failed(std::string_view source, std::string_view error);
  extRows rows;
  size_t taken = 0;
};
// (before, after, true) around the last sep; ("", "", false) without one.
std::tuple<std::string, std::string, bool> cutLast(std::string_view s, char sep);
base::Result<extRows> genPortRedirects(const base::context& ctx, const osqext::queryContext& q);
base::Result<extRows> genInboundFilter(const base::context& ctx, const osqext::queryContext& q);

}  // namespace halvarine::agent
