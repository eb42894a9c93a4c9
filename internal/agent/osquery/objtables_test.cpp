// The object tables through the osqueryd stand-in's SQL: registry access and audit lists over
// keys of the test's own, file versions of PE images linked at test time, and certificate stores
// whose blobs the test builds.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "internal/agent/osquery/extsql_testutil.h"
#include "internal/agent/osquery/exttables.h"
#include "internal/agent/registry/registry_testutil.h"
#include "internal/base/text.h"
#include "internal/platform/fileversion_testutil.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {
namespace {

using platform::rootHive;

// Checks the registry ACL, registry SACL, file version and certificate tables by seeding a fake
// registry or a mapped drive and comparing the rows that come back. A test reaches a table in two
// ways: SQL text through `sql_`, where SQLite filters the rows again, or a direct call of the gen
// function with a hand-built `queryContext`, which shows what the table itself returns. Keys and
// files have to exist before the query that reads them. A recurring rule is that one bad path, key
// or file becomes a row with an error text, while the query itself succeeds. The certificate blob
// walk is also tested alone, on byte strings made by `property`.
std::vector<std::string> column(const osqext::rowList& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.count(name) ? r.at(name) : "<absent>");
  return out;
}

// googletest builds a new fixture for each test, so keys and files of one test are not seen by the
// next. Members are destroyed in reverse order: `sql_` goes first, while the drive, token and
// registry root it reads from still exist.
class ObjectTablesTest : public ::testing::Test {
 protected:
  // Creates a key below HKLM, so `path` carries no hive prefix. An empty `sddl` leaves the
  // security the key was created with.
  platform::regKey key(std::string_view path, std::string_view sddl = "") {
    auto k = platform::registry::system().create(rootHive::HKLM, path);
    EXPECT_TRUE(k) << path;
    if (!sddl.empty()) {
      EXPECT_TRUE(k->setSecurity(sddl));
    }
    // `*k` is not itself a local variable, so without the move the return would ask for a copy of
    // the key.
    return std::move(*k);
  }

  platform::testutil::platformRootDir root_;
  testutil::systemToken token_{platform::fakeToken::withNames({"SeSecurityPrivilege"}, {"SeSecurityPrivilege"})};
  platform::testutil::mappedDir drive_;
  testutil::extensionSQL sql_;
};

TEST_F(ObjectTablesTest, RegistryACL) {
  const auto& defaults = defaultRegistryACLKeys();
  // Creates the default keys except the last, which the checks below need missing. `substr(5)`
  // drops the five characters of `HKLM\`, since `key` adds the hive itself. Writing `i + 1 <
  // size()` rather than `i < size() - 1` avoids unsigned wraparound on an empty list.
  for (size_t i = 0; i + 1 < defaults.size(); ++i) key(defaults[i].substr(5), "O:BAG:SYD:(A;;KA;;;SY)");
  // Three entries, one per case: an inherit-only allow of generic all for CREATOR OWNER, an allow
  // marked inherited (`ID`) with the read mask 0x20019 for Users, and a deny of 0x2, the right to
  // set values, for Everyone.
  key("SOFTWARE\\Entries", "O:BAG:SYD:(A;CIIO;GA;;;CO)(A;ID;0x20019;;;BU)(D;;0x2;;;WD)");

  // Without a path, and with LIKE alone: the seven keys in their order, the missing one an error row.
  for (std::string_view where : {"", " where path like 'HKLM%'"}) {
    SCOPED_TRACE(where);
    auto rows = sql_.rows("select * from kyv_registry_acl" + std::string(where));
    // This is an ASSERT because `rows[6]` below would be out of range on a shorter result.
    ASSERT_EQ(rows.size(), 7u);
    std::vector<std::string> want(defaults.begin(), defaults.end());
    EXPECT_EQ(column(rows, "path"), want);
    EXPECT_EQ(rows[0].at("trustee"), "NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(rows[0].at("rights"), "full");
    EXPECT_EQ(rows[6].at("type"), "error");
    EXPECT_FALSE(rows[6].at("rights").empty());
  }

  auto rows = sql_.rows(R"(select * from kyv_registry_acl where path = 'HKLM\SOFTWARE\Entries')");
  ASSERT_EQ(rows.size(), 3u);
  // The generic bit 0x10000000 is reported unmapped in `mask`, yet counts as full and as writable.
  // `inherit_only` comes from the `IO` flag and does not clear `can_write`.
  EXPECT_EQ(rows[0], (osqext::row{{"path", "HKLM\\SOFTWARE\\Entries"},
                                  {"trustee", "CREATOR OWNER"},
                                  {"trustee_sid", "S-1-3-0"},
                                  {"type", "allow"},
                                  {"rights", "full"},
                                  {"mask", "0x10000000"},
                                  {"inherited", "0"},
                                  {"inherit_only", "1"},
                                  {"can_write", "1"}}));
  EXPECT_EQ(rows[1].at("inherited"), "1");
  EXPECT_EQ(rows[2].at("type"), "deny");
  // The denied mask is a write right, but `can_write` speaks of what an entry grants, so a deny
  // gives 0.
  EXPECT_EQ(rows[2].at("can_write"), "0");

  // A hive the table cannot read gives one row of type error with the message in `rights`. The
  // text columns stay empty and the flags are "0", not empty.
  auto hkcu = sql_.rows(R"(select * from kyv_registry_acl where path = 'HKCU\Software\App')");
  ASSERT_EQ(hkcu.size(), 1u);
  EXPECT_EQ(hkcu[0], (osqext::row{{"path", "HKCU\\Software\\App"},
                                  {"trustee", ""},
                                  {"trustee_sid", ""},
                                  {"type", "error"},
                                  {"rights", "unsupported hive \"HKCU\""},
                                  {"mask", ""},
                                  {"inherited", "0"},
                                  {"inherit_only", "0"},
                                  {"can_write", "0"}}));

  // 70 equality constraints: the first 64 paths.
  osqext::queryContext q;
  // The paths are K0 to K69 and none of these keys is created. Each path read therefore gives
  // exactly one error row, so the row count equals the number of paths taken, and the last one is
  // K63.
  for (int i = 0; i < 70; ++i) q.constraints["path"].push_back({kOpEquals, "HKLM\\SOFTWARE\\K" + std::to_string(i)});
  auto many = genRegistryACL(base::context::background(), q);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 64u);
  EXPECT_EQ(many->back().at("path"), "HKLM\\SOFTWARE\\K63");
}

TEST_F(ObjectTablesTest, RegistrySACL) {
  // The `S:` part holds two audit entries, one for successful full access by Everyone and one for
  // failed reads by Users. They become `entries` 2. Windows guards this list with
  // SeSecurityPrivilege, which the fixture's token names.
  key("SOFTWARE\\Audited", "O:BAG:SYD:(A;;KA;;;SY)S:(AU;SA;KA;;;WD)(AU;FA;0x20019;;;BU)");
  key("SOFTWARE\\Plain", "O:BAG:SYD:(A;;KA;;;SY)");
  // Asks the table directly about one path and hands back its first row. `at(0)` throws on an
  // empty list, which googletest reports as a failure.
  auto q = [&](std::string_view path) {
    osqext::queryContext c;
    c.constraints["path"] = {{kOpEquals, std::string(path)}};
    auto r = genRegistrySACL(base::context::background(), c);
    EXPECT_TRUE(r);
    return r->at(0);
  };
  EXPECT_EQ(q("HKLM\\SOFTWARE\\Audited"),
            (osqext::row{{"path", "HKLM\\SOFTWARE\\Audited"}, {"audited", "1"}, {"entries", "2"}, {"error", ""}}));
  // A key without an audit list is a normal answer: zero entries and an empty error, unlike the
  // missing key below.
  EXPECT_EQ(q("HKLM\\SOFTWARE\\Plain"),
            (osqext::row{{"path", "HKLM\\SOFTWARE\\Plain"}, {"audited", "0"}, {"entries", "0"}, {"error", ""}}));
  EXPECT_EQ(q("HKCU\\Software").at("error"), "unsupported hive \"HKCU\"");
  EXPECT_FALSE(q("HKLM\\SOFTWARE\\Missing").at("error").empty());
  // Through SQL: the seven default keys without a path.
  EXPECT_EQ(sql_.rows("select path from kyv_registry_sacl").size(), 7u);
  auto audited = sql_.rows(R"(select audited, entries from kyv_registry_sacl where path = 'HKLM\SOFTWARE\Audited')");
  ASSERT_EQ(audited.size(), 1u);
  // Rows that come through SQL hold just the selected columns, so the expected row has no `path`.
  EXPECT_EQ(audited[0], (osqext::row{{"audited", "1"}, {"entries", "2"}}));
}

TEST_F(ObjectTablesTest, FileVersion) {
  using platform::testutil::buildPE;
  using platform::testutil::versionScript;
  // `sub` is there so that the wildcard query below also meets a folder.
  std::filesystem::create_directories(drive_.host("bin/sub"));
  // The fixed version and the FileVersion string differ on purpose, so a mix-up of the two shows.
  // The spaces around the string test that it is trimmed.
  ASSERT_TRUE(
      buildPE(drive_.host("bin/app.exe"), versionScript("10,0,19041,3636", "040904b0",
                                                        R"(VALUE "FileVersion", "  6.1.7601.17514 (win7sp1_rtm) "
VALUE "ProductVersion", "6.1"
VALUE "ProductName", "Halvarine Test"
VALUE "CompanyName", "Example Ltd"
VALUE "OriginalFilename", "app.exe")")));
  // The last argument, the translation, is empty here. The strings under 040904b0 must be found
  // all the same.
  ASSERT_TRUE(buildPE(drive_.host("bin/notrans.dll"),
                      versionScript("1,2,3,4", "040904b0", R"(VALUE "ProductName", "No Translation")", "")));
  // The translation pair names the string block: 0x407 gives 0407 and code page 1252 is 0x04e4,
  // together 040704e4. This shows that the lookup is not tied to the US English block.
  ASSERT_TRUE(buildPE(drive_.host("bin/german.dll"),
                      versionScript("2,0,0,0", "040704e4", R"(VALUE "ProductName", "Deutsch")", "0x407, 1252")));
  drive_.write("bin/readme.txt", "text");

  // Without a path there is no bounded set of files to read, so the answer is one row that
  // explains what to add.
  auto none = sql_.rows("select * from kyv_file_version");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].at("path"), "");
  EXPECT_EQ(none[0].at("error"), "a path constraint is required (path = '…' or path LIKE '…')");

  auto app = sql_.rows("select * from kyv_file_version where path = '" + drive_.win("bin\\app.exe") + "'");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].at("fixed_version"), "10.0.19041.3636") << "the fixed block, not the string";
  EXPECT_EQ(app[0].at("file_version"), "6.1.7601.17514 (win7sp1_rtm)");
  EXPECT_EQ(app[0].at("product_version"), "6.1");
  EXPECT_EQ(app[0].at("product_name"), "Halvarine Test");
  EXPECT_EQ(app[0].at("company"), "Example Ltd");
  EXPECT_EQ(app[0].at("original_filename"), "app.exe");
  EXPECT_EQ(app[0].at("error"), "");

  // A percent sign after the folder reads every entry of it, in name order.
  auto all = sql_.rows("select * from kyv_file_version where path like '" + drive_.win("bin\\%") + "'");
  EXPECT_EQ(column(all, "path"), (std::vector<std::string>{drive_.win("bin\\app.exe"), drive_.win("bin\\german.dll"),
                                                           drive_.win("bin\\notrans.dll"),
                                                           drive_.win("bin\\readme.txt"), drive_.win("bin\\sub")}));
  EXPECT_EQ(column(all, "product_name"),
            (std::vector<std::string>{"Halvarine Test", "Deutsch", "No Translation", "", ""}));
  // A text file and a folder keep their rows and say why they have no version, so a wildcard does
  // not silently drop matches.
  EXPECT_EQ(column(all, "error"), (std::vector<std::string>{"", "", "", "no version resource", "no version resource"}));

  // Called directly, the row for a missing file has just `path` and `error`. The other columns are
  // absent, not empty.
  auto missing = genFileVersion(base::context::background(),
                                osqext::queryContext{{{"path", {{kOpEquals, drive_.win("bin\\gone.exe")}}}}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (osqext::rowList{{{"path", drive_.win("bin\\gone.exe")}, {"error", "not found"}}}));

  // An underscore is a character of the path, not a wildcard.
  drive_.write("u/my_app.exe", "x");
  drive_.write("u/myXapp.exe", "x");
  // SQLite's own LIKE would accept `myXapp.exe` too, because `_` matches one arbitrary character
  // there. Its absence therefore proves that the table never returned it.
  auto under = sql_.rows("select path from kyv_file_version where path like '" + drive_.win("u\\my_app.exe") + "'");
  EXPECT_EQ(column(under, "path"), (std::vector<std::string>{drive_.win("u\\my_app.exe")}));

  // 100 matches: 64 rows read, the 65th path the limit's row.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    // Three padded digits make name order equal to number order, so the 65th file is surely f064.
    std::snprintf(name, sizeof name, "many/f%03d.exe", i);
    drive_.write(name, "x");
  }
  auto many = sql_.rows("select * from kyv_file_version where path like '" + drive_.win("many\\f%") + "'");
  // Rows 0 to 63 are f000 to f063, row 64 carries the limit message for f064, and the other 35
  // files give nothing.
  ASSERT_EQ(many.size(), 65u);
  EXPECT_EQ(many[63].at("error"), "no version resource");
  EXPECT_EQ(many[64].at("path"), drive_.win("many\\f064.exe"));
  EXPECT_EQ(many[64].at("error"), "too many files (limit 64)");
}

// A self-signed certificate's DER.
std::string selfSignedDER(const std::string& cn, bool ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // A null time means now, so the certificate is valid from this moment for 30 days.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), 30, 0, nullptr);
  // This pointer belongs to `x` and is not freed here. Using the same name as issuer below is what
  // makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (ca) {
    // `X509_add_ext` stores a copy, so the extension is freed here. With `ca` false there is no
    // basic constraints extension at all.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so signing has to come after them.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the output itself. The bytes are copied into `out` before
  // that buffer is released.
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Builds one blob property: id, the number 1 and the length as little-endian 32-bit values, then
// the data. `property(32, "DER")` is 20 00 00 00, 01 00 00 00, 03 00 00 00 and the three letters,
// 15 bytes in all. A given `length` replaces the true one to forge a damaged blob; UINT32_MAX is
// the mark for "use the real size" and so cannot be forged.
std::string property(uint32_t id, std::string_view data, uint32_t length = UINT32_MAX) {
  if (length == UINT32_MAX) length = uint32_t(data.size());
  std::string p;
  for (uint32_t v : {id, 1u, length})
    for (int i = 0; i < 4; ++i) p += char((v >> (8 * i)) & 0xFF);
  return p + std::string(data);
}

TEST(CertBlobTest, WalksPropertiesToTheCertificate) {
  struct tc {
    std::string name, blob, want, err;
  };
  // Property 32 holds the certificate, and the walk ends there, so trailing bytes do no harm.
  // Eleven bytes are one short of a header and count as no property, not as an overrun. In the
  // last case the length 0xFFFFFFFE plus the 12 header bytes would wrap to 10 in 32 bits and seem
  // to fit the 12-byte blob, so the bounds check must not wrap.
  std::vector<tc> cases = {
      {"certificate after two properties", property(3, "sha1sha1sha1sha1sha1") + property(4, "") + property(32, "DER"),
       "DER", ""},
      {"certificate first", property(32, "DER") + "trailing", "DER", ""},
      {"11 bytes", std::string(11, '\0'), "", "blob: no certificate property"},
      {"empty", "", "", "blob: no certificate property"},
      {"no certificate property", property(3, "abc") + property(4, "de"), "", "blob: no certificate property"},
      {"length past the end", property(3, "abc", 1000) + property(32, "DER"), "", "blob: property runs past the end"},
      {"certificate's length past the end", property(32, "DER", 4), "", "blob: property runs past the end"},
      {"the largest length", property(7, "", UINT32_MAX - 1), "", "blob: property runs past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = blobCertificate(c.blob);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(certStoreNames().size(), 19u);
  // The map is looked up by the lower-case name and yields the canonical spelling.
  EXPECT_EQ(certStoreNames().at("remote desktop"), "Remote Desktop");
}

TEST_F(ObjectTablesTest, CertificateStores) {
  const std::string rootDER = selfSignedDER("Halvarine Root", true), leafDER = selfSignedDER("web.example", false);
  // ASSERT_TRUE returns from this lambda alone, not from the test, and needs it to return void.
  auto cert = [&](const std::string& store, const std::string& thumb, const std::string& blob) {
    ASSERT_TRUE(key(store + "\\Certificates\\" + thumb).setValue("Blob", platform::regType::binary, blob));
  };
  // The three registry locations give the `physical` values registry, group_policy and enterprise.
  // The store is spelled ROOT, root and Root to show that they are merged into one.
  cert("SOFTWARE\\Microsoft\\SystemCertificates\\ROOT", "AA11", property(3, "x") + property(32, rootDER));
  cert("SOFTWARE\\Policies\\Microsoft\\SystemCertificates\\root", "BB22", property(32, leafDER));
  cert("SOFTWARE\\Microsoft\\EnterpriseCertificates\\Root", "CC33", std::string(11, '\x01'));
  cert("SOFTWARE\\Microsoft\\EnterpriseCertificates\\Root", "CC44", property(32, "not DER"));
  key("SOFTWARE\\Microsoft\\EnterpriseCertificates\\Root\\Certificates\\CC55");  // no Blob
  // Denying everything to Everyone makes the open of the subkey fail, a different failure from
  // CC55, which opens but has no value to read.
  key("SOFTWARE\\Microsoft\\EnterpriseCertificates\\Root\\Certificates\\CC66", "O:BAG:SYD:(D;;KA;;;WD)");
  cert("SOFTWARE\\Microsoft\\SystemCertificates\\Custom Store", "DD77", property(32, leafDER));

  // The constraint ROOT reads the store whatever its case; SQLite then compares the rows' canonical
  // "Root" with the text as written, so through SQL the query names the canonical form.
  auto direct = genCertStores(base::context::background(), osqext::queryContext{{{"store", {{kOpEquals, "ROOT"}}}}});
  ASSERT_TRUE(direct);
  // Rows follow the locations in turn and the thumbprints within each. Broken entries keep their
  // place.
  EXPECT_EQ(column(*direct, "thumbprint"), (std::vector<std::string>{"AA11", "BB22", "CC33", "CC44", "CC55", "CC66"}));
  auto rows = sql_.rows("select * from kyv_certificates where store = 'Root'");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(column(rows, "store"), std::vector<std::string>(6, "Root"));
  EXPECT_EQ(column(rows, "physical"), (std::vector<std::string>{"registry", "group_policy", "enterprise", "enterprise",
                                                                "enterprise", "enterprise"}));
  EXPECT_EQ(column(rows, "thumbprint"), (std::vector<std::string>{"AA11", "BB22", "CC33", "CC44", "CC55", "CC66"}));
  EXPECT_EQ(column(rows, "store_location"), std::vector<std::string>(6, "LocalMachine"));

  const auto& root = rows[0];
  EXPECT_EQ(root.at("common_name"), "Halvarine Root");
  EXPECT_EQ(root.at("subject"), root.at("issuer"));
  EXPECT_EQ(root.at("self_signed"), "1");
  EXPECT_EQ(root.at("is_ca"), "1");
  EXPECT_EQ(rows[1].at("is_ca"), "0");
  unsigned char md[20];
  unsigned int n = 0;
  // `sha1` is computed from the certificate's bytes, while `thumbprint` is the name of the key,
  // here the made-up AA11. The two need not agree.
  EVP_Digest(rootDER.data(), rootDER.size(), md, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(root.at("sha1"), base::hexLower(std::string_view(reinterpret_cast<char*>(md), n)));
  int64_t before = std::stoll(root.at("not_valid_before")), after = std::stoll(root.at("not_valid_after"));
  EXPECT_EQ(after - before, 30 * 86400);
  // Some time has passed since the certificate was made, so slightly under 30 days remain, and
  // whole days are rounded down.
  EXPECT_EQ(root.at("days_left"), "29");
  EXPECT_EQ(root.at("key_type"), "ec");
  EXPECT_EQ(root.at("key_bits"), "256");
  EXPECT_EQ(root.at("sig_alg"), "ECDSA-SHA256");
  EXPECT_EQ(root.at("error"), "");

  // The start of the text tells which step failed: `blob: ` for the property walk, `certificate: `
  // for parsing the DER, `Blob: ` for reading the value. A failed open of the subkey lacks the
  // last prefix.
  EXPECT_EQ(rows[2].at("error"), "blob: no certificate property");
  EXPECT_EQ(rows[2].at("common_name"), "");
  EXPECT_TRUE(rows[3].at("error").starts_with("certificate: ")) << rows[3].at("error");
  EXPECT_TRUE(rows[4].at("error").starts_with("Blob: ")) << rows[4].at("error");
  EXPECT_FALSE(rows[5].at("error").empty());
  EXPECT_FALSE(rows[5].at("error").starts_with("Blob: ")) << "the subkey's open failed";

  // Every store without a constraint; a store outside the canonical names keeps its name.
  auto everything = sql_.rows("select store, thumbprint from kyv_certificates");
  // Six rows of Root and one of the custom store, which comes first.
  EXPECT_EQ(everything.size(), 7u);
  EXPECT_EQ(everything[0], (osqext::row{{"store", "Custom Store"}, {"thumbprint", "DD77"}}));

  // An ended request fails the whole query.
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  // Cancelling before the call makes the outcome certain. Unlike a bad key, this gives no rows at
  // all, so a partial list cannot pass for a full one.
  cancel();
  auto ended = genCertStores(ctx, {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "context canceled");
}

}  // namespace
}  // namespace halvarine::agent
