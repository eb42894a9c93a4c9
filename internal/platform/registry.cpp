/*
 * Keeps a Windows-style registry as a tree of folders, one per key, each with a JSON ".key" file
 * for its name, values, descriptor and write time. Paths are split and case-folded, redirected for
 * the 32-bit view where that applies, and escaped into folder names. Opening a key judges the
 * wanted rights against the stored descriptor, and the handle then carries the granted mask that
 * its methods check. Handles cache no values: reads load the file again, and writers read, change
 * and rewrite it under the registry mutex. Changes are then matched against the list of watchers,
 * which has a mutex of its own.
 */
#include "internal/platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"
#include "internal/platform/privileges.h"
#include "internal/platform/token.h"

namespace halvarine::platform {

namespace fs = std::filesystem;
namespace json = boost::json;
using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

struct hiveNameEntry {
  rootHive hive;
  std::string_view shortName, longName;
};
// The short name is also the hive's folder name on disk, through hiveName() and dirOf(), so
// changing one would lose sight of the stored keys.
constexpr std::array<hiveNameEntry, 5> kHives{{
    {rootHive::HKLM, "HKLM", "HKEY_LOCAL_MACHINE"},
    {rootHive::HKU, "HKU", "HKEY_USERS"},
    {rootHive::HKCR, "HKCR", "HKEY_CLASSES_ROOT"},
    {rootHive::HKCC, "HKCC", "HKEY_CURRENT_CONFIG"},
    {rootHive::HKCU, "HKCU", "HKEY_CURRENT_USER"},
}};

bool asciiIEq(std::string_view a, std::string_view b) { return base::asciiEqualFold(a, b); }
bool nameEq(std::string_view a, std::string_view b) { return base::toLower(a) == base::toLower(b); }

// Registry names compare without regard to case, letters outside ASCII included.
std::string fold(std::string_view s) { return base::toLower(s); }

// A folded name as one file-system component: everything but [a-z0-9_ -] is escaped as %XX,
// so no component can be "." or "..", hold a "/" or collide with the key's own ".key" file.
std::string encodeComponent(std::string_view folded) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more would otherwise give a negative index into
  // hex. "a.b" becomes "a%2eb", as '.' is 0x2e.
  for (unsigned char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' ') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string hexOf(std::string_view b) { return base::hexLower(b); }

std::optional<std::string> unhex(std::string_view h) { return base::hexDecode(h); }

// What a key folder's ".key" file holds.
struct keyFile {
  // The spelling used at creation. The folder name is folded and escaped, so this is where
  // enumeration gets the name it shows.
  std::string name;
  std::vector<regValue> values;
  // Empty means no descriptor was stored; descriptorOf() then supplies the default, and judge()
  // grants what is asked.
  std::string sddl;
  int64_t lastWrite = 0;  // ns since 1970; 0 in files written before it was kept
};

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr const char* kKeyFile = ".key";

// Tells three cases apart: a missing folder is an error, a folder without the file is an empty
// key, and a file that is not a JSON object is an error. Fields that are absent or of the wrong
// type keep their defaults.
Result<keyFile> readKeyFile(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::path("open key", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::path("open key", dir, ENOTDIR));
  keyFile kf;
  std::string p = dir + "/" + kKeyFile;
  auto text = base::readBounded(p, base::kStateFileMax);
  if (!text) {
    if (base::isNotExist(text.error())) return kf;  // a key that never held a value
    return fail(text.error());
  }
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return fail(Error::path("read", p, Error("damaged key file")));
  const auto& o = v.as_object();
  if (auto* n = o.if_contains("name"); n && n->is_string()) kf.name = std::string(n->as_string());
  if (auto* s = o.if_contains("sddl"); s && s->is_string()) kf.sddl = std::string(s->as_string());
  if (auto* t = o.if_contains("last_write"); t && t->is_int64()) kf.lastWrite = t->as_int64();
  if (auto* vs = o.if_contains("values"); vs && vs->is_array()) {
    for (const auto& e : vs->as_array()) {
      if (!e.is_object()) continue;
      const auto& eo = e.as_object();
      auto* n = eo.if_contains("name");
      auto* t = eo.if_contains("type");
      auto* d = eo.if_contains("data");
      // An entry of the wrong shape is passed over, so one bad value does not make the rest of the
      // key unreadable.
      if (!n || !n->is_string() || !t || !t->is_int64() || !d || !d->is_string()) continue;
      auto data = unhex(d->as_string());
      if (!data) continue;
      kf.values.push_back({std::string(n->as_string()), regType(uint32_t(t->as_int64())), std::move(*data)});
    }
  }
  return kf;
}

// Replaces the whole file, so callers pass everything they read, not just what changed. They hold
// the registry's mu_, since two overlapping read-change-write rounds would lose one change.
Status writeKeyFile(const std::string& dir, const keyFile& kf) {
  json::object o;
  o["name"] = kf.name;
  json::array vs;
  for (const auto& v : kf.values) {
    json::object e;
    e["name"] = v.name;
    e["type"] = int64_t(uint32_t(v.type));
    e["data"] = hexOf(v.data);
    vs.push_back(std::move(e));
  }
  o["values"] = std::move(vs);
  // An empty descriptor and a zero time are left out, and readKeyFile() gives the same defaults
  // back.
  if (!kf.sddl.empty()) o["sddl"] = kf.sddl;
  if (kf.lastWrite != 0) o["last_write"] = kf.lastWrite;
  std::string text = json::serialize(o);
  std::string p = dir + "/" + kKeyFile;
  auto st = base::writeDurable(p, text, base::writeMode::flushedMove, 0644);
  // Removes the temporary file that a failed write may have left beside the key file.
  if (!st) ::unlink((p + ".tmp").c_str());
  return st;
}

// Low byte first: "A" gives 41 00 and the euro sign, U+20AC, gives ac 20. Characters beyond 16
// bits become two units. No terminator is added; callers do that.
void appendUTF16LE(std::string& out, std::string_view s) {
  for (char16_t u : base::toUTF16(s)) {
    out += char(u & 0xff);
    out += char(u >> 8);
  }
}

// Decodes UTF-16LE units from data[*pos] up to a zero unit (consumed) or the end.
std::string decodeUntilZero(std::string_view data, size_t* pos) {
  std::u16string units;
  size_t& i = *pos;
  // Needs two whole bytes, so an odd byte at the end is dropped: 5 bytes without a zero unit give
  // two units, and pos ends at 5.
  while (i + 1 < data.size()) {
    // The uint8_t casts stop bytes of 0x80 and above from being sign-extended into the other half
    // of the unit.
    char16_t u = char16_t(uint8_t(data[i]) | (uint8_t(data[i + 1]) << 8));
    i += 2;
    if (u == 0) return base::fromUTF16(units);
    units += u;
  }
  i = data.size();
  return base::fromUTF16(units);
}

Error errNotFound(std::string what) { return Error::sys(ENOENT, what + ": the system cannot find the file specified"); }

// The texts of Windows error 2 and 5, which RegOpenKeyEx answers without naming the key.
Error errFileNotFound() { return Error::sys(ENOENT, "The system cannot find the file specified."); }
Error errAccessDenied() { return Error::sys(EACCES, "Access is denied."); }

// Marks the key stored in dir as written now: its values changed, or a subkey came or went.
// Best effort: the write that changed the key has happened whether or not its time is kept.
void touch(const std::string& dir) {
  // Reads and rewrites the file, so the caller must hold mu_, as create() and the two delete
  // methods do.
  auto kf = readKeyFile(dir);
  if (!kf) return;
  kf->lastWrite = nowNs();
  (void)writeKeyFile(dir, *kf);
}

bool isDir(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first two are folded, for comparing with split() results; the third is the spelling stored
// as the key's name.
constexpr std::string_view kSoftware = "software", kWowNode = "wow6432node", kWowNodeName = "WOW6432Node";
// These bits choose a view and are not rights, so they are masked out before access is judged.
constexpr uint32_t kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Where the 32-bit view keeps a path of HKLM\SOFTWARE: the index at which "WOW6432Node" goes in,
// or npos for a key both views share.
size_t wowIndex(rootHive h, const std::vector<std::string>& folded, uint32_t access) {
  // Without either flag the 32-bit view applies, and it also wins when both are set. HKLM
  // "Software\Foo" with no flag gives index 1, hence software\wow6432node\foo; with the 64-bit
  // flag alone the path stays as written.
  bool view32 = (access & KEY_WOW64_32KEY) || !(access & KEY_WOW64_64KEY);
  if (!view32 || h != rootHive::HKLM || folded.empty() || folded[0] != kSoftware) return std::string::npos;
  // A path that already names the node is left alone, or it would be redirected twice.
  if (folded.size() >= 2 && folded[1] == kWowNode) return std::string::npos;
  return 1;
}

struct objectRoot {
  std::string_view name;
  rootHive hive;
};
constexpr std::array<objectRoot, 5> kObjectRoots{{
    {"MACHINE", rootHive::HKLM},
    {"USERS", rootHive::HKU},
    {"CLASSES_ROOT", rootHive::HKCR},
    {"CONFIG", rootHive::HKCC},
    {"CURRENT_USER", rootHive::HKCU},
}};

// What a key without a stored descriptor answers: owned by SYSTEM, no DACL.
securityDescriptor defaultKeyDescriptor() {
  securityDescriptor sd;
  sd.owner = wellknown::system();
  sd.group = wellknown::system();
  return sd;
}

// Text that does not parse is an error, not a fall back to the default, so a damaged descriptor
// does not open the key up.
base::Result<securityDescriptor> descriptorOf(const keyFile& kf) {
  if (kf.sddl.empty()) return defaultKeyDescriptor();
  auto sd = parseSDDL(kf.sddl);
  if (!sd) return fail(Error::sys(EINVAL, "The security descriptor structure is invalid."));
  return sd;
}

}  // namespace

std::optional<rootHive> parseHive(std::string_view name) {
  // Takes the short or the long name in any ASCII case, so "hklm" and "HKEY_LOCAL_MACHINE" give
  // the same hive.
  for (const auto& h : kHives)
    if (asciiIEq(name, h.shortName) || asciiIEq(name, h.longName)) return h.hive;
  return std::nullopt;
}

const Error& errUnexpectedType() {
  static const Error e = Error::sys(EINVAL, "unexpected key value type");
  return e;
}

std::string_view hiveName(rootHive h) {
  for (const auto& x : kHives)
    if (x.hive == h) return x.shortName;
  return "";
}

// The terminator is part of the data: "A" is stored as 41 00 00 00, and an empty text as two zero
// bytes.
std::string regStringData(std::string_view utf8) {
  std::string out;
  appendUTF16LE(out, utf8);
  out.append(2, '\0');
  return out;
}

// Each item ends in a zero unit and one more closes the list: {"a", "b"} gives 61 00 00 00 62 00
// 00 00 00 00. An empty item would read back as the end of the list, so items should not be empty.
std::string regMultiStringData(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    appendUTF16LE(out, s);
    out.append(2, '\0');
  }
  out.append(2, '\0');
  return out;
}

std::string regDwordData(uint32_t v) {
  std::string out(4, '\0');
  // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++) out[i] = char((v >> (8 * i)) & 0xff);
  return out;
}

std::string regQwordData(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; i++) out[i] = char((v >> (8 * i)) & 0xff);
  return out;
}

std::string regStringOf(std::string_view data) {
  size_t pos = 0;
  return decodeUntilZero(data, &pos);
}

std::vector<std::string> regMultiStringOf(std::string_view data) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Ends at the first empty text or when the data runs out, so data without the closing zero unit
  // still gives its items.
  while (pos + 1 < data.size()) {
    std::string s = decodeUntilZero(data, &pos);
    if (s.empty()) break;
    out.push_back(std::move(s));
  }
  return out;
}

registry::registry(std::string root) : root_(std::move(root)) {}

registry& registry::system() {
  // The empty root is no path; root() works out the folder on each call, so this instance follows
  // platformRoot().
  static registry reg("");
  return reg;
}

std::string registry::root() const {
  if (!root_.empty()) return root_;
  std::string r = platformRoot();
  return (r.empty() ? std::string("/var/lib/halvarine-platform") : r) + "/registry";
}

// Empty components are dropped, so "\A\\B\" gives {a, b}, and an empty path gives an empty list,
// which stands for the hive itself.
Result<std::vector<std::string>> registry::split(std::string_view path) const {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes size(): the last component ends at j = size(), which makes i one more and
  // stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty()) {
      if (comp.size() > 255) return fail(Error::sys(EINVAL, "registry key name longer than 255 characters"));
      if (comp.find('\0') != std::string_view::npos)
        return fail(Error::sys(EINVAL, "registry key name holds a zero character"));
      out.push_back(fold(comp));
    }
    i = j + 1;
  }
  return out;
}

// Expects folded components with any 32-bit node already inserted: HKLM with {software, a.b} gives
// <root>/HKLM/software/a%2eb.
std::string registry::dirOf(rootHive h, const std::vector<std::string>& folded) const {
  std::string d = root() + "/" + std::string(hiveName(h));
  for (const auto& c : folded) d += "/" + encodeComponent(c);
  return d;
}

// Does not hold mu_ itself, because create(), called below for the 32-bit node, takes it.
Result<regKey> registry::open(rootHive h, std::string_view path, uint32_t access) {
  auto folded = split(path);
  if (!folded) return fail(folded.error());
  if (size_t at = wowIndex(h, *folded, access); at != std::string::npos) {
    // The 32-bit view of HKLM\SOFTWARE exists as long as the key itself does.
    if (folded->size() == 1 && isDir(dirOf(h, *folded)))
      (void)create(h, std::string(kSoftware) + "\\" + std::string(kWowNodeName));
    folded->insert(folded->begin() + ptrdiff_t(at), std::string(kWowNode));
  }
  std::string dir = dirOf(h, *folded);
  if (folded->empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // a hive always exists
  } else if (!isDir(dir)) {
    return fail(errFileNotFound());
  }
  auto granted = judge(dir, access);
  if (!granted) return fail(granted.error());
  // The handle keeps both the path as the caller gave it, for messages and subkeys, and the
  // resolved folded path, which finds the folder.
  return regKey(this, h, std::string(path), std::move(*folded), *granted);
}

Result<uint32_t> registry::judge(const std::string& dir, uint32_t access) const {
  uint32_t desired = access & ~kViewFlags;
  bool maximum = (desired & kMaximumAllowed) != 0;
  // Generic rights are turned into key rights before comparing, and the "maximum allowed" bit is
  // left out because it is a request and not a right.
  uint32_t want = mapGenericMask(desired & ~kMaximumAllowed, kKeyGenericMapping);
  auto kf = readKeyFile(dir);
  if (!kf) return fail(kf.error());
  // Without a stored descriptor the request is granted as asked, and "maximum allowed" becomes
  // full access.
  if (kf->sddl.empty()) return want | (maximum ? KEY_ALL_ACCESS : 0);
  auto sd = descriptorOf(*kf);
  if (!sd) return fail(sd.error());
  uint32_t granted = accessCheck(*sd, processTokenSids(), desired, kKeyGenericMapping);
  // The specific rights must all be granted. A request for the maximum alone has want == 0, which
  // would pass the first test, so an empty grant is refused by the second.
  if ((granted & want) != want || (maximum && granted == 0)) return fail(errAccessDenied());
  return granted;
}

namespace {

// The self-relative descriptor of a stored key holding what info asks for; owner, group and DACL
// need READ_CONTROL of it when judged (a read by name is; one through a handle was judged at open),
// the SACL SeSecurityPrivilege.
Result<std::string> securityFor(const keyFile& kf, uint32_t info, bool judged) {
  // Parsed before any check, since the check itself needs the descriptor.
  auto sd = descriptorOf(kf);
  if (!sd) return fail(sd.error());
  constexpr uint32_t kReadable = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (judged && (info & kReadable) && !accessAllowed(*sd, processTokenSids(), kReadControl, kKeyGenericMapping))
    return fail(errAccessDenied());
  if ((info & SACL_SECURITY_INFORMATION) && !securityPrivilegeEnabled())
    return fail(Error::sys(EPERM, "A required privilege is not held by the client."));
  // Returns just the parts that info names, packed as one block of bytes that can be copied out.
  return toSelfRelative(securityPart(*sd, info));
}

}  // namespace

// Takes names such as "MACHINE\SOFTWARE\Foo": the text before the first backslash picks the hive,
// the rest is the key. No 32-bit redirection happens here, so that node must be spelled out.
Result<std::string> registry::namedSecurity(std::string_view objectName, uint32_t info) {
  size_t cut = objectName.find('\\');
  std::string_view root = objectName.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : objectName.substr(cut + 1);
  const objectRoot* found = nullptr;
  for (const auto& r : kObjectRoots)
    if (asciiIEq(root, r.name)) found = &r;
  if (!found) return fail(Error::sys(EINVAL, "The parameter is incorrect."));
  auto folded = split(rest);
  if (!folded) return fail(folded.error());
  std::string dir = dirOf(found->hive, *folded);
  if (!folded->empty() && !isDir(dir)) return fail(errFileNotFound());
  auto kf = readKeyFile(dir);
  if (!kf) {
    // For a hive a missing folder is not an error; the empty record leads to the default
    // descriptor.
    if (folded->empty() && base::isNotExist(kf.error()))
      kf = keyFile{};  // a hive not yet stored
    else
      return fail(kf.error());
  }
  return securityFor(*kf, info, true);
}

std::string registry::fmtKey(rootHive h, std::string_view path) {
  return std::string(hiveName(h)) + (path.empty() ? "" : "\\") + std::string(path);
}

// Walks down from the hive and makes each missing level, so parents need not exist. created is set
// true when the last component is new, not for parents made on the way.
Result<regKey> registry::create(rootHive h, std::string_view path, uint32_t access, bool* created) {
  auto folded = split(path);
  if (!folded) return fail(folded.error());
  if (created) *created = false;
  base::mutexLock g(mu_);
  std::string dir = root() + "/" + std::string(hiveName(h));
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The original spelling of each component, to keep it in the new key's file.
  std::vector<std::string> names;
  {
    // Splits by the same rule as split(), skipping empty parts, so names[k] is the original
    // spelling of folded[k]. The 32-bit node is inserted into both lists below to keep them in
    // step.
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('\\', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) names.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
  }
  if (size_t at = wowIndex(h, *folded, access); at != std::string::npos) {
    folded->insert(folded->begin() + ptrdiff_t(at), std::string(kWowNode));
    names.insert(names.begin() + ptrdiff_t(at), std::string(kWowNodeName));
  }
  std::vector<std::string> sofar;
  for (size_t k = 0; k < folded->size(); k++) {
    std::string parent = dir;
    dir += "/" + encodeComponent((*folded)[k]);
    sofar.push_back((*folded)[k]);
    // mkdir both tests and creates: EEXIST means the level is already there, and the walk goes on.
    if (::mkdir(dir.c_str(), 0755) == 0) {
      // The name has to be stored at once, because enumeration skips a folder without one. If that
      // fails the folder is removed again, so no nameless key remains.
      if (auto st = writeKeyFile(dir, keyFile{names[k], {}, {}, nowNs()}); !st) {
        std::error_code rec;
        fs::remove_all(dir, rec);
        return fail(st.error());
      }
      if (k + 1 == folded->size() && created) *created = true;
      // At k == 0 the parent is the hive folder, whose time is not recorded here.
      if (k > 0) touch(parent);
      // A new subkey counts as a name change of its parent: for software\foo the watchers of
      // {software} are told.
      std::vector<std::string> parentPath(sofar.begin(), sofar.end() - 1);
      notify(h, parentPath, REG_NOTIFY_CHANGE_NAME);
    } else if (errno != EEXIST) {
      return fail(Error::path("create key", fmtKey(h, path), errno));
    }
  }
  uint32_t desired = access & ~kViewFlags;
  uint32_t granted = mapGenericMask(desired & ~kMaximumAllowed, kKeyGenericMapping) |
                     ((desired & kMaximumAllowed) ? KEY_ALL_ACCESS : 0);
  return regKey(this, h, std::string(path), std::move(*folded), granted);
}

// Takes the path as written, without 32-bit redirection, and refuses a key that still has subkeys.
Status registry::deleteKey(rootHive h, std::string_view path) {
  auto folded = split(path);
  if (!folded) return fail(folded.error());
  if (folded->empty()) return fail(Error::sys(EACCES, "a hive cannot be deleted"));
  base::mutexLock g(mu_);
  std::string dir = dirOf(h, *folded);
  std::error_code ec;
  bool hasSub = false;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(errNotFound(fmtKey(h, path)));
  // A subkey is a folder while the key's own data is a plain file, so any folder inside means a
  // subkey.
  for (const auto& e : it)
    if (e.is_directory()) hasSub = true;
  if (hasSub) return fail(Error::sys(ENOTEMPTY, fmtKey(h, path) + ": the key has subkeys"));
  fs::remove_all(dir, ec);
  if (ec) return fail(Error::sys(ec.value(), "delete key " + fmtKey(h, path) + ": " + ec.message()));
  if (folded->size() > 1) touch(fs::path(dir).parent_path().string());
  // Two notices: one for the deleted key, matching whichever filter its watchers chose, and one
  // for the parent, which lost a name. pop_back() turns the key's path into the parent's.
  notify(h, *folded, REG_NOTIFY_ALL);
  folded->pop_back();
  notify(h, *folded, REG_NOTIFY_CHANGE_NAME);
  return base::ok();
}

// Removes the key itself along with everything below it; the hive is refused, as in deleteKey().
Status registry::deleteTree(rootHive h, std::string_view path) {
  auto folded = split(path);
  if (!folded) return fail(folded.error());
  if (folded->empty()) return fail(Error::sys(EACCES, "a hive cannot be deleted"));
  base::mutexLock g(mu_);
  std::string dir = dirOf(h, *folded);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(errNotFound(fmtKey(h, path)));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(Error::sys(ec.value(), "delete key " + fmtKey(h, path) + ": " + ec.message()));
  if (folded->size() > 1) touch(fs::path(dir).parent_path().string());
  notify(h, *folded, REG_NOTIFY_ALL);
  folded->pop_back();
  notify(h, *folded, REG_NOTIFY_CHANGE_NAME);
  return base::ok();
}

Result<std::shared_ptr<regWatch>> registry::watch(rootHive h, std::string_view path, bool subtree, uint32_t filter) {
  // The 64-bit flag watches the path as written, without redirection. The key must exist and grant
  // KEY_NOTIFY. open() comes before watchMu_ is taken, matching the order in create(), which holds
  // mu_ when notify() takes watchMu_.
  auto key = open(h, path, KEY_NOTIFY | KEY_WOW64_64KEY);
  if (!key) return fail(key.error());
  auto sig = std::make_shared<base::wakeSignal>();
  base::mutexLock g(watchMu_);
  // The list holds weak pointers, so dropping the returned object ends a watch. An entry uses one
  // of the two pointers and the other counts as expired, so both must be expired before it goes.
  std::erase_if(watchers_, [](const watcher& w) { return w.sig.expired() && w.once.expired(); });
  watchers_.push_back({h, key->folded_, subtree, filter, sig, {}});
  return std::shared_ptr<regWatch>(new regWatch(sig));
}

Result<std::shared_ptr<regNotification>> regKey::notifyChange(bool subtree, uint32_t filter,
                                                              std::shared_ptr<autoResetEvent> event) const {
  if (auto st = need(KEY_NOTIFY); !st) return fail(st.error());
  // Unknown filter bits are refused. The thread-agnostic bit is accepted but masked out when the
  // entry is stored, as it names no kind of change.
  if (!event || (filter & ~(REG_NOTIFY_ALL | REG_NOTIFY_THREAD_AGNOSTIC)) != 0)
    return fail(Error::sys(EINVAL, "The parameter is incorrect."));
  auto n = std::make_shared<regNotification>(std::move(event));
  base::mutexLock g(reg_->watchMu_);
  std::erase_if(reg_->watchers_, [](const registry::watcher& w) { return w.sig.expired() && w.once.expired(); });
  reg_->watchers_.push_back({hive_, folded_, subtree, filter & REG_NOTIFY_ALL, {}, n});
  return n;
}

// Picks the matching watchers under watchMu_ but wakes them after letting it go, so wake-ups do
// not run with the list locked. Some callers still hold the registry's mu_ at that point.
void registry::notify(rootHive h, const std::vector<std::string>& folded, uint32_t what) {
  std::vector<std::shared_ptr<base::wakeSignal>> fire;
  std::vector<std::shared_ptr<autoResetEvent>> events;
  {
    base::mutexLock g(watchMu_);
    std::erase_if(watchers_, [&](const watcher& w) {
      if (w.hive != h || !(w.filter & what)) return false;
      // The size test must come first, or std::equal could read past the end of the shorter path.
      // With a watcher on {software}, a change at {software, foo} lies under it but counts only if
      // the watcher asked for the subtree.
      bool under = folded.size() >= w.folded.size() && std::equal(w.folded.begin(), w.folded.end(), folded.begin());
      if (!under || (folded.size() != w.folded.size() && !w.subtree)) return false;
      if (auto s = w.sig.lock()) fire.push_back(std::move(s));
      if (auto n = w.once.lock()) {
        events.push_back(n->event_);
        // Returning true erases the entry: a notification from notifyChange() fires once and must
        // be registered again, while those from watch() stay.
        return true;  // spent
      }
      return false;
    });
  }
  for (auto& s : fire) s->notify();
  for (auto& e : events) e->set();
}

// Checks the mask fixed when the handle was made; a descriptor changed later does not alter a
// handle already open.
Status regKey::need(uint32_t right) const {
  if ((access_ & right) == right) return base::ok();
  return fail(errAccessDenied());
}

Result<regKey> regKey::open(std::string_view subkey, uint32_t access) const {
  // Starts again from the path as first written, so the view is chosen by this call's access flags
  // and not inherited from the parent handle.
  if (path_.empty()) return reg_->open(hive_, subkey, access);
  return reg_->open(hive_, path_ + "\\" + std::string(subkey), access);
}

Result<regValue> regKey::value(std::string_view name) const {
  if (auto st = need(KEY_QUERY_VALUE); !st) return fail(st.error());
  auto kf = readKeyFile(reg_->dirOf(hive_, folded_));
  // A failed read, a damaged file included, is reported here as not found.
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  for (auto& v : kf->values)
    if (nameEq(v.name, name)) return std::move(v);
  return fail(errNotFound(registry::fmtKey(hive_, path_) + " value " + std::string(name)));
}

Result<std::string> regKey::stringValue(std::string_view name) const {
  auto v = value(name);
  if (!v) return fail(v.error());
  // Expandable strings are returned as stored, with variables such as %PATH% left in place.
  if (v->type != regType::sz && v->type != regType::expandSz) return fail(errUnexpectedType());
  return regStringOf(v->data);
}

Result<std::pair<uint64_t, regType>> regKey::integerValue(std::string_view name) const {
  auto v = value(name);
  if (!v) return fail(v.error());
  // The type sets the required width, 0 marking a type that is not an integer. Data of another
  // length is refused instead of padded.
  size_t want = v->type == regType::dword ? 4 : v->type == regType::qword ? 8 : 0;
  if (want == 0) return fail(errUnexpectedType());
  if (v->data.size() != want)
    return fail(Error::sys(EINVAL, want == 4 ? "DWORD value is not 4 bytes long" : "QWORD value is not 8 bytes long"));
  uint64_t r = 0;
  // Low byte first: 01 02 00 00 gives 0x0201, which is 513. The uint8_t cast prevents sign
  // extension.
  for (size_t i = 0; i < want; i++) r |= uint64_t(uint8_t(v->data[i])) << (8 * i);
  return std::pair{r, v->type};
}

Result<std::vector<std::string>> regKey::stringsValue(std::string_view name) const {
  auto v = value(name);
  if (!v) return fail(v.error());
  if (v->type != regType::multiSz) return fail(errUnexpectedType());
  return regMultiStringOf(v->data);
}

Result<uint32_t> regKey::dwordValue(std::string_view name) const {
  auto v = value(name);
  if (!v) return fail(v.error());
  // Stricter than integerValue(): a QWORD is refused too, and wrong type and wrong length give the
  // same error, which names the value.
  if (v->type != regType::dword || v->data.size() != 4)
    return fail(Error::sys(EINVAL, std::string(name) + ": unexpected value type"));
  uint32_t r = 0;
  for (int i = 0; i < 4; i++) r |= uint32_t(uint8_t(v->data[i])) << (8 * i);
  return r;
}

Result<std::vector<regValue>> regKey::values() const {
  if (auto st = need(KEY_QUERY_VALUE); !st) return fail(st.error());
  auto kf = readKeyFile(reg_->dirOf(hive_, folded_));
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  return std::move(kf->values);
}

Result<std::vector<std::string>> regKey::valueNames(size_t most) const {
  auto vals = values();
  if (!vals) return fail(vals.error());
  std::vector<std::string> out;
  for (auto& v : *vals) {
    // most is a cap and not an error: further names are left out, and 0 gives an empty list.
    if (out.size() >= most) break;
    out.push_back(std::move(v.name));
  }
  return out;
}

Result<int64_t> regKey::lastWriteTime() const {
  if (auto st = need(KEY_QUERY_VALUE); !st) return fail(st.error());
  std::string dir = reg_->dirOf(hive_, folded_);
  auto kf = readKeyFile(dir);
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  // Keys stored without a time fall back to the folder's modification time, which moves when
  // entries inside it come, go or are replaced.
  if (kf->lastWrite != 0) return kf->lastWrite;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<regKey::info> regKey::queryInfo() const {
  auto written = lastWriteTime();
  if (!written) return fail(written.error());
  auto kf = readKeyFile(reg_->dirOf(hive_, folded_));
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  // Uses subkeyNames() and not subkeys(), so the query right checked by lastWriteTime() is enough
  // and no enumerate right is needed. The reads are separate, so a change in between can show in
  // one figure and not in another.
  auto names = subkeyNames();
  if (!names) return fail(names.error());
  return info{*written, uint32_t(kf->values.size()), uint32_t(names->size())};
}

Result<std::vector<std::string>> regKey::subkeys() const {
  if (auto st = need(KEY_ENUMERATE_SUB_KEYS); !st) return fail(st.error());
  return subkeyNames();
}

Result<std::vector<std::string>> regKey::subkeyNames() const {
  std::string dir = reg_->dirOf(hive_, folded_);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  std::vector<std::pair<std::string, std::string>> found;  // (folded, as written)
  for (const auto& e : it) {
    if (!e.is_directory()) continue;
    auto kf = readKeyFile(e.path().string());
    // One unreadable or nameless subkey is left out and does not fail the whole listing.
    if (!kf || kf->name.empty()) continue;
    found.emplace_back(fold(kf->name), kf->name);
  }
  // Directory order is arbitrary, so the list is sorted by folded name: "b" and "A" come out as
  // "A", "b".
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Status regKey::setValue(std::string_view name, regType type, std::string_view data) {
  if (auto st = need(KEY_SET_VALUE); !st) return st;
  if (name.size() > 16383) return fail(Error::sys(EINVAL, "registry value name too long"));
  {
    base::mutexLock g(reg_->mu_);
    std::string dir = reg_->dirOf(hive_, folded_);
    auto kf = readKeyFile(dir);
    if (!kf) return fail(kf.error());
    auto it =
        std::find_if(kf->values.begin(), kf->values.end(), [&](const regValue& v) { return nameEq(v.name, name); });
    // An existing value keeps its place and the spelling of its name; type and data are replaced
    // together. A new one goes to the end.
    if (it != kf->values.end()) {
      it->type = type;
      it->data = std::string(data);
    } else {
      kf->values.push_back({std::string(name), type, std::string(data)});
    }
    kf->lastWrite = nowNs();
    if (auto st = writeKeyFile(dir, *kf); !st) return st;
  }
  // Sent after mu_ is released and once the file is written, so a woken reader finds the new data.
  // Setting identical data notifies as well.
  reg_->notify(hive_, folded_, REG_NOTIFY_CHANGE_LAST_SET);
  return base::ok();
}

Status regKey::deleteValue(std::string_view name) {
  if (auto st = need(KEY_SET_VALUE); !st) return st;
  {
    base::mutexLock g(reg_->mu_);
    std::string dir = reg_->dirOf(hive_, folded_);
    auto kf = readKeyFile(dir);
    if (!kf) return fail(kf.error());
    size_t n = std::erase_if(kf->values, [&](const regValue& v) { return nameEq(v.name, name); });
    // Returns before anything is written, so a miss leaves the key's time alone and wakes nobody.
    if (n == 0) return fail(errNotFound(registry::fmtKey(hive_, path_) + " value " + std::string(name)));
    kf->lastWrite = nowNs();
    if (auto st = writeKeyFile(dir, *kf); !st) return st;
  }
  reg_->notify(hive_, folded_, REG_NOTIFY_CHANGE_LAST_SET);
  return base::ok();
}

Result<std::string> regKey::security() const {
  auto kf = readKeyFile(reg_->dirOf(hive_, folded_));
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  // The text as stored, not the default descriptor: a key without one gives an empty string.
  return kf->sddl;
}

// On entry *size is the room in buf, on return the size of the descriptor. A caller can pass a
// null buf first, get the size along with errInsufficientBuffer(), then call again.
Status regKey::getKeySecurity(uint32_t info, uint8_t* buf, uint32_t* size) const {
  if (!size) return fail(Error::sys(EINVAL, "The parameter is incorrect."));
  constexpr uint32_t kReadable = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // A request for the SACL alone skips this right; securityFor() checks the privilege for it
  // instead.
  if (info & kReadable)
    if (auto st = need(kReadControl); !st) return st;
  auto kf = readKeyFile(reg_->dirOf(hive_, folded_));
  if (!kf) return fail(errNotFound(registry::fmtKey(hive_, path_)));
  auto sd = securityFor(*kf, info, false);
  if (!sd) return fail(sd.error());
  if (sd->size() > *size || !buf) {
    *size = uint32_t(sd->size());
    return fail(errInsufficientBuffer());
  }
  std::copy(sd->begin(), sd->end(), buf);
  *size = uint32_t(sd->size());
  return base::ok();
}

const Error& errInsufficientBuffer() {
  static const Error e = Error::sys(ERANGE, "The data area passed to a system call is too small.");
  return e;
}

Status regKey::setSecurity(std::string_view sddl) {
  // WRITE_DAC, as RegSetKeySecurity asks for.
  if (auto st = need(0x40000); !st) return st;
  {
    base::mutexLock g(reg_->mu_);
    std::string dir = reg_->dirOf(hive_, folded_);
    auto kf = readKeyFile(dir);
    if (!kf) return fail(kf.error());
    // An empty text removes the stored descriptor, since writeKeyFile() leaves the field out. The
    // key's write time is not changed.
    kf->sddl = std::string(sddl);
    if (auto st = writeKeyFile(dir, *kf); !st) return st;
  }
  reg_->notify(hive_, folded_, REG_NOTIFY_CHANGE_SECURITY);
  return base::ok();
}

// Tries text first, then an integer in decimal, so a DWORD of 16 gives "16". A missing value,
// another type and a refused read all give an empty string, which callers cannot tell from a
// stored empty text.
std::string regString(const regKey& k, std::string_view name) {
  if (auto v = k.stringValue(name)) return std::move(*v);
  if (auto n = k.integerValue(name)) return std::to_string(n->first);
  return "";
}

}  // namespace halvarine::platform
