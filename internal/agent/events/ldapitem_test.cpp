/*
 * Tests the rendering, masking and running of "ldap" items in three layers. The first group calls
 * the renderers and the descriptor decoder with bytes built by hand, so sizes, offsets and counts
 * can disagree with the data. The next checks which attribute names count as secret and how
 * placeholders in a search base are filled in. The last runs whole items through runLDAP against a
 * shared test directory, reading the single observation each run leaves in a fake host. Expected
 * values in that last group depend on the entries which that directory serves.
 */
#include "internal/agent/events/ldapitem.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/events/eventhost_testutil.h"
#include "internal/agent/events/slapd_testutil.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace pf = halvarine::platform;
using testutil::kSlapdSuffix;

// The parse result is dereferenced unchecked, so the text must be a valid SID. The bytes come back
// in binary form, as a directory returns them.
std::string sidBytes(std::string_view text) { return pf::securityId::parse(text)->bytes(); }
std::string sdOf(std::string_view sddl) { return pf::toSelfRelative(*pf::parseSDDL(sddl)); }

// Compared as a whole vector, so the order counts as well as the names. Both the generic mask
// 0x10000000 and the specific mask 0x000f01ff must expand to exactly this list.
const std::vector<std::string> kFullNames = {
    "full",        "create_child", "delete_child",   "list",   "self",         "read_prop",  "write_prop",
    "delete_tree", "list_object",  "control_access", "delete", "read_control", "write_dacl", "write_owner"};

// Values of the wrong length for their kind fall back to lower-case hex instead of failing: a
// four-byte SID, a SID with one byte after it, a 15-byte GUID. A GUID's first three groups are
// stored low byte first, so 00 11 22 33 prints as 33221100, while the last two groups keep their
// order.
TEST(RenderLDAPValueTest, ValueKinds) {
  std::string guid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  // The text has 1,026 bytes. The first é ends exactly at byte 1,024 and stays, the second is
  // dropped, and the ellipsis is added on top of the limit. At exactly 1,024 bytes nothing is cut
  // or added.
  std::string longText = std::string(1022, 'a') + "\xc3\xa9\xc3\xa9";  // é é: the second cut at 1,024
  struct tc {
    const char* name;
    std::string attr, value, want;
  };
  const tc cases[] = {
      {"a SID", "objectsid", sidBytes("S-1-5-21-1-2-3-500"), "S-1-5-21-1-2-3-500"},
      {"a four-byte SID", "objectsid", std::string("\x01\x05\x00\x00", 4), "01050000"},
      {"a SID with bytes after it", "sidhistory", sidBytes("S-1-5-32-544") + "x",
       base::hexLower(sidBytes("S-1-5-32-544") + "x")},
      {"a GUID", "objectguid", guid, "33221100-5544-7766-8899-aabbccddeeff"},
      {"a short GUID", "objectguid", guid.substr(0, 15), base::hexLower(guid.substr(0, 15))},
      {"a text", "cn", "Admin", "Admin"},
      {"a long text cut at a character", "description", longText, std::string(1022, 'a') + "\xc3\xa9…"},
      {"exactly 1,024 bytes", "description", std::string(1024, 'b'), std::string(1024, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(renderLDAPValue(c.attr, c.value), c.want) << c.name;
}

TEST(LdapRenderTest, ValuesAndRanges) {
  auto many = [](int n, int from = 0) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("v" + std::to_string(from + i));
    return v;
  };
  std::vector<std::pair<std::string, int64_t>> asked;
  ldapRender r;
  // Stands in for the server: the name picks a failure, an empty chunk or a further range. The two
  // names are tested before the offsets, so they answer the same way wherever they are continued.
  // "member" ends with a range closed by "*", while "wide" has no end and stops only through the
  // caller's own limit.
  r.fetch = [&](const std::string&, const std::string& name, int64_t first) -> base::Result<ldapChunk> {
    asked.emplace_back(name, first);
    if (name == "broken") return base::fail("ldap_search rc=0x34");
    if (name == "gone") return ldapChunk{};
    if (first == 2) return ldapChunk{name + ";range=2-3", {"c", "d"}};
    if (first == 4) return ldapChunk{name + ";range=4-*", {"e"}};
    return ldapChunk{name + ";range=" + std::to_string(first) + "-" + std::to_string(first + 99),
                     many(100, int(first))};
  };
  std::string sd = sdOf("O:BAD:(A;;GA;;;BA)");
  ldapEntry e = r.entry("CN=x", {{"member;range=0-1", {"a", "b"}},
                                 {"big", many(250)},
                                 {"wide;range=0-99", many(100)},
                                 {"broken;range=0-0", {"a"}},
                                 {"gone;range=0-0", {"a"}},
                                 {"kyvNote", {"\xff\xfe", "plain"}},
                                 {"thumbnailPhoto", {"ok utf-8"}},
                                 {"nTSecurityDescriptor", {sd}}});
  EXPECT_EQ(std::get<std::vector<std::string>>(e.Attrs.at("member")),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // All 250 values arrived at once, so they are cut to 200 without any fetch; "big" is missing
  // from the calls recorded below.
  EXPECT_EQ(std::get<std::vector<std::string>>(e.Attrs.at("big")).size(), 200u);
  // Continued while at most 200 values are held: 100, 200, 300, then cut to 200.
  EXPECT_EQ(std::get<std::vector<std::string>>(e.Attrs.at("wide")).size(), 200u);
  EXPECT_EQ(std::get<std::vector<std::string>>(e.Attrs.at("broken")), std::vector<std::string>{"a"});
  EXPECT_EQ(std::get<std::vector<std::string>>(e.Attrs.at("gone")), std::vector<std::string>{"a"});
  // A failed fetch keeps the values already held and marks the attribute as truncated. An empty
  // chunk, as for "gone", ends the attribute without marking it. The names stand in the order in
  // which the attributes were passed.
  EXPECT_EQ(e.TruncatedAttrs, (std::vector<std::string>{"big", "wide", "broken"}));
  // One value that is not UTF-8 turns the whole attribute into digests, so "plain" becomes a blob
  // too. The variant holds a single kind for all values of an attribute.
  auto blobs = std::get<std::vector<ldapBlob>>(e.Attrs.at("kyvNote"));
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].Bytes, 2);
  EXPECT_EQ(blobs[1].Digest.substr(0, 7), "sha256:");
  // 7 characters of prefix and 64 hexadecimal digits.
  EXPECT_EQ(blobs[1].Digest.size(), 71u);
  // Here the name decides: the value is valid text, yet it is reported as a digest with its length
  // of 8 bytes.
  EXPECT_EQ(std::get<std::vector<ldapBlob>>(e.Attrs.at("thumbnailPhoto")).front().Bytes, 8);
  // Without decoding a descriptor is a digest.
  EXPECT_EQ(std::get<std::vector<ldapBlob>>(e.Attrs.at("nTSecurityDescriptor")).front().Bytes, int64_t(sd.size()));
  EXPECT_TRUE(e.SD.empty());
  // Each call starts one past the end of the range just received: 0-1 leads to 2, 2-3 leads to 4,
  // and "*" stops. "wide" is asked again at 200 because holding exactly 200 values does not yet
  // show whether more follow.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{
                       {"member", 2}, {"member", 4}, {"wide", 100}, {"wide", 200}, {"broken", 1}, {"gone", 1}}));

  // With decoding on, a descriptor moves out of Attrs into SD and SDDL under the same attribute
  // name.
  r.decodeSD = true;
  r.decode = decodeSecurityDescriptor;
  r.fetch = nullptr;
  ldapEntry d = r.entry("CN=x", {{"nTSecurityDescriptor", {sd}}, {"member;range=0-1", {"a", "b"}}});
  EXPECT_FALSE(d.Attrs.contains("nTSecurityDescriptor"));
  ASSERT_EQ(d.SD.at("nTSecurityDescriptor").size(), 1u);
  // The expected text goes through the same parser and writer, so the test does not depend on how
  // the library spells the descriptor.
  EXPECT_EQ(d.SDDL.at("nTSecurityDescriptor"), pf::toSDDL(*pf::parseSDDL("O:BAD:(A;;GA;;;BA)")));
  EXPECT_EQ(d.TruncatedAttrs, std::vector<std::string>{"member"});  // no fetcher
  bj::value j = entryJSON(d);
  EXPECT_TRUE(j.as_object().contains("sd"));
  EXPECT_TRUE(j.as_object().contains("sddl"));
}

TEST(DecodeSecurityDescriptorTest, Rows) {
  auto rows = [](std::string_view sd) { return decodeSecurityDescriptor(sd).first; };
  // A null DACL: the present bit without a list.
  std::string nullDacl(20, '\0');
  // Only the header is filled in; the list offset at bytes 16 to 19 stays zero, which together
  // with the present bit means a null DACL.
  nullDacl[0] = 1;
  nullDacl[2] = char(pf::kSeDaclPresent);
  nullDacl[3] = char(0x80);
  auto n = rows(nullDacl);
  // A null DACL grants access to everyone, unlike an empty one, which grants nothing. The decoder
  // shows this as one made-up allow row for S-1-1-0, so a reader of the rows does not mistake it
  // for no access.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Type, "allow");
  EXPECT_EQ(n[0].Trustee, "S-1-1-0");
  EXPECT_EQ(n[0].Mask, "0x10000000");
  EXPECT_EQ(n[0].Rights, kFullNames);
  EXPECT_TRUE(rows("short").empty());
  EXPECT_EQ(decodeSecurityDescriptor("short").second, "");

  // The mask text is padded to eight lower-case digits. ID and IO in the second entry set
  // Inherited and InheritOnly separately.
  auto full = rows(sdOf("O:BAD:(A;OICI;0x000F01FF;;;BA)(D;IOID;RP;;;WD)"));
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].Rights, kFullNames);
  EXPECT_EQ(full[0].Mask, "0x000f01ff");
  EXPECT_EQ(full[0].Trustee, "S-1-5-32-544");
  EXPECT_EQ(full[1].Type, "deny");
  EXPECT_EQ(full[1].Rights, std::vector<std::string>{"read_prop"});
  EXPECT_TRUE(full[1].Inherited);
  EXPECT_TRUE(full[1].InheritOnly);
  // A generic right other than full is reported under its own name and not expanded into specific
  // rights.
  EXPECT_EQ(rows(sdOf("O:BAD:(A;;GR;;;AU)"))[0].Rights, std::vector<std::string>{"generic_read"});
}

// A descriptor of a DACL holding the given entry bytes, its size fields as written.
std::string withDacl(const std::string& entries, uint16_t count, uint16_t aclSize) {
  // The list header takes 8 bytes, and aclSize includes them. Sizes are written low byte first;
  // the high byte of the count is fixed at zero, so count must stay below 256. The explicit
  // lengths keep the zero bytes, which a plain literal would end at.
  std::string acl = std::string("\x02\x00", 2) + char(aclSize & 0xff) + char(aclSize >> 8) + char(count) + '\0' +
                    std::string(2, '\0') + entries;
  std::string head(20, '\0');
  head[0] = 1;
  head[2] = char(pf::kSeDaclPresent);
  head[3] = char(0x80);
  // The offset of the list, which begins right after the 20-byte head.
  head[16] = 20;
  return head + acl;
}

// Builds one access entry: type, flags, size, mask, then the body. The size always matches the
// body, so a test that wants a wrong one must change the bytes afterwards. Size and mask are
// written low byte first.
std::string aceBytes(uint8_t type, uint8_t flags, uint32_t mask, const std::string& body) {
  size_t size = 8 + body.size();
  std::string out{char(type), char(flags), char(size & 0xff), char(size >> 8)};
  for (int i = 0; i < 4; ++i) out += char((mask >> (8 * i)) & 0xff);
  return out + body;
}

TEST(DecodeSecurityDescriptorTest, EntriesReadWithinTheirOwnSize) {
  std::string guid("\x10\x2a\x3c\x6f\x2c\x1b\x5e\x4d\x8f\x90\x00\x00\x00\x00\x00\x01", 16);
  std::string admins = sidBytes("S-1-5-32-544");
  // Object entries carry a flags field before the SID that says which GUIDs follow: 1 for the
  // object type alone, 3 for both GUIDs. The SID therefore starts at a different place in each of
  // these two entries.
  std::string object = aceBytes(5, 0, 0x100, std::string("\x01\x00\x00\x00", 4) + guid + admins);
  std::string both = aceBytes(6, 0, 0x10, std::string("\x03\x00\x00\x00", 4) + guid + guid + admins);
  // The entry says 12 bytes: its SID would lie past its end.
  std::string cut = aceBytes(0, 0, 0x20, admins).substr(0, 12);
  // The whole entry had 24 bytes, 8 of header and 16 of SID. The size field has to shrink with the
  // data, or the entry would claim bytes it does not have.
  cut[2] = 12;
  // A valid SID follows, but the decoder does not interpret this type, so it reports the number
  // and leaves the trustee empty.
  std::string other = aceBytes(9, 0, 0x1, admins);
  std::string entries = object + both + other + cut;
  struct tc {
    const char* name;
    uint16_t count, aclSize;
    size_t want;
  };
  // Neither the size nor the count in the list header is believed beyond the data: 0xffff and 70
  // both still give the four real entries. A smaller size does bind: 8 + 44 bytes hold only the
  // first entry, although the count says four.
  for (const tc& c :
       {tc{"as written", 4, uint16_t(8 + entries.size()), 4}, tc{"a size field past the data", 4, 0xffff, 4},
        tc{"a count past the entries", 70, uint16_t(8 + entries.size()), 4},
        tc{"a list cut short", 4, uint16_t(8 + object.size()), 1}}) {
    auto r = decodeSecurityDescriptor(withDacl(entries, c.count, c.aclSize)).first;
    ASSERT_EQ(r.size(), c.want) << c.name;
    EXPECT_EQ(r[0].Type, "allow_object") << c.name;
    EXPECT_EQ(r[0].ObjectType, guidString(guid)) << c.name;
    EXPECT_EQ(r[0].Trustee, "S-1-5-32-544") << c.name;
    EXPECT_EQ(r[0].Rights, std::vector<std::string>{"control_access"}) << c.name;
    if (c.want < 4) continue;
    EXPECT_EQ(r[1].Type, "deny_object");
    EXPECT_EQ(r[1].Trustee, "S-1-5-32-544");
    EXPECT_EQ(r[2].Type, "other:9");
    EXPECT_EQ(r[2].Trustee, "");
    EXPECT_EQ(r[3].Type, "allow");
    EXPECT_EQ(r[3].Trustee, "");  // the SID past the entry's end is not read
  }
}

TEST(LdapSecretsTest, NamesAndMasking) {
  const auto& engine = processDefaultEngine();
  mask::Obs o = engine->Begin({});
  struct tc {
    const char* name;
    bool secret;
  };
  // An option such as ";binary" does not hide a secret name. Names that merely concern a password,
  // such as its last change or its expiry time, are not secret and must stay readable.
  for (const tc& c :
       {tc{"unicodePwd;binary", true}, tc{"userPassword", true}, tc{"pwdLastSet", false}, tc{"msDS-SecretAttr", true},
        tc{"tokenGroups", false}, tc{"cn", false}, tc{"ms-Mcs-AdmPwd", true},
        tc{"msLAPS-PasswordExpirationTime", false}, tc{"someCredentialBlob", true}, tc{"description", false}})
    EXPECT_EQ(ldapSecretAttr(o, c.name), c.secret) << c.name;

  std::vector<ldapEntry> rows(1);
  rows[0].DN = "CN=Admin";
  rows[0].Attrs["userPassword"] = std::vector<std::string>{"Fresh-Val-9a8b7c", "  "};
  rows[0].Attrs["unicodePwd"] = std::vector<ldapBlob>{{"sha256:" + std::string(64, 'a'), 40}};
  rows[0].Attrs["cn"] = std::vector<std::string>{"Admin"};
  // Masking replaces the values in place. A secret blob changes from a digest to a placeholder
  // string, so the variant switches to its text alternative; a blank value stays as it was, since
  // it has nothing to hide.
  maskLDAPSecrets(o, rows);
  auto pw = std::get<std::vector<std::string>>(rows[0].Attrs.at("userPassword"));
  EXPECT_EQ(pw[0].find("Fresh-Val"), std::string::npos);
  EXPECT_NE(pw[0].find("***KYV:"), std::string::npos);
  EXPECT_EQ(pw[1], "  ");
  auto blob = std::get<std::vector<std::string>>(rows[0].Attrs.at("unicodePwd"));
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_NE(blob[0].find("***KYV:"), std::string::npos);
  EXPECT_EQ(std::get<std::vector<std::string>>(rows[0].Attrs.at("cn")), std::vector<std::string>{"Admin"});
  // One for the password and one for the blob; the blank value and "cn" add none.
  EXPECT_EQ(o.Summaries().size(), 2u);
}

// A key that is not in the map keeps its braces. The runs in the Failures test rely on this: a
// brace left over is how an unresolved base shows.
TEST(ResolveLDAPBaseTest, Placeholders) {
  std::map<std::string, std::string> dse{
      {"defaultNC", "DC=corp,DC=example"}, {"configNC", "CN=Configuration,DC=corp"}, {"dc", ""}};
  EXPECT_EQ(resolveLDAPBase("{defaultNC}", dse), "DC=corp,DC=example");
  EXPECT_EQ(resolveLDAPBase("CN=Sites,{configNC}", dse), "CN=Sites,CN=Configuration,DC=corp");
  EXPECT_EQ(resolveLDAPBase("x{dc}y", dse), "xy");
  EXPECT_EQ(resolveLDAPBase("{unknown}", dse), "{unknown}");
}

// Runs whole items against one directory that is started once for the suite and shared by its
// tests, so a test must not change its entries. The host is new for each test, but observations
// pile up in it across the runs within a test.
class LdapItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<testutil::slapdDirectory>(1200); }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { dir_->use(); }

  planItem item(std::string base, std::string filter = "", std::string scope = "", int64_t max = 0, bool sd = false,
                std::vector<std::string> attrs = {}) {
    planItem it;
    it.id = "ldap-1";
    it.publisher = "kyv";
    it.kind = "ldap";
    it.source = planSource{};
    it.source->kind = "ldap";
    it.source->ldap = planLDAP{std::move(base), std::move(scope), std::move(filter), std::move(attrs), max, sd};
    return it;
  }
  // Compares the count before and after, so several runs in one test can each be checked for
  // emitting exactly one observation.
  observationV2 run(const planItem& it) {
    size_t before = host_.emittedNow().size();
    runLDAP(host_, base::context::background(), it);
    auto all = host_.emittedNow();
    EXPECT_EQ(all.size(), before + 1);
    return all.back();
  }
  // Returns a reference into the observation, which must therefore outlive it and must carry an
  // object as data.
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }

  testutil::fakeEventHost host_;
  static std::unique_ptr<testutil::slapdDirectory> dir_;
};
std::unique_ptr<testutil::slapdDirectory> LdapItemTest::dir_;

TEST_F(LdapItemTest, RowsWithDescriptorsDecodedOrNot) {
  for (bool decode : {true, false}) {
    auto o = run(item("CN=Admin,OU=Users,{defaultNC}", "", "base", 0, decode));
    ASSERT_EQ(o.status, "ok") << decode;
    const bj::object& d = data(o);
    EXPECT_EQ(d.at("base"), "CN=Admin,OU=Users,DC=corp,DC=example");
    EXPECT_EQ(d.at("count"), 1);
    EXPECT_EQ(d.at("truncated"), false);
    EXPECT_EQ(d.at("naming_contexts").at("dc"), "dc01.corp.example");
    const bj::object& row = d.at("rows").at(0).as_object();
    const bj::object& attrs = row.at("attrs").as_object();
    EXPECT_EQ(attrs.at("objectSid").at(0), "S-1-5-21-1004336348-1177238915-682003330-500");
    EXPECT_EQ(attrs.at("objectGUID").at(0).as_string().size(), 36u);
    EXPECT_EQ(attrs.at("description").as_array().size(), 200u);
    EXPECT_EQ(row.at("truncated_attrs"), bj::array{"description"});
    EXPECT_EQ(attrs.at("pwdLastSet").at(0), "133500000000000000");
    EXPECT_EQ(attrs.at("kyvNote").at(0).as_object().at("bytes"), 12);
    // Secrets as placeholders, the blank value kept.
    std::string text = bj::serialize(*o.data);
    // The whole serialised data is searched, not just the secret attributes, so a secret that
    // leaked into another field would be found as well.
    EXPECT_EQ(text.find("Adm1n-Kyv-Passw0rd"), std::string::npos);
    EXPECT_EQ(text.find("Kyv-S3cret-Value"), std::string::npos);
    EXPECT_NE(attrs.at("userPassword").at(0).as_string().find("***KYV:"), std::string::npos);
    EXPECT_EQ(attrs.at("msDS-SecretAttr").as_array().size(), 2u);
    EXPECT_TRUE(attrs.at("unicodePwd").at(0).is_string());
    EXPECT_GE(o.masked.size(), 3u);
    if (decode) {
      EXPECT_FALSE(attrs.contains("nTSecurityDescriptor"));
      const bj::array& sd = row.at("sd").at("nTSecurityDescriptor").as_array();
      ASSERT_EQ(sd.size(), 2u);
      EXPECT_EQ(sd[0].at("trustee_sid"), "S-1-5-32-544");
      EXPECT_EQ(sd[0].at("rights").at(0), "full");
      // "S:" opens the SACL part of SDDL, so the text carries more than the rows, which list only
      // the DACL.
      EXPECT_NE(row.at("sddl").at("nTSecurityDescriptor").as_string().find("S:"), std::string::npos);
    } else {
      EXPECT_FALSE(row.contains("sd"));
      EXPECT_TRUE(attrs.at("nTSecurityDescriptor").at(0).as_object().contains("digest"));
    }
  }
}

TEST_F(LdapItemTest, MaximumEntries) {
  struct tc {
    int64_t max;
    int64_t count;
    const char* status;
  };
  // The filter matches 1,201 entries. A maximum of 0 means the default of 500, and 9000 lies above
  // kLdapEntriesMost, but either bound leaves room for all. A run is partial only when entries
  // remain beyond the maximum: 1201 is ok, 1200 is not.
  for (const tc& c : {tc{0, 500, "partial"}, tc{9000, 1201, "ok"}, tc{1201, 1201, "ok"}, tc{1200, 1200, "partial"}}) {
    auto o = run(item("OU=Users,{defaultNC}", "(objectClass=inetOrgPerson)", "one", c.max, false, {"cn"}));
    EXPECT_EQ(o.status, c.status) << c.max;
    EXPECT_EQ(data(o).at("count"), c.count) << c.max;
    EXPECT_EQ(data(o).at("scope"), "one");
    EXPECT_EQ(o.reasonCode, std::string(c.status) == "partial" ? "quota_exceeded" : "") << c.max;
  }
}

TEST_F(LdapItemTest, Failures) {
  struct tc {
    const char* name;
    std::string base;
    const char* status;
    const char* reason;
    const char* error;
    bj::object data;
  };
  // Any brace left after resolving stops the run as unsupported, even one that belongs to the DN
  // itself. The third base resolves, so its data shows the resolved text and the error comes from
  // the search, where 0x20 is LDAP's "no such object".
  const tc cases[] = {
      {"an unknown placeholder",
       "{unknown}",
       "unsupported",
       "not_found",
       "unresolved placeholder in base",
       {{"base", "{unknown}"}}},
      {"a brace in a DN",
       "CN=a{b,{defaultNC}",
       "unsupported",
       "not_found",
       "unresolved placeholder in base",
       {{"base", "CN=a{b,{defaultNC}"}}},
      {"a base that does not exist",
       "OU=Gone,{defaultNC}",
       "error",
       "source_unreadable",
       "ldap_get_next_page rc=0x20",
       {{"base", "OU=Gone,DC=corp,DC=example"}}},
  };
  for (const auto& c : cases) {
    auto o = run(item(c.base, "", "base"));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.reasonCode, c.reason) << c.name;
    EXPECT_EQ(o.errors, std::vector<std::string>{c.error}) << c.name;
    // Compares the whole data, so a failed run must report the base and nothing else, neither rows
    // nor a count.
    EXPECT_EQ(o.data, bj::value(c.data)) << c.name;
    EXPECT_FALSE(o.subject) << c.name;
  }
}

TEST(LdapItemHostTest, WorkgroupAndUnreachable) {
  testutil::fakeEventHost host;
  planItem it;
  it.id = "ldap-2";
  it.kind = "ldap";
  it.source = planSource{};
  it.source->ldap = planLDAP{"{defaultNC}"};
  (void)pf::setDirectoryAddress("ldapi://%2Fnonexistent%2Fkyv-ldapi");
  host.domain = "";
  // This run sees a host outside a domain and must end before any connection. The next one gets
  // past that check and fails at the bind, with 0x51 for a server that cannot be reached.
  runLDAP(host, base::context::background(), it);
  host.domain = "corp.example";
  runLDAP(host, base::context::background(), it);
  auto all = host.emittedNow();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, "unsupported");
  EXPECT_EQ(all[0].reasonCode, "not_applicable");
  EXPECT_EQ(all[0].errors, std::vector<std::string>{"host is not domain-joined"});
  EXPECT_EQ(all[1].status, "error");
  EXPECT_EQ(all[1].reasonCode, "ldap_unreachable");
  EXPECT_EQ(all[1].errors, std::vector<std::string>{"ldap_bind (Negotiate, machine account) rc=0x51"});
  EXPECT_EQ(all[1].data, bj::value(bj::object{{"server", ""}}));
  // The workgroup run tried no connection: only the second logged one.
  EXPECT_EQ(host.sink->grep("ldap_bind").size(), 1u);
}

}  // namespace
}  // namespace halvarine::agent
