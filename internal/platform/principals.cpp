/*
 * Translates between Windows SIDs, account names, two-letter SDDL aliases and the host's users and
 * groups. Lookups by SID or name try a fixed table first, then the platform root's extra accounts,
 * then the host's user and group databases, and the first match wins. Host accounts have SIDs
 * under an authority of their own, while sidOfUid and sidOfGid turn id 0 into SYSTEM and
 * Administrators. The platform root's files are read again by each call that needs them, so no
 * state is kept between calls and no lock is needed.
 */
#include "internal/platform/principals.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <fstream>

#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

// The sid must be spelled exactly as securityId::str writes it, because lookups compare the two as
// text. An empty alias means that the row has no two-letter form, and an empty domain that the
// account stands without one.
struct knownAccount {
  const char* sid;
  const char* alias;
  const char* domain;
  const char* name;
  sidType type;
};

// Searched from the top, so for a name given without a domain the first fitting row wins. The rows
// of type alias are also the built-in part of localGroups, so a row added with that type shows up
// there too.
constexpr knownAccount kKnown[] = {
    {"S-1-0-0", "", "", "NULL SID", sidType::wellKnownGroup},
    {"S-1-1-0", "WD", "", "Everyone", sidType::wellKnownGroup},
    {"S-1-2-0", "", "", "LOCAL", sidType::wellKnownGroup},
    {"S-1-3-0", "CO", "", "CREATOR OWNER", sidType::wellKnownGroup},
    {"S-1-3-1", "CG", "", "CREATOR GROUP", sidType::wellKnownGroup},
    {"S-1-3-4", "OW", "", "OWNER RIGHTS", sidType::wellKnownGroup},
    {"S-1-5-2", "NU", "NT AUTHORITY", "NETWORK", sidType::wellKnownGroup},
    {"S-1-5-3", "", "NT AUTHORITY", "BATCH", sidType::wellKnownGroup},
    {"S-1-5-4", "IU", "NT AUTHORITY", "INTERACTIVE", sidType::wellKnownGroup},
    {"S-1-5-6", "SU", "NT AUTHORITY", "SERVICE", sidType::wellKnownGroup},
    {"S-1-5-7", "AN", "NT AUTHORITY", "ANONYMOUS LOGON", sidType::wellKnownGroup},
    {"S-1-5-9", "ED", "NT AUTHORITY", "ENTERPRISE DOMAIN CONTROLLERS", sidType::wellKnownGroup},
    {"S-1-5-10", "PS", "NT AUTHORITY", "SELF", sidType::wellKnownGroup},
    {"S-1-5-11", "AU", "NT AUTHORITY", "Authenticated Users", sidType::wellKnownGroup},
    {"S-1-5-12", "RC", "NT AUTHORITY", "RESTRICTED", sidType::wellKnownGroup},
    {"S-1-5-13", "", "NT AUTHORITY", "TERMINAL SERVER USER", sidType::wellKnownGroup},
    {"S-1-5-14", "", "NT AUTHORITY", "REMOTE INTERACTIVE LOGON", sidType::wellKnownGroup},
    {"S-1-5-15", "", "NT AUTHORITY", "This Organization", sidType::wellKnownGroup},
    {"S-1-5-18", "SY", "NT AUTHORITY", "SYSTEM", sidType::wellKnownGroup},
    {"S-1-5-19", "LS", "NT AUTHORITY", "LOCAL SERVICE", sidType::wellKnownGroup},
    {"S-1-5-20", "NS", "NT AUTHORITY", "NETWORK SERVICE", sidType::wellKnownGroup},
    {"S-1-5-32", "", "BUILTIN", "BUILTIN", sidType::domain},
    {"S-1-5-32-544", "BA", "BUILTIN", "Administrators", sidType::alias},
    {"S-1-5-32-545", "BU", "BUILTIN", "Users", sidType::alias},
    {"S-1-5-32-546", "BG", "BUILTIN", "Guests", sidType::alias},
    {"S-1-5-32-547", "PU", "BUILTIN", "Power Users", sidType::alias},
    {"S-1-5-32-548", "AO", "BUILTIN", "Account Operators", sidType::alias},
    {"S-1-5-32-549", "SO", "BUILTIN", "Server Operators", sidType::alias},
    {"S-1-5-32-550", "PO", "BUILTIN", "Print Operators", sidType::alias},
    {"S-1-5-32-551", "BO", "BUILTIN", "Backup Operators", sidType::alias},
    {"S-1-5-32-552", "RE", "BUILTIN", "Replicator", sidType::alias},
    {"S-1-5-32-555", "RD", "BUILTIN", "Remote Desktop Users", sidType::alias},
    {"S-1-5-32-556", "NO", "BUILTIN", "Network Configuration Operators", sidType::alias},
    {"S-1-5-32-558", "MU", "BUILTIN", "Performance Monitor Users", sidType::alias},
    {"S-1-5-32-559", "LU", "BUILTIN", "Performance Log Users", sidType::alias},
    {"S-1-5-32-562", "CD", "BUILTIN", "Distributed COM Users", sidType::alias},
    {"S-1-5-32-568", "IS", "BUILTIN", "IIS_IUSRS", sidType::alias},
    {"S-1-5-32-569", "CY", "BUILTIN", "Cryptographic Operators", sidType::alias},
    {"S-1-5-32-573", "ER", "BUILTIN", "Event Log Readers", sidType::alias},
    {"S-1-5-32-578", "HA", "BUILTIN", "Hyper-V Administrators", sidType::alias},
    {"S-1-5-32-580", "RM", "BUILTIN", "Remote Management Users", sidType::alias},
    {"S-1-5-80-0", "", "NT SERVICE", "ALL SERVICES", sidType::wellKnownGroup},
    {"S-1-15-2-1", "AC", "APPLICATION PACKAGE AUTHORITY", "ALL APPLICATION PACKAGES", sidType::wellKnownGroup},
    {"S-1-16-4096", "LW", "Mandatory Label", "Low Mandatory Level", sidType::wellKnownGroup},
    {"S-1-16-8192", "ME", "Mandatory Label", "Medium Mandatory Level", sidType::wellKnownGroup},
    {"S-1-16-12288", "HI", "Mandatory Label", "High Mandatory Level", sidType::wellKnownGroup},
    {"S-1-16-16384", "SI", "Mandatory Label", "System Mandatory Level", sidType::wellKnownGroup},
};

// The first sub-authority tells users from groups of the same number: S-1-22-1-1000 is uid 1000
// and S-1-22-2-1000 is gid 1000.
constexpr uint64_t kHostAuthority = 22;

// The sid stays as written in the file and is not checked when the file is read. localGroups
// leaves out an entry whose SID does not parse, while lookupAccountName returns the parse error.
struct extraPrincipal {
  std::string sid, domain, name;
  sidType type;
};

// The platform root's extra accounts, read at each lookup so a test's file takes effect at once.
std::vector<extraPrincipal> extras() {
  std::vector<extraPrincipal> out;
  std::string file = platformFile("principals");
  if (file.empty()) return out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    size_t a = l.find_first_of(" \t");
    if (a == std::string_view::npos) continue;
    std::string_view sid = l.substr(0, a);
    std::string_view rest = base::trimSpace(l.substr(a));
    // Account names may contain spaces, so only the last word is tried as a type. "CORP\Build
    // Agents group" gives the name "Build Agents" and the type group; without the final word the
    // whole text is the account, and its type is user. A name that itself ends in a type word
    // needs the type written after it.
    size_t b = rest.find_last_of(" \t");
    sidType type = sidType::user;
    std::string_view account = rest;
    if (b != std::string_view::npos) {
      std::string_view t = rest.substr(b + 1);
      std::string tl = base::asciiLower(t);
      bool isType = true;
      if (tl == "user")
        type = sidType::user;
      else if (tl == "group")
        type = sidType::group;
      else if (tl == "alias")
        type = sidType::alias;
      else if (tl == "wellknown")
        type = sidType::wellKnownGroup;
      else
        isType = false;
      if (isType) account = base::trimSpace(rest.substr(0, b));
    }
    // The first backslash separates domain and name. Without one the domain stays empty and the
    // whole account is the name.
    size_t bs = account.find('\\');
    extraPrincipal e{std::string(sid), "", std::string(account), type};
    if (bs != std::string_view::npos) {
      e.domain = std::string(account.substr(0, bs));
      e.name = std::string(account.substr(bs + 1));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The reentrant call writes into a buffer of this call, so threads do not overwrite each other's
// result. A record that does not fit the buffer counts as not found, like a missing one.
bool hostUser(uid_t uid, std::string& name) {
  passwd pw;
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  // pw_name points into buf, which is gone after the return, so the name is copied.
  name = res->pw_name;
  return true;
}

bool hostGroup(gid_t gid, std::string& name) {
  group gr;
  group* res = nullptr;
  // A group record carries its list of members, so it can be much longer than a user's.
  std::vector<char> buf(65536);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || !res) return false;
  name = res->gr_name;
  return true;
}

base::Error noneMapped() {
  return base::Error::sys(ENOENT, "No mapping between account names and security IDs was done.");
}

}  // namespace

std::string securityId::str() const {
  // An authority that needs more than 32 bits is written in hexadecimal, so 2^32 gives
  // "S-1-0x100000000". Smaller ones are decimal; parse reads both forms.
  std::string s = authority >= (uint64_t{1} << 32) ? fmt::format("S-{}-0x{:X}", revision, authority)
                                                   : fmt::format("S-{}-{}", revision, authority);
  for (uint32_t v : sub) s += fmt::format("-{}", v);
  return s;
}

std::string securityId::bytes() const {
  std::string b;
  b.push_back(static_cast<char>(revision));
  b.push_back(static_cast<char>(sub.size()));
  // The authority is stored in six bytes with the highest first, but each sub-authority in four
  // with the lowest first. S-1-5-18 becomes 01 01 00 00 00 00 00 05 12 00 00 00.
  for (int i = 5; i >= 0; --i) b.push_back(static_cast<char>((authority >> (8 * i)) & 0xff));
  for (uint32_t v : sub) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return b;
}

base::Result<securityId> securityId::parse(std::string_view s) {
  // sidOfAlias itself calls parse with the SID text of a table row. That text is longer than two
  // characters, so the inner call gets no alias and goes on below, which ends the recursion.
  if (auto a = sidOfAlias(s)) return *a;
  auto bad = [&] { return base::fail(base::Error::sys(EINVAL, "invalid SID " + base::goQuote(s))); };
  if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return bad();
  std::vector<uint64_t> parts;
  size_t i = 2;
  while (true) {
    size_t j = s.find('-', i);
    std::string_view p = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Catches a doubled or trailing dash, as in "S-1--5" or "S-1-5-".
    if (p.empty()) return bad();
    uint64_t v = 0;
    int base = 10;
    // One part read so far means that this one is the authority, the only place where hexadecimal
    // is accepted.
    if (parts.size() == 1 && (p.starts_with("0x") || p.starts_with("0X"))) {
      p.remove_prefix(2);
      base = 16;
    }
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v, base);
    // Checking ptr rejects trailing characters, as in "12x"; ec reports text that is not a number
    // and values beyond 64 bits.
    if (ec != std::errc() || ptr != p.data() + p.size()) return bad();
    parts.push_back(v);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Seventeen parts are the revision, the authority and 15 sub-authorities, the same limit as in
  // sidLength. The authority must stay below 2^48 to fit the six bytes of the binary form.
  // "S-1-5", with no sub-authority, is accepted.
  if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1 || parts[1] >= (uint64_t{1} << 48)) return bad();
  securityId sid;
  sid.revision = 1;
  sid.authority = parts[1];
  for (size_t k = 2; k < parts.size(); ++k) {
    if (parts[k] > 0xffffffffu) return bad();
    sid.sub.push_back(static_cast<uint32_t>(parts[k]));
  }
  return sid;
}

// The size of the SID at p, or 0 when it is null, malformed or longer than avail. The header takes
// 8 bytes and each sub-authority 4, so a count of 2 gives 16. avail is checked before the header
// bytes are read.
size_t sidLength(const uint8_t* p, size_t avail) {
  if (!p || avail < 8 || p[0] != 1 || p[1] > 15) return 0;
  size_t n = 8 + 4 * static_cast<size_t>(p[1]);
  return n <= avail ? n : 0;
}

std::optional<securityId> securityId::fromBytes(const uint8_t* p, size_t avail) {
  // A nonzero length proves that the header and all counted sub-authorities lie within avail, so
  // the loops below need no checks of their own.
  size_t n = sidLength(p, avail);
  if (n == 0) return std::nullopt;
  securityId s;
  s.revision = p[0];
  for (int i = 0; i < 6; ++i) s.authority = (s.authority << 8) | p[2 + i];
  for (size_t k = 0; k < p[1]; ++k) {
    const uint8_t* q = p + 8 + 4 * k;
    s.sub.push_back(base::le32(q));
  }
  return s;
}

namespace wellknown {
// The fields are revision, authority and sub-authorities, so {1, 5, {32, 544}} is S-1-5-32-544.
// These values must agree with the rows of kKnown, or the lookups will not find their names.
securityId system() { return securityId{1, 5, {18}}; }
securityId administrators() { return securityId{1, 5, {32, 544}}; }
securityId users() { return securityId{1, 5, {32, 545}}; }
securityId everyone() { return securityId{1, 1, {0}}; }
securityId authenticatedUsers() { return securityId{1, 5, {11}}; }
securityId creatorOwner() { return securityId{1, 3, {0}}; }
}  // namespace wellknown

std::string computerName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so a host name that gets cut off still ends
  // in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return "LOCALHOST";
  std::string n = buf;
  // Only the first label counts: "web01.lan" gives "WEB01".
  if (size_t dot = n.find('.'); dot != std::string::npos) n.resize(dot);
  return n.empty() ? "LOCALHOST" : base::toUpper(n);
}

base::Result<accountRecord> lookupAccountSid(const securityId& sid) {
  std::string text = sid.str();
  for (const knownAccount& k : kKnown) {
    if (text == k.sid) return accountRecord{k.domain, k.name, k.type};
  }
  for (const extraPrincipal& e : extras()) {
    if (base::equalFold(e.sid, text)) return accountRecord{e.domain, e.name, e.type};
  }
  // Only the exact form with two sub-authorities and a leading 1 or 2 is looked up on the host. An
  // id without an entry there falls through to the error below.
  if (sid.authority == kHostAuthority && sid.sub.size() == 2 && (sid.sub[0] == 1 || sid.sub[0] == 2)) {
    std::string name;
    bool found = sid.sub[0] == 1 ? hostUser(sid.sub[1], name) : hostGroup(sid.sub[1], name);
    if (found) return accountRecord{computerName(), name, sid.sub[0] == 1 ? sidType::user : sidType::alias};
  }
  return base::fail(noneMapped());
}

std::vector<std::pair<securityId, securityId>> memberships() {
  std::vector<std::pair<securityId, securityId>> out;
  std::string file = platformFile("members");
  if (file.empty()) return out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::trimSpace(line);
    size_t a = l.find_first_of(" \t");
    if (l.empty() || l.front() == '#' || a == std::string_view::npos) continue;
    // The group comes first, then the member. Both may be aliases, since parse accepts them: "BA
    // S-1-22-1-1000" puts uid 1000 into Administrators. A line is skipped when either side does
    // not parse.
    auto group = securityId::parse(l.substr(0, a));
    auto member = securityId::parse(base::trimSpace(l.substr(a)));
    if (group && member) out.emplace_back(std::move(*group), std::move(*member));
  }
  return out;
}

// Lists the built-in groups first and then those of the platform root. Duplicates are kept, and
// the host's own groups are not included.
std::vector<localGroup> localGroups() {
  std::vector<localGroup> out;
  for (const knownAccount& k : kKnown) {
    if (k.type != sidType::alias) continue;
    if (auto sid = securityId::parse(k.sid)) out.push_back({std::move(*sid), k.name});
  }
  for (const extraPrincipal& e : extras()) {
    if (e.type != sidType::alias && e.type != sidType::group) continue;
    if (auto sid = securityId::parse(e.sid)) out.push_back({std::move(*sid), e.name});
  }
  return out;
}

bool memberOfAdministrators(const securityId& account) {
  const securityId admins = wellknown::administrators();
  // Only direct membership counts here; a member that is itself a group is not followed further.
  for (const auto& [group, member] : memberships())
    if (group == admins && member == account) return true;
  // Past this point only host users of the form S-1-22-1-<uid> can qualify, through the host's
  // group 0. Any other account has to be listed in the members file.
  if (account.authority != kHostAuthority || account.sub.size() != 2 || account.sub[0] != 1) return false;
  passwd pw;
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(account.sub[1], &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  // Gid 0 stands for Administrators, as in sidOfGid, so a primary group of 0 settles the answer
  // without reading the group list.
  if (res->pw_gid == 0) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &n) < 0) {
    groups.resize(size_t(n));
    // n now holds the count that the first call asked for. If the list has grown again since, the
    // answer is false.
    if (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(size_t(n));
  return std::find(groups.begin(), groups.end(), gid_t(0)) != groups.end();
}

// Resolves "name" or "DOMAIN\name". The fixed table and the extra accounts are compared without
// regard to case, while the host's databases apply their own rules.
base::Result<securityId> lookupAccountName(std::string_view full) {
  std::string_view domain, name = full;
  bool hasDomain = false;
  if (size_t bs = full.find('\\'); bs != std::string_view::npos) {
    domain = full.substr(0, bs);
    name = full.substr(bs + 1);
    hasDomain = true;
  }
  // Without a backslash any domain fits. With nothing before it, as in "\Everyone", only accounts
  // with an empty domain do.
  auto domainOK = [&](std::string_view d) { return !hasDomain || base::equalFold(d, domain); };
  for (const knownAccount& k : kKnown) {
    if (base::equalFold(k.name, name) && domainOK(k.domain)) return securityId::parse(k.sid);
  }
  for (const extraPrincipal& e : extras()) {
    if (base::equalFold(e.name, name) && domainOK(e.domain)) return securityId::parse(e.sid);
  }
  // Host accounts go by a bare name, by this computer's name or by "." as the domain. A user wins
  // over a group of the same name.
  if (domainOK(computerName()) || (hasDomain && domain == ".")) {
    std::string n(name);
    std::vector<char> buf(65536);
    passwd pw;
    passwd* pres = nullptr;
    if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &pres) == 0 && pres) {
      return securityId{1, kHostAuthority, {1, static_cast<uint32_t>(pres->pw_uid)}};
    }
    group gr;
    group* gres = nullptr;
    if (getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &gres) == 0 && gres) {
      return securityId{1, kHostAuthority, {2, static_cast<uint32_t>(gres->gr_gid)}};
    }
  }
  return base::fail(noneMapped());
}

// Root stands for SYSTEM, so an access entry for SY applies to a uid 0 peer.
securityId sidOfUid(uid_t uid) {
  return uid == 0 ? wellknown::system() : securityId{1, kHostAuthority, {1, static_cast<uint32_t>(uid)}};
}
securityId sidOfGid(gid_t gid) {
  return gid == 0 ? wellknown::administrators() : securityId{1, kHostAuthority, {2, static_cast<uint32_t>(gid)}};
}

// The result is empty both for a SID outside the table and for a row without an alias, so callers
// must be ready for no short form.
std::string sddlAlias(const securityId& sid) {
  std::string text = sid.str();
  for (const knownAccount& k : kKnown) {
    if (text == k.sid) return k.alias;
  }
  return "";
}

std::optional<securityId> sidOfAlias(std::string_view alias) {
  if (alias.size() != 2) return std::nullopt;
  for (const knownAccount& k : kKnown) {
    // Rows without an alias are passed over, and case does not matter: "ba" finds Administrators
    // just as "BA" does.
    if (*k.alias && base::asciiEqualFold(alias, k.alias)) {
      auto s = securityId::parse(k.sid);
      if (s) return *s;
    }
  }
  return std::nullopt;
}

}  // namespace halvarine::platform
