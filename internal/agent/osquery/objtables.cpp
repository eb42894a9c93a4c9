// The tables over objects a query names: registry access and audit lists, file version
// resources, and the local machine's registry certificate stores.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "internal/agent/core/access.h"
#include "internal/agent/files/certsummary.h"
#include "internal/agent/osquery/exttables.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/registry/regacl.h"
#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/platform/fileversion.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace {

// Bounds the registry paths and the files of one query. The message in genFileVersion spells the
// number out, so the two must be changed together.
constexpr size_t kObjectsMost = 64;
// Columns are text, so a truth value is written as "1" or "0".
const char* flag(bool b) { return b ? "1" : "0"; }

// Takes the keys of path = '…' constraints. With none, which includes a query that has only other
// operators on path, the default keys are read. At most 64 paths are returned; those after the
// 64th are cut off.
std::vector<std::string> registryPaths(const osqext::queryContext& q) {
  auto paths = constraintExprs(q, "path", {kOpEquals});
  if (paths.empty()) paths.assign(defaultRegistryACLKeys().begin(), defaultRegistryACLKeys().end());
  if (paths.size() > kObjectsMost) paths.resize(kObjectsMost);
  return paths;
}

}  // namespace

// The array is static, so the returned reference and the views in it stay valid for the whole run.
// The size is written out in the type: removing a key without lowering the 7 would leave an empty
// path at the end, which would then be read as a key.
const std::array<std::string_view, 7>& defaultRegistryACLKeys() {
  static constexpr std::array<std::string_view, 7> keys = {
      "HKLM\\SYSTEM\\CurrentControlSet\\Services",
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa",
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecurePipeServers\\winreg",
  };
  return keys;
}

// ---- kyv_registry_acl, kyv_registry_sacl ----

base::Result<extRows> genRegistryACL(const base::context&, const osqext::queryContext& q) {
  extRows rows;
  for (const auto& path : registryPaths(q)) {
    // A key that cannot be read becomes a row of type "error" with the reason in the rights
    // column, and the loop goes on, so one unreadable key does not cost the others. A key whose
    // list is empty adds no row.
    auto entries = registryACLEntries(path);
    if (!entries) {
      rows.push_back({{"path", path},
                      {"trustee", ""},
                      {"trustee_sid", ""},
                      {"type", "error"},
                      {"rights", entries.error().text()},
                      {"mask", ""},
                      {"inherited", "0"},
                      {"inherit_only", "0"},
                      {"can_write", "0"}});
      continue;
    }
    for (const auto& e : *entries)
      rows.push_back({{"path", path},
                      {"trustee", e.Trustee},
                      {"trustee_sid", e.SID},
                      {"type", e.Type},
                      {"rights", e.Rights},
                      {"mask", e.Mask},
                      {"inherited", flag(e.Inherited)},
                      {"inherit_only", flag(e.InheritOnly)},
                      {"can_write", flag(e.CanWrite)}});
  }
  return rows;
}

// Gives one row for each path, whatever the length of its audit list.
base::Result<extRows> genRegistrySACL(const base::context&, const osqext::queryContext& q) {
  extRows rows;
  for (const auto& path : registryPaths(q)) {
    // The row starts as "not audited" and is only raised on a successful read. After a failure
    // audited stays "0", so the error column has to be looked at to tell an unread key from one
    // without audit entries.
    extRow row{{"path", path}, {"audited", "0"}, {"entries", "0"}, {"error", ""}};
    // One row per entry that aceEntries reads of the system access list.
    if (auto entries = registrySACLEntries(path); !entries) {
      row["error"] = entries.error().text();
    } else {
      row["entries"] = std::to_string(entries->size());
      row["audited"] = flag(!entries->empty());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- kyv_file_version ----

extRow fileVersionRow(std::string_view path) {
  // The steps below build on one another, and the first to fail returns the row with its reason.
  // Such a row has only path and error; a successful one has no error column.
  extRow row{{"path", std::string(path)}};
  if (!platform::statPath(path)) {
    row["error"] = "not found";
    return row;
  }
  auto size = platform::GetFileVersionInfoSize(path);
  // A failed call and a size of zero both mean there is nothing to read, and get the same text.
  if (!size || *size == 0) {
    row["error"] = "no version resource";
    return row;
  }
  auto info = platform::GetFileVersionInfo(path, *size);
  if (!info) {
    row["error"] = info.error().text();
    return row;
  }
  // VS_FIXEDFILEINFO: signature, structure version, then the file version's two halves.
  if (auto fixed = platform::VerQueryValue(*info, "\\"); fixed && fixed->data.size() >= 16) {
    // Each 32-bit half holds two numbers, the higher one in the upper 16 bits. With ms =
    // 0x000A0000 and ls = 0x585D0001 the version is 10.0.22621.1. The size check above covers the
    // last byte read, at offset 15.
    uint32_t ms = base::le32(fixed->data, 8), ls = base::le32(fixed->data, 12);
    row["fixed_version"] = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
                           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
  }
  // The string table to look in when the file has no Translation entry. Otherwise the first pair
  // of that entry is used, language then code page, four hex digits each: 0x0409 and 0x04b0 give
  // "040904b0". The buffer holds these eight digits and the closing zero.
  std::string lang = "040904b0";
  if (auto tr = platform::VerQueryValue(*info, "\\VarFileInfo\\Translation"); tr && tr->data.size() >= 4) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%04x%04x", base::le16(tr->data, 0), base::le16(tr->data, 2));
    lang = buf;
  }
  const std::pair<const char*, const char*> strings[] = {{"FileVersion", "file_version"},
                                                         {"ProductVersion", "product_version"},
                                                         {"ProductName", "product_name"},
                                                         {"CompanyName", "company"},
                                                         {"OriginalFilename", "original_filename"}};
  // A string the file does not have leaves its column empty and is no error, so these five columns
  // are present in every row that gets this far.
  for (const auto& [name, column] : strings) {
    auto v = platform::VerQueryValue(*info, "\\StringFileInfo\\" + lang + "\\" + name);
    std::string text;
    if (v) {
      // The value arrives as bytes and is copied into 16-bit units, since a byte buffer need not
      // be aligned for them. An odd last byte is left out by the division.
      std::u16string units(v->data.size() / 2, u'\0');
      std::memcpy(units.data(), v->data.data(), units.size() * 2);
      text = std::string(base::trimSpace(base::fromUTF16(units)));
    }
    row[column] = text;
  }
  return row;
}

// Files are looked up only by path, so without a constraint the answer is a single row that asks
// for one. Paths are first collected from all constraints, then read up to the limit.
base::Result<extRows> genFileVersion(const base::context&, const osqext::queryContext& q) {
  auto exprs = constraintExprs(q, "path", {kOpEquals, kOpLike});
  if (exprs.empty())
    return extRows{{{"path", ""}, {"error", "a path constraint is required (path = '…' or path LIKE '…')"}}};
  std::vector<std::string> paths;
  for (auto e : exprs) {
    // Turns the LIKE wildcard into the one globFold takes: C:\Windows\%.dll becomes
    // C:\Windows\*.dll. An expression without a wildcard is kept as it is, so a missing file still
    // gets its "not found" row, whereas a pattern that matches nothing gives no row.
    std::ranges::replace(e, '%', '*');
    if (e.find_first_of("*?") == std::string::npos) {
      paths.push_back(std::move(e));
    } else {
      // Asks for one path more than the limit, so that the loop below can see that there were too
      // many.
      for (auto& p : globFold(e, false, kObjectsMost + 1)) paths.push_back(std::move(p));
    }
    if (paths.size() > kObjectsMost) break;
  }
  extRows rows;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The 65th path is not read; its row carries the error, and the result ends there with at most
    // 65 rows.
    if (i == kObjectsMost) {
      rows.push_back({{"path", paths[i]}, {"error", "too many files (limit 64)"}});
      break;
    }
    rows.push_back(fileVersionRow(paths[i]));
  }
  return rows;
}

// ---- kyv_certificates ----

const std::array<certStoreRoot, 3>& certStoreRoots() {
  // The first text of each root goes into the physical column and the second is its path below
  // HKLM. Rows come out in this order.
  static constexpr std::array<certStoreRoot, 3> roots = {{
      {"registry", "SOFTWARE\\Microsoft\\SystemCertificates"},
      {"group_policy", "SOFTWARE\\Policies\\Microsoft\\SystemCertificates"},
      {"enterprise", "SOFTWARE\\Microsoft\\EnterpriseCertificates"},
  }};
  return roots;
}

// Maps the lower-case name of a store to its usual spelling, so "my" and "MY" both lead to "My".
// Built on the first call, which C++ makes safe between threads, and never freed, so the reference
// stays valid until the process ends.
const std::map<std::string, std::string>& certStoreNames() {
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::string>;
    for (const char* n :
         {"My", "Root", "CA", "AuthRoot", "Disallowed", "TrustedPeople", "TrustedPublisher", "Trust", "Remote Desktop",
          "SmartCardRoot", "WebHosting", "ClientAuthIssuer", "TrustedDevices", "FlightRoot", "REQUEST",
          "Windows Live ID Token Issuer", "Homegroup Machine Certificates", "MSIEHistoryJournal", "TrustedAppRoot"})
      m->emplace(base::asciiLower(n), n);
    return m;
  }();
  return *names;
}

namespace {

// Asks for the 64-bit view of the registry, so that a 32-bit process would read the same stores as
// a 64-bit one.
constexpr uint32_t kKeyRead64 = platform::KEY_READ | platform::KEY_WOW64_64KEY;

// A store that is not in the table keeps the spelling it has in the registry.
std::string canonicalStore(std::string_view store) {
  auto it = certStoreNames().find(base::asciiLower(store));
  return it == certStoreNames().end() ? std::string(store) : it->second;
}

// The columns that say which certificate a row is about. Error rows start from them as well, so a
// certificate that could not be read can still be found by store and thumbprint.
extRow certStoreHead(std::string_view store, std::string_view physical, std::string_view thumbprint) {
  return {{"store_location", "LocalMachine"},
          {"store", canonicalStore(store)},
          {"physical", std::string(physical)},
          {"thumbprint", std::string(thumbprint)}};
}

// Takes the earliest error from OpenSSL's queue and empties the rest; the queue belongs to the
// thread, and what stayed in it would be reported for a later certificate. A failure that queued
// nothing gets a fixed text.
std::string openSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "not a certificate";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Seconds since 1970 as text, or empty for a time that is missing or cannot be parsed.
// ASN1_TIME_to_tm fills in UTC, hence timegm: mktime would shift the result by the local time
// zone. Midnight UTC on 2 January 1970 gives "86400".
std::string unixText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return std::to_string(int64_t(timegm(&tm)));
}

// Searching from -1 finds the first common name of the subject; further ones are not looked at,
// and none at all gives empty text.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  if (n < 0) return "";
  // Built with the returned length, not up to a zero byte, so a name with a zero inside is not cut
  // short. OpenSSL allocated the buffer, and it must be released with its own free.
  std::string s(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return s;
}

// Turns one member of certFields' JSON into column text. A missing member, null, a fraction, an
// array or an object all give empty text, so a caller cannot tell them apart.
std::string textOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  if (it->value().is_string()) return std::string(it->value().get_string());
  if (it->value().is_bool()) return flag(it->value().get_bool());
  if (it->value().is_int64()) return std::to_string(it->value().get_int64());
  if (it->value().is_uint64()) return std::to_string(it->value().get_uint64());
  return "";
}

}  // namespace

// Walks the properties of a registry blob: a 12-byte head with the id at offset 0 and the length
// at 8, then the data. It returns the data of the first property with id 32 as a view into blob,
// which must therefore outlive the result. A property of 20 bytes at offset 0 puts the next head
// at 32.
base::Result<std::string_view> blobCertificate(std::string_view blob) {
  size_t at = 0;
  for (;;) {
    // Also the normal end of the walk: when at reaches the size, 0 bytes are left. The subtraction
    // cannot wrap, because the length check below keeps at from passing the end.
    if (blob.size() - at < 12) return base::fail("blob: no certificate property");
    uint32_t id = base::le32(blob, at), length = base::le32(blob, at + 8);
    // Compares with what is left instead of adding length to at, so a huge length cannot overflow
    // the sum.
    if (length > blob.size() - at - 12) return base::fail("blob: property runs past the end");
    if (id == 32) return blob.substr(at + 12, length);
    at += 12 + size_t(length);
  }
}

extRow certStoreRow(std::string_view store, std::string_view physical, std::string_view thumbprint,
                    std::string_view blob, base::Time now) {
  extRow row = certStoreHead(store, physical, thumbprint);
  auto der = blobCertificate(blob);
  if (!der) {
    row["error"] = der.error().text();
    return row;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509 moves p past what it parsed, so the digest below starts again from der. The
  // unique_ptr frees the certificate on every way out.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der->size())), X509_free);
  if (!cert) {
    row["error"] = "certificate: " + openSSLError();
    return row;
  }
  boost::json::object f = certFields(cert.get(), now);
  unsigned char sha1[20];
  unsigned int n = 0;
  // Hashes the certificate's own bytes, while the thumbprint column is the name of its registry
  // key, so a query can compare the two.
  EVP_Digest(der->data(), der->size(), sha1, &n, EVP_sha1(), nullptr);
  row["common_name"] = commonName(cert.get());
  row["subject"] = textOf(f, "subject");
  row["issuer"] = textOf(f, "issuer");
  row["self_signed"] = textOf(f, "self_signed");
  row["is_ca"] = textOf(f, "is_ca");
  row["sha1"] = base::hexLower(std::string_view(reinterpret_cast<const char*>(sha1), n));
  row["not_valid_before"] = unixText(X509_get0_notBefore(cert.get()));
  row["not_valid_after"] = unixText(X509_get0_notAfter(cert.get()));
  row["days_left"] = textOf(f, "days_left");
  row["key_type"] = textOf(f, "key_type");
  row["key_bits"] = textOf(f, "key_bits");
  row["sig_alg"] = textOf(f, "sig_alg");
  return row;
}

// One row for each subkey of a store's Certificates key. If that key cannot be opened or listed
// the store has no rows and no error; once a thumbprint is known, a failure becomes a row with an
// error and the loop goes on.
extRows certStoreRows(std::string_view physical, std::string_view certificatesKey, std::string_view store,
                      base::Time now) {
  extRows rows;
  auto certs = platform::registry::system().open(platform::rootHive::HKLM, certificatesKey, kKeyRead64);
  if (!certs) return rows;
  auto thumbprints = certs->subkeys();
  if (!thumbprints) return rows;
  for (const auto& tp : *thumbprints) {
    auto k = certs->open(tp, platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY);
    if (!k) {
      extRow row = certStoreHead(store, physical, tp);
      row["error"] = k.error().text();
      rows.push_back(std::move(row));
      continue;
    }
    auto blob = k->value("Blob");
    if (!blob) {
      extRow row = certStoreHead(store, physical, tp);
      row["error"] = "Blob: " + blob.error().text();
      rows.push_back(std::move(row));
      continue;
    }
    rows.push_back(certStoreRow(store, physical, tp, blob->data, now));
  }
  return rows;
}

// Goes through each root, its stores and their certificates. The store constraint is compared in
// lower case on both sides, so store = 'my' finds "My"; with no such constraint all stores are
// read.
base::Result<extRows> genCertStores(const base::context& ctx, const osqext::queryContext& q) {
  std::vector<std::string> wanted;
  for (const auto& e : constraintExprs(q, "store", {kOpEquals})) wanted.push_back(base::asciiLower(e));
  // Taken once, so that days_left in all rows counts from the same moment.
  const base::Time now = base::clockSource::real().now();
  extRows rows;
  for (const auto& root : certStoreRoots()) {
    std::vector<std::string> stores;
    {
      auto k = platform::registry::system().open(platform::rootHive::HKLM, root.path, kKeyRead64);
      // A root that cannot be opened is passed over without a row, and the other roots are still
      // read.
      if (!k) continue;
      if (auto names = k->subkeys()) stores = std::move(*names);
    }
    for (const auto& store : stores) {
      // Checked before each store. A cancelled query returns the context's error, and the rows
      // gathered so far are discarded.
      if (ctx.done()) return base::fail(*ctx.err());
      if (!wanted.empty() && std::ranges::find(wanted, base::asciiLower(store)) == wanted.end()) continue;
      for (auto& r : certStoreRows(root.physical, std::string(root.path) + "\\" + store + "\\Certificates", store, now))
        rows.push_back(std::move(r));
    }
  }
  return rows;
}

}  // namespace halvarine::agent
