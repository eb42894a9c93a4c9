// Grants signed by the test centre (a Python program of testing/, so the native build only).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/enroll/centre_testutil.h"
#include "internal/grant/grant.h"

namespace halvarine::grant {
namespace {

namespace bj = boost::json;

// Grants signed by the test centre, held against the pack keys its collection profile names.
TEST(CentreGrants, VerifiedAgainstTheProfilesPackKeys) {
  testutil::testCentre centre;
  ASSERT_TRUE(centre.ok());
  // The cases below rely on the order of this list, taking both[0] as kyv's key and both[1] as
  // acme's.
  auto entries = [&](bj::array publishers) {
    std::vector<packKey> out;
    auto v = centre.ctl("pack_keys", {{"publishers", publishers}});
    for (const auto& e : v.as_array()) {
      const auto& o = e.as_object();
      out.push_back({std::string(o.at("key_id").as_string()), std::string(o.at("publisher").as_string()),
                     std::string(o.at("public_key").as_string())});
    }
    return out;
  };
  auto grantOf = [&](bj::object args) { return bj::serialize(centre.ctl("publisher_grant", args)); };
  std::vector<packKey> both = entries({"kyv", "acme"});
  ASSERT_EQ(both.size(), 2u);

  // Another centre (another tenant) signs with keys of its own.
  testutil::testCentre other;
  ASSERT_TRUE(other.ok());
  // This grant names the same publisher as a good one, so only the key it was signed with can get
  // it refused.
  std::string foreign = bj::serialize(other.ctl("publisher_grant", {{"publisher", "kyv"}}));

  // The third entry repeats kyv's key and key id under acme. keyChain lets the later entry win, so
  // a grant that kyv really signed is then refused as signed by acme's key.
  std::vector<packKey> listedTwice = {both[0], both[1], {both[0].key_id, "acme", both[0].public_key}};
  std::vector<packKey> kyvOnly = {both[0]};
  struct testCase {
    std::string name;
    std::vector<packKey> keys;
    // An empty err means the grant must verify. Otherwise err is only a part of the expected text,
    // because the full message for an untrusted key also holds a key id that differs from centre
    // to centre.
    std::string doc, err;
  };
  // In the signer case acme's grant carries kyv's signature. That key is in the profile, so the
  // refusal has to come from comparing the two publishers.
  std::vector<testCase> cases = {
      {"kyv", both, grantOf({{"publisher", "kyv"}, {"version", 2}}), ""},
      {"acme", both, grantOf({{"publisher", "acme"}}), ""},
      {"other tenant's centre", both, foreign, "not trusted by the profile"},
      {"key no longer in the profile", kyvOnly, grantOf({{"publisher", "acme"}}), "not trusted by the profile"},
      {"signed by another publisher's key", both, grantOf({{"publisher", "acme"}, {"signer", "kyv"}}),
       "grant: key publisher \"kyv\" does not match grant publisher \"acme\""},
      {"key listed twice, the later for acme", listedTwice, grantOf({{"publisher", "kyv"}}),
       "grant: key publisher \"acme\" does not match grant publisher \"kyv\""},
  };
  for (const auto& c : cases) {
    auto g = Verify(c.doc, keyChain(c.keys));
    if (c.err.empty()) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().text();
    } else {
      ASSERT_FALSE(g) << c.name;
      EXPECT_NE(g.error().text().find(c.err), std::string::npos) << c.name << ": " << g.error().text();
    }
  }
}

}  // namespace
}  // namespace halvarine::grant
