/*
 * Keeps the agent's records as JSON files under one folder: device records, signed profiles with
 * their trust entries, manual networks and the current selection. A read goes through readJSON,
 * where a size-limited read, a parse and a record decoder follow each other; a write builds an
 * object, indents it and replaces the file through writeAtomic. Store holds no cache, so each
 * query reads the disk again, and device lookups first move an old device.json into place. Signed
 * profiles differ from the other records: their original bytes are kept in Raw and written back
 * unchanged, because the signature is checked over those bytes. Init has to create the folders
 * before anything is saved.
 */
#include "internal/store/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/platform/paths.h"

// POSIX leaves this declaration to the program; lockDir hands it to posix_spawnp so the child gets
// the same environment, including PATH.
extern char** environ;

namespace halvarine::store {

namespace fs = std::filesystem;
using base::json::binder;
using base::json::parseMode;
// Every decoder below passes this one mode, so nested objects are read under the same rules as the
// record around them.
constexpr parseMode kLenient = parseMode::lenient;

// The function-local static is built on first use, so the reference is valid even when called
// while other globals are still being initialised.
const base::Error& errNotFound() {
  static const base::Error e("not found");
  return e;
}

// damagedDevices puts this text in front of its message and also attaches the error itself as the
// second argument.
const base::Error& errRecordDamaged() {
  static const base::Error e("device record damaged");
  return e;
}

// ---- files ----

namespace {

// The limit applies to signed profiles as well as to the small records, since both are read
// through here.
base::Result<std::string> readFile(const std::string& path) { return base::readBounded(path, base::kStateFileMax); }

// The ".json" entries of a folder in ascending name order; the extension is compared exactly.
base::Result<std::vector<std::string>> jsonEntries(const std::string& dir) {
  // The error_code overloads report a failed open or step through ec instead of throwing, which
  // lets both failures come back as a Result.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::Error::path("open", dir, ec.value()));
  std::vector<std::string> names;
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; only
  // the check of ec after it tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Only the text from the last dot counts: "a.json" is taken, while "a.trust" and
    // "a.json.migrated" are passed over.
    auto dot = n.rfind('.');
    if (dot != std::string::npos && n.substr(dot) == ".json") names.push_back(n);
  }
  if (ec) return std::unexpected(base::Error::path("readdir", dir, ec.value()));
  // Directory order is unspecified. Sorting makes results repeatable, and it decides ties in the
  // stable sorts of Devices and Manuals and which profile SignedProfile returns for an empty id.
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows symbolic links, so a link to a file counts and a dangling link does not. Anything
// other than a directory is accepted, not just regular files.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Adds a slash only where one is missing: "/a" and "/a/" both give "/a/b" for "b". An empty folder
// leaves the relative path relative.
std::string join(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  return dir.back() == '/' ? dir + std::string(rel) : dir + "/" + std::string(rel);
}

}  // namespace

base::Status writeAtomic(const std::string& path, std::string_view data, mode_t perm, bool flush) {
  return base::writeDurable(path, data, flush ? base::writeMode::flushedMove : base::writeMode::unflushedMove, perm);
}

namespace {

// Appends v at the current position; the caller has already written the padding before it, so
// level only sets the closing bracket's indent and, plus one, that of the members. {"a":[1]}
// becomes five lines, with 1 indented four spaces and "a" two.
void indentInto(std::string& out, const bj::value& v, int level) {
  auto pad = [&](int l) { out.append(size_t(l) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& kv : o) {
      pad(level + 1);
      // Serialising the key as a JSON string adds the quotes and escapes quotes, backslashes and
      // control characters in it.
      out += bj::serialize(bj::string(kv.key()));
      out += ": ";
      indentInto(out, kv.value(), level + 1);
      // i is raised before the comparison, so it counts the members written so far and the last
      // one gets no comma.
      out += ++i < o.size() ? ",\n" : "\n";
    }
    pad(level);
    out += "}";
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); i++) {
      pad(level + 1);
      indentInto(out, a[i], level + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    pad(level);
    out += "]";
  } else {
    out += bj::serialize(v);
  }
}

}  // namespace

// The result has no newline at its end. Members come out in insertion order, so the order of the
// emplace calls in the encoders is the order in the file.
std::string indentJSON(const bj::value& v) {
  std::string out;
  indentInto(out, v, 0);
  return out;
}

// Guards ids that become file names. A slash is not in the accepted set, and refusing a leading
// dot rules out "." and ".." as well as hidden files; "a.b" passes. The unsigned char parameter
// matters because isalnum is undefined for negative values.
bool safeFileName(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// ---- records ----

namespace {

base::Status decodePin(const bj::value& v, Pin& p) {
  return binder().str("alg", p.alg).str("spki", p.spki).str("label", p.label).decode(v, kLenient);
}

base::Status decodeKeyRef(const bj::value& v, KeyRef& k) {
  return binder().str("key_id", k.key_id).str("pub", k.pub).decode(v, kLenient);
}

// Decodes into a local and assigns only on success, so a failed decode does not leave a
// half-filled key in the optional. The returned function holds a reference to out, which must
// outlive the decode call that uses it.
binder::memberFn optKeyRef(std::optional<KeyRef>& out) {
  return [&out](const bj::value& v) -> base::Status {
    KeyRef k;
    if (auto st = decodeKeyRef(v, k); !st) return st;
    out = k;
    return base::ok();
  };
}

// Builds the per-element callback for an array member: each element is decoded into a fresh T and
// appended. decode is copied into the callback but out is held by reference. When an element
// fails, its error is returned and the elements before it stay in out.
template <typename T, typename F>
std::function<base::Status(const bj::value&, size_t)> listOf(std::vector<T>& out, F decode) {
  return [&out, decode](const bj::value& e, size_t) -> base::Status {
    T item{};
    if (auto st = decode(e, item); !st) return st;
    out.push_back(std::move(item));
    return base::ok();
  };
}

base::Status decodeAddress(const bj::value& v, Address& a) {
  return binder()
      .str("base_url", a.base_url)
      .array("pins", listOf(a.pins, decodePin))
      .str("label", a.label)
      .decode(v, kLenient);
}

// The decoding is only a check: out receives the base64 text itself, not the bytes, which is why
// encodeApproval can write the three tpm members back without encoding them again. "[]uint8" is
// the expected type named in the error.
base::Status base64Field(const bj::value& v, std::string& out, std::string_view name) {
  if (!v.is_string()) return std::unexpected(base::json::typeError(v, name, "[]uint8"));
  std::string s(v.get_string());
  if (!base::decodeBase64Std(s)) return base::fail("illegal base64 data in " + std::string(name));
  out = std::move(s);
  return base::ok();
}

base::Status decodeApproval(const bj::value& v, approvalRecord& a) {
  return binder()
      .str("key_id", a.key_id)
      .str("alg", a.alg)
      .str("pubkey", a.pubkey)
      .str("uv", a.uv)
      .str("key_protection", a.key_protection)
      .str("attestation", a.attestation)
      .str("created_at", a.created_at)
      .str("user_verification", a.user_verification)
      .boolean("revoked", a.revoked)
      .str("alias", a.alias)
      .custom("tpm",
              [&a](const bj::value& t) -> base::Status {
                // Filled separately so that a.tpm is set only once all of the object has decoded;
                // encodeApproval takes a set a.tpm as the sign that the member must be written.
                tpmBlob b;
                auto st =
                    binder()
                        .custom("public", [&](const bj::value& x) { return base64Field(x, b.public_, "public"); })
                        .custom("private", [&](const bj::value& x) { return base64Field(x, b.private_, "private"); })
                        .custom("parent", [&](const bj::value& x) { return base64Field(x, b.parent, "parent"); })
                        .decode(t, kLenient);
                if (!st) return st;
                a.tpm = b;
                return base::ok();
              })
      .integer("pin_fails", a.pin_fails)
      .decode(v, kLenient);
}

// The first eight members are written even when empty; the others appear only when they differ
// from false, empty, unset or zero. A field added here also has to be added to decodeApproval, or
// it is lost on the next load and save.
bj::object encodeApproval(const approvalRecord& a) {
  bj::object o;
  o.emplace("key_id", a.key_id);
  o.emplace("alg", a.alg);
  o.emplace("pubkey", a.pubkey);
  o.emplace("uv", a.uv);
  o.emplace("key_protection", a.key_protection);
  o.emplace("attestation", a.attestation);
  o.emplace("created_at", a.created_at);
  o.emplace("user_verification", a.user_verification);
  if (a.revoked) o.emplace("revoked", true);
  if (!a.alias.empty()) o.emplace("alias", a.alias);
  if (a.tpm) {
    bj::object t;
    t.emplace("public", a.tpm->public_);
    t.emplace("private", a.tpm->private_);
    t.emplace("parent", a.tpm->parent);
    o.emplace("tpm", std::move(t));
  }
  if (a.pin_fails != 0) o.emplace("pin_fails", a.pin_fails);
  return o;
}

bj::object encodeTrust(const Trust& t) {
  bj::object o;
  o.emplace("profile_id", t.profile_id);
  o.emplace("profile_key_id", t.profile_key_id);
  o.emplace("profile_pub", t.profile_pub);
  o.emplace("pinned_from", t.pinned_from);
  o.emplace("at", t.at);
  return o;
}

base::Status decodeTrust(const bj::value& v, Trust& t) {
  return binder()
      .str("profile_id", t.profile_id)
      .str("profile_key_id", t.profile_key_id)
      .str("profile_pub", t.profile_pub)
      .str("pinned_from", t.pinned_from)
      .str("at", t.at)
      .decode(v, kLenient);
}

// Checks only the form of the members. Whether the id is acceptable is decided later, by
// wellFormedID in Manuals and Manual.
base::Status decodeManual(const bj::value& v, ManualNetwork& m) {
  return binder()
      .str("id", m.id)
      .str("name", m.name)
      .str("host", m.host)
      .integer("port", m.port)
      .str("protocol", m.protocol)
      .str("username", m.username)
      .str("remote_id", m.remote_id)
      .str("auth", m.auth)
      .str("group", m.group)
      .str("pin", m.pin)
      .str("fingerprint", m.fingerprint)
      .str("added_at", m.added_at)
      .decode(v, kLenient);
}

base::Status decodeProposal(const bj::value& v, Proposal& p) {
  return binder()
      .str("encryption", p.encryption)
      .str("integrity", p.integrity)
      .integer("dh_group", p.dh_group)
      .decode(v, kLenient);
}

// Decodes host_ipv6 and ipv6 independently; the rule that ties them together is applied by
// checkIPv6, which ParseProfile calls once the whole profile is decoded.
base::Status decodeServer(const bj::value& v, Server& s) {
  return binder()
      .str("protocol", s.protocol)
      .str("id", s.id)
      .str("name", s.name)
      .str("host", s.host)
      .integer("port", s.port)
      .integer("dtls_port", s.dtls_port)
      .boolean("ipv6", s.ipv6)
      .str("host_ipv6", s.host_ipv6)
      .array("pins", listOf(s.pins, decodePin))
      .str("remote_id", s.remote_id)
      .str("server_ca_pem", s.server_ca_pem)
      .str("auth", s.auth)
      .str("local_id", s.local_id)
      .custom("ike", [&s](const bj::value& x) { return decodeProposal(x, s.ike); })
      .custom("esp", [&s](const bj::value& x) { return decodeProposal(x, s.esp); })
      .boolean("pfs", s.pfs)
      .boolean("mobike", s.mobike)
      .integer("rekey_seconds", s.rekey_seconds)
      .integer("dpd_seconds", s.dpd_seconds)
      .strings("routes", s.routes)
      .decode(v, kLenient);
}

// Fills the fields of p but not Raw, which ParseProfile sets afterwards. Nested objects each get
// their own binder writing straight into p, so after an error p may be partly filled and has to be
// dropped.
base::Status decodeSignedProfile(const bj::value& v, SignedProfile& p) {
  auto& pa = p.posture_api;
  return binder()
      .integer("schema", p.schema)
      .str("profile_id", p.profile_id)
      .integer("profile_version", p.profile_version)
      .str("tenant_id", p.tenant_id)
      .str("org_name", p.org_name)
      .custom("branding",
              [&p](const bj::value& x) {
                return binder()
                    .str("title", p.branding.title)
                    .str("logo", p.branding.logo)
                    .str("accent", p.branding.accent)
                    .decode(x, kLenient);
              })
      .str("issued_at", p.issued_at)
      .str("expires_at", p.expires_at)
      .str("refresh_url", p.refresh_url)
      .custom("server", [&p](const bj::value& x) { return decodeServer(x, p.server); })
      .custom("posture_api",
              [&pa](const bj::value& x) {
                return binder()
                    .str("base_url", pa.base_url)
                    .array("pins", listOf(pa.pins, decodePin))
                    .array("addresses", listOf(pa.addresses, decodeAddress))
                    .integer("nonce_ttl_sec", pa.nonce_ttl_sec)
                    .integer("report_interval_sec", pa.report_interval_sec)
                    .integer("max_age_sec", pa.max_age_sec)
                    .integer("timeout_ms", pa.timeout_ms)
                    .decode(x, kLenient);
              })
      .custom("enrollment",
              [&p](const bj::value& x) {
                return binder()
                    .str("api_url", p.enrollment.api_url)
                    .array("pins", listOf(p.enrollment.pins, decodePin))
                    .boolean("cert_enroll", p.enrollment.cert_enroll)
                    .decode(x, kLenient);
              })
      .custom("auth",
              [&p](const bj::value& x) {
                return binder()
                    .strings("methods", p.auth.methods)
                    .str("second_factor", p.auth.second_factor)
                    .boolean("remember_username", p.auth.remember_username)
                    .decode(x, kLenient);
              })
      .custom("packs",
              [&p](const bj::value& x) {
                return binder()
                    .custom("posture",
                            [&p](const bj::value& y) {
                              return binder()
                                  .str("manifest_url", p.packs.manifest_url)
                                  .integer("min_version", p.packs.min_version)
                                  .decode(y, kLenient);
                            })
                    .decode(x, kLenient);
              })
      .array("posture_checks",
             [&p](const bj::value& e, size_t) -> base::Status {
               // Each check is kept as plain JSON, whatever its type, so its content is not
               // examined here.
               p.posture_checks.push_back(e);
               return base::ok();
             })
      .custom("keys",
              [&p](const bj::value& x) {
                // profile and release decode into plain fields, while task and task_next go
                // through optKeyRef, so a reader can tell an unset key from one with empty
                // members.
                return binder()
                    .custom("profile", [&p](const bj::value& y) { return decodeKeyRef(y, p.keys.profile); })
                    .custom("release", [&p](const bj::value& y) { return decodeKeyRef(y, p.keys.release); })
                    .custom("task", optKeyRef(p.keys.task))
                    .custom("task_next", optKeyRef(p.keys.task_next))
                    .decode(x, kLenient);
              })
      .custom("features",
              [&p](const bj::value& x) -> base::Status {
                // The members are kept undecoded, so this type check is the only demand made on
                // them here.
                if (!x.is_object())
                  return std::unexpected(base::json::typeError(x, "features", "map[string]interface {}"));
                p.features = x;
                return base::ok();
              })
      .custom("signature",
              [&p](const bj::value& x) {
                return binder()
                    .str("alg", p.signature.alg)
                    .str("key_id", p.signature.key_id)
                    .str("value", p.signature.value)
                    .decode(x, kLenient);
              })
      .decode(v, kLenient);
}

// Read, parse and decode errors are passed on unchanged, which lets damagedDevices recognise a
// file that has gone missing. On failure rec may hold some of the values, so callers must ignore
// it unless the status is good.
template <typename T, typename F>
base::Status readJSON(const std::string& path, T& rec, F decode) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  auto v = base::json::parse(*data);
  if (!v) return std::unexpected(v.error());
  return decode(*v, rec);
}

// Records written here get mode 0600 and the unflushed move; SaveSignedProfile calls writeAtomic
// directly because it wants the flushed one and must not reformat its text.
base::Status writeJSON(const std::string& path, const bj::value& v) {
  return writeAtomic(path, indentJSON(v), 0600, false);
}

}  // namespace

// Appends to out without clearing it first, so a caller that wants a replacement passes an empty
// vector. Pins decoded before a failing element remain in out.
base::Status decodePins(const bj::value& v, std::vector<Pin>& out) {
  if (!v.is_array()) return std::unexpected(base::json::typeError(v, "pins", "[]store.Pin"));
  for (const auto& e : v.get_array()) {
    Pin p;
    if (auto st = decodePin(e, p); !st) return st;
    out.push_back(std::move(p));
  }
  return base::ok();
}

base::Status decodeDevice(const bj::value& v, Device& d) {
  return binder()
      .integer("schema", d.schema)
      .str("device_id", d.device_id)
      .str("tenant_id", d.tenant_id)
      .str("user", d.user)
      .str("profile_id", d.profile_id)
      .str("key_type", d.key_type)
      .boolean("hw_key", d.hw_key)
      .str("key_id", d.key_id)
      .str("key_ref", d.key_ref)
      .str("posture_api_url", d.posture_api_url)
      .str("profile_url", d.profile_url)
      .str("enrolled_at", d.enrolled_at)
      .str("security_level", d.security_level)
      .boolean("attested", d.attested)
      .str("attest_state", d.attest_state)
      .str("attest_detail", d.attest_detail)
      .str("attested_at", d.attested_at)
      .str("cert_path", d.cert_path)
      .str("tls_key_path", d.tls_key_path)
      .str("cert_serial", d.cert_serial)
      .str("cert_not_after", d.cert_not_after)
      .custom("approval",
              [&d](const bj::value& x) -> base::Status {
                // Decoded apart and moved in on success, so d.approval being set means a complete
                // decode, and encodeDevice can use it to decide whether to write the member.
                approvalRecord a;
                if (auto st = decodeApproval(x, a); !st) return st;
                d.approval = std::move(a);
                return base::ok();
              })
      .boolean("approval_key_made", d.approval_key_made)
      .boolean("removed", d.removed)
      .str("removed_at", d.removed_at)
      .decode(v, kLenient);
}

// Members up to "attested" are written even when empty or false; the later ones are left out in
// that state. The object is built from the struct alone, so any member decodeDevice does not bind
// disappears when a record is saved again.
bj::object encodeDevice(const Device& d) {
  bj::object o;
  o.emplace("schema", d.schema);
  o.emplace("device_id", d.device_id);
  o.emplace("tenant_id", d.tenant_id);
  o.emplace("user", d.user);
  o.emplace("profile_id", d.profile_id);
  o.emplace("key_type", d.key_type);
  o.emplace("hw_key", d.hw_key);
  o.emplace("key_id", d.key_id);
  o.emplace("key_ref", d.key_ref);
  o.emplace("posture_api_url", d.posture_api_url);
  o.emplace("profile_url", d.profile_url);
  o.emplace("enrolled_at", d.enrolled_at);
  o.emplace("security_level", d.security_level);
  o.emplace("attested", d.attested);
  auto opt = [&o](const char* k, const std::string& v) {
    if (!v.empty()) o.emplace(k, v);
  };
  opt("attest_state", d.attest_state);
  opt("attest_detail", d.attest_detail);
  opt("attested_at", d.attested_at);
  opt("cert_path", d.cert_path);
  opt("tls_key_path", d.tls_key_path);
  opt("cert_serial", d.cert_serial);
  opt("cert_not_after", d.cert_not_after);
  if (d.approval) o.emplace("approval", encodeApproval(*d.approval));
  if (d.approval_key_made) o.emplace("approval_key_made", true);
  if (d.removed) o.emplace("removed", true);
  opt("removed_at", d.removed_at);
  return o;
}

// ---- the store ----

std::string Store::hostDir() const {
  // Dir may be given in a form the host file calls do not use, so it is translated on each call;
  // when no translation exists, Dir is used as it stands.
  auto host = platform::volumes().toHost(Dir);
  return host ? *host : Dir;
}

base::Status Store::Init() const {
  // The empty entry stands for the store folder itself. create_directories accepts a folder that
  // is already there, so Init can run on each start, and the chmod also reaches folders made
  // earlier with another mode.
  for (const char* rel : {"", "profiles", "devices", "keys", "packs", "logs", "manual"}) {
    std::string p = *rel ? join(hostDir(), rel) : hostDir();
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(base::Error::path("mkdir", p, ec.value()));
    ::chmod(p.c_str(), 0700);
  }
  // Both folders must exist by now, as icacls works on an existing path.
  lockDir("keys");
  lockDir("manual");
  return base::ok();
}

// Asks icacls to drop inherited entries (/inheritance:r) and to replace explicit grants for the
// two named accounts (/grant:r). (OI)(CI) passes the grant on to files and subfolders, and F is
// full access. The arguments go as a vector with no shell between, so spaces in the path need no
// quoting.
void Store::lockDir(const std::string& rel) const {
  std::string full = join(hostDir(), rel);
  std::vector<std::string> args = {
      "icacls", full, "/inheritance:r", "/grant:r", "SYSTEM:(OI)(CI)F", "BUILTIN\\Administrators:(OI)(CI)F"};
  // These pointers refer to the strings in args, so args must not be changed or go out of scope
  // before the spawn. The closing null marks the end of the vector.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With its three standard streams on /dev/null the child neither waits for the agent's input nor
  // mixes its messages into the agent's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "icacls", &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A signal can interrupt the wait, so EINTR starts it again; collecting the child keeps it
    // from staying behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// Moves a single device.json into the devices folder under its profile id. The new record is
// written before the old file is renamed, so a stop in between leaves both and the next call
// repeats the work. The rename comes before SelectProfile because that reaches Devices and so this
// method again; with device.json gone, the nested call ends at its first read.
void Store::migrateLegacyDevice() const {
  // Spelled with the namespace because inside the class the plain name Device means the method.
  store::Device d;
  if (!readJSON(join(hostDir(), "device.json"), d, decodeDevice) || d.profile_id.empty()) return;
  // The id is about to become a file name; a record whose id is refused stays where it is.
  if (!safeFileName(d.profile_id)) return;
  if (!writeJSON(join(hostDir(), "devices/" + d.profile_id + ".json"), encodeDevice(d))) return;
  (void)::rename(join(hostDir(), "device.json").c_str(), join(hostDir(), "device.json.migrated").c_str());
  (void)SelectProfile(d.profile_id);
}

// Turns a stored key reference into something usable now. Text with a colon that does not start
// with a slash is returned as it is, and a relative "keys/a.pem" is placed under the store folder.
// An absolute path is kept if it exists; otherwise "/old/a.pem" becomes keys/a.pem in this store
// when that file exists, which covers a store that was moved. If neither is found, the reference
// comes back unchanged.
std::string Store::resolveKeyRef(const std::string& ref) const {
  if (ref.empty()) return ref;
  bool abs = ref[0] == '/';
  if (ref.find(':') != std::string::npos && !abs) return ref;
  if (!abs) return join(hostDir(), ref);
  struct stat st {};
  if (::stat(ref.c_str(), &st) == 0) return ref;
  std::string alt = join(hostDir(), "keys/" + fs::path(ref).filename().string());
  if (fileExists(alt)) return alt;
  return ref;
}

// Lists the readable device records, newest enrolment first. key_ref is resolved in the returned
// copies only and the files keep their text, but a record taken from here and passed to SaveDevice
// is stored with the resolved path.
base::Result<std::vector<Device>> Store::Devices() const {
  migrateLegacyDevice();
  std::string dir = join(hostDir(), "devices");
  auto names = jsonEntries(dir);
  if (!names) {
    // A folder that does not exist yet means no devices; other listing errors are reported.
    if (base::isNotExist(names.error())) return std::vector<store::Device>{};
    return std::unexpected(names.error());
  }
  std::vector<store::Device> out;
  for (const auto& n : *names) {
    store::Device d;
    // One unreadable file must not hide the other devices, so it is skipped here; damagedDevices
    // reports the ones that fail to read or decode.
    if (!readJSON(join(dir, n), d, decodeDevice) || d.profile_id.empty()) continue;
    d.key_ref = resolveKeyRef(d.key_ref);
    out.push_back(std::move(d));
  }
  // Times are compared as text, which gives time order only while the stamps share one format that
  // sorts that way. Equal stamps keep file name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const store::Device& a, const store::Device& b) { return a.enrolled_at > b.enrolled_at; });
  return out;
}

// Reads the same files as Devices but keeps the failures instead of the records. It does not
// trigger the device.json move, and a folder that cannot be listed gives an empty result.
std::vector<base::Error> Store::damagedDevices() const {
  std::string dir = join(hostDir(), "devices");
  auto names = jsonEntries(dir);
  if (!names) return {};
  std::vector<base::Error> out;
  for (const auto& n : *names) {
    store::Device d;
    auto st = readJSON(join(dir, n), d, decodeDevice);
    // A file deleted between the listing and this read is gone, not damaged.
    if (st || base::isNotExist(st.error())) continue;
    out.push_back(base::Error(fmt::format("{}: {}: {}", errRecordDamaged().text(), "devices/" + n, st.error().text()),
                              errRecordDamaged()));
  }
  return out;
}

// Matches the profile_id inside the record, not the file name. Since it searches the list from
// Devices, it returns the newest enrolment if two files carry the same id, and it has the same
// side effect of moving an old device.json.
base::Result<Device> Store::DeviceFor(std::string_view id) const {
  auto all = Devices();
  if (!all) return std::unexpected(all.error());
  for (auto& d : *all)
    if (d.profile_id == id) return std::move(d);
  return std::unexpected(errNotFound());
}

namespace {
// Accepts the 8-4-4-4-12 layout in lower-case hex, so hyphens must stand at 8, 13, 18 and 23;
// upper-case digits are refused. With no dot or slash possible, Manual can build a path from the
// id directly.
bool wellFormedID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::Status decodeSelection(const bj::value& v, std::string& id) {
  return binder().str("profile_id", id).decode(v, kLenient);
}
}  // namespace

// Takes the stored choice only while a device or manual network with that id still exists.
// Otherwise it falls back to the newest device, then to the manual network added first, then to an
// empty string. The fallback is not written to selected.json, so it can change as records come and
// go.
std::string Store::Selected() const {
  std::string id;
  if (readJSON(join(hostDir(), "selected.json"), id, decodeSelection) && !id.empty() && (DeviceFor(id) || Manual(id)))
    return id;
  if (auto all = Devices(); all && !all->empty()) return all->front().profile_id;
  if (auto m = Manuals(); !m.empty()) return m.front().id;
  return "";
}

// authenticator.json follows only choices that have a device record, so picking a manual network
// leaves the last device named there. It is written first: if that fails, selected.json still
// holds the previous choice.
base::Status Store::SelectProfile(const std::string& id) const {
  bj::object o;
  o.emplace("profile_id", id);
  if (DeviceFor(id)) {
    if (auto st = writeJSON(join(hostDir(), "authenticator.json"), o); !st) return st;
  }
  return writeJSON(join(hostDir(), "selected.json"), o);
}

// The selection may be a manual network; DeviceFor then finds no record and the result is
// errNotFound, as with no selection.
base::Result<Device> Store::Device() const {
  std::string id = Selected();
  if (id.empty()) return std::unexpected(errNotFound());
  return DeviceFor(id);
}

base::Status Store::SaveDevice(const store::Device& d) const {
  if (!safeFileName(d.profile_id))
    return base::fail(fmt::format("device record: profile id {} is not a safe file name", base::goQuote(d.profile_id)));
  // The record has to be on disk before SelectProfile runs, because that looks the device up to
  // decide whether authenticator.json is written too.
  if (auto st = writeJSON(join(hostDir(), "devices/" + d.profile_id + ".json"), encodeDevice(d)); !st) return st;
  std::string id;
  // Only a store without a readable, non-empty selection gets this device selected; saving another
  // device later does not change the user's choice.
  if (!readJSON(join(hostDir(), "selected.json"), id, decodeSelection) || id.empty())
    return SelectProfile(d.profile_id);
  return base::ok();
}

// Unlike Devices, a missing folder is an error here. Files that cannot be read or parsed are
// skipped without a report, and the signatures are not checked: that takes VerifyProfile and a
// Trust record.
base::Result<std::vector<SignedProfile>> Store::SignedProfiles() const {
  std::string dir = join(hostDir(), "profiles");
  auto names = jsonEntries(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<store::SignedProfile> out;
  for (const auto& n : *names) {
    auto data = readFile(join(dir, n));
    if (!data) continue;
    auto p = ParseProfile(*data);
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// An empty id matches the first profile in file name order; any other id is compared with the one
// inside the document.
base::Result<SignedProfile> Store::SignedProfile(std::string_view id) const {
  auto all = SignedProfiles();
  if (!all) return std::unexpected(all.error());
  for (auto& p : *all)
    if (id.empty() || p.profile_id == id) return std::move(p);
  return std::unexpected(errNotFound());
}

base::Status Store::SaveSignedProfile(const store::SignedProfile& p) const {
  if (!safeFileName(p.profile_id))
    return base::fail(fmt::format("profile: profile id {} is not a safe file name", base::goQuote(p.profile_id)));
  // Writes the text as it was received instead of encoding the fields again, since new spacing or
  // member order could break the signature. Raw must therefore be filled, as ParseProfile does.
  return writeAtomic(join(hostDir(), "profiles/" + p.profile_id + ".json"), p.Raw, 0600, true);
}

// An id that cannot be a file name is answered with errNotFound before the disk is touched. For
// other ids a missing file comes back as the read error, not as errNotFound.
base::Result<Trust> Store::Trust(std::string_view id) const {
  if (!safeFileName(id)) return std::unexpected(errNotFound());
  store::Trust t;
  if (auto st = readJSON(join(hostDir(), "profiles/" + std::string(id) + ".trust"), t, decodeTrust); !st)
    return std::unexpected(st.error());
  return t;
}

base::Status Store::SaveTrust(const store::Trust& t) const {
  if (!safeFileName(t.profile_id))
    return base::fail(fmt::format("trust: profile id {} is not a safe file name", base::goQuote(t.profile_id)));
  // The ".trust" ending lets the entry lie beside its profile without jsonEntries picking it up as
  // one.
  return writeJSON(join(hostDir(), "profiles/" + t.profile_id + ".trust"), encodeTrust(t));
}

// Returns no errors: a folder that cannot be listed gives an empty list, and files that fail to
// decode or lack a well-formed id are left out. The order is oldest first, the reverse of Devices,
// so Selected falls back to the network added first.
std::vector<ManualNetwork> Store::Manuals() const {
  std::string dir = join(hostDir(), "manual");
  auto names = jsonEntries(dir);
  std::vector<ManualNetwork> out;
  if (!names) return out;
  for (const auto& n : *names) {
    ManualNetwork m;
    if (readJSON(join(dir, n), m, decodeManual) && wellFormedID(m.id)) out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ManualNetwork& a, const ManualNetwork& b) { return a.added_at < b.added_at; });
  return out;
}

// Opens the one file named after the id instead of searching the list. The id inside must agree,
// so a file copied under another name is not returned; every failure is reported as errNotFound.
base::Result<ManualNetwork> Store::Manual(std::string_view id) const {
  if (!wellFormedID(id)) return std::unexpected(errNotFound());
  ManualNetwork m;
  if (!readJSON(join(hostDir(), "manual/" + std::string(id) + ".json"), m, decodeManual) || m.id != id)
    return std::unexpected(errNotFound());
  return m;
}

// ---- pure operations ----

base::Status Server::checkIPv6() const {
  // The address is optional, and ipv6 may be true without it; the reverse is refused at the end.
  if (host_ipv6.empty()) return base::ok();
  unsigned char b[16];
  in_addr v4{};
  bool isV6 = inet_pton(AF_INET6, host_ipv6.c_str(), b) == 1;
  // An IPv4 address in IPv6 form parses as IPv6, so it is recognised by its bytes: ten zeros
  // followed by ff ff. Such an address is refused like a plain IPv4 one.
  bool mapped =
      isV6 && std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff && b[11] == 0xff;
  bool isV4 = inet_pton(AF_INET, host_ipv6.c_str(), &v4) == 1;
  if (!isV6 || mapped || isV4 || host_ipv6.find(':') == std::string::npos)
    return base::fail(fmt::format("host_ipv6 {} is not an IPv6 address", base::goQuote(host_ipv6)));
  if (!ipv6) return base::fail("host_ipv6 without ipv6 = true");
  return base::ok();
}

// Checks form only: valid JSON, decodable members, a profile_id, a signature value and a
// consistent server address. Whether the signature holds is left to VerifyProfile.
base::Result<SignedProfile> ParseProfile(std::string_view bytes) {
  auto v = base::json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  SignedProfile p;
  if (auto st = decodeSignedProfile(*v, p); !st) return std::unexpected(st.error());
  if (p.profile_id.empty() || p.signature.value.empty()) return base::fail("profile: missing profile_id or signature");
  if (auto st = p.server.checkIPv6(); !st) return base::fail("profile: server", st.error());
  // Keeps the exact input, which VerifyProfile and SaveSignedProfile use in place of the decoded
  // fields.
  p.Raw = std::string(bytes);
  return p;
}

// Three key ids must agree before any cryptography runs: the one in the signature, the one the
// profile names as its own key, and the one in the trust record. The key itself comes from the
// trust record, so a profile cannot vouch for itself with a key it carries.
base::Status VerifyProfile(const SignedProfile& p, const store::Trust& t) {
  if (p.signature.alg != "Ed25519" || p.signature.key_id != t.profile_key_id ||
      p.keys.profile.key_id != t.profile_key_id)
    return base::fail(fmt::format("KYV-E-PROFILE-SIG-INVALID: key id mismatch (sig {}, keys.profile {}, trust {})",
                                  p.signature.key_id, p.keys.profile.key_id, t.profile_key_id));
  auto pub = base::decodeBase64Std(t.profile_pub);
  // An Ed25519 public key is exactly 32 bytes.
  if (!pub || pub->size() != 32) return base::fail("KYV-E-PROFILE-SIG-INVALID: bad trust key");
  // The signed input is derived from Raw together with the profile tag, so p must still hold the
  // text its fields were decoded from.
  auto input = c05::DocumentInput(c05::kTagProfile, p.Raw);
  if (!input) return std::unexpected(input.error());
  if (!c05::VerifyEd25519(*pub, *input, p.signature.value))
    return base::fail("KYV-E-PROFILE-SIG-INVALID: signature does not verify");
  return base::ok();
}

// Lists the posture API addresses in profile order, at most eight, and returns at least one entry.
// cut removes a single trailing slash: "a/" becomes "a", but "a//" becomes "a/".
std::vector<Address> SignedProfile::Addresses() const {
  auto cut = [](std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  std::vector<Address> out;
  for (const auto& a : posture_api.addresses) {
    // Counts accepted entries, so ones with an empty base_url do not use up a place.
    if (out.size() >= 8) break;
    if (a.base_url.empty()) continue;
    // An address without pins of its own takes the shared posture_api pins.
    out.push_back(Address{cut(a.base_url), a.pins.empty() ? posture_api.pins : a.pins, a.label});
  }
  if (!out.empty()) return out;
  // Reached when the list gave nothing usable; the single base_url is then returned even if it is
  // empty.
  return {Address{cut(posture_api.base_url), posture_api.pins, ""}};
}

// Brings different base64 spellings of one pin to the same text, so results can be compared.
// Padding is stripped first, then the URL alphabet is tried, then the standard one.
std::string Pin::PinString() const {
  std::string s = spki;
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto d = base::decodeBase64RawURL(s);
  if (!d) {
    std::string padded = s;
    // Unpadded standard base64: the shared decoder wants padding.
    while (padded.size() % 4) padded += '=';
    // No base64 text has a length of 4n+1, so that case is not tried. A 32-byte hash has 43
    // characters without padding; 43 % 4 is 3, and the loop above has added one "=" to reach 44.
    if (s.size() % 4 != 1) d = base::decodeBase64Std(padded);
  }
  if (d) return "pin-sha256:" + base::base64Std(*d);
  // Text that neither alphabet can decode is returned as written, with its original padding.
  return "pin-sha256:" + spki;
}

}  // namespace halvarine::store
