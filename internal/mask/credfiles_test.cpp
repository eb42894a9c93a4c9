#include "internal/mask/credfiles.h"

#include <gtest/gtest.h>

#include "internal/mask/spans_testutil.h"

namespace halvarine::mask {
namespace {

TEST(CredFiles, NamesAndDefaultFormats) {
  EXPECT_EQ(credFileOf("/home/u/.netrc"), credFile::netrc);
  EXPECT_EQ(credFileOf("C:\\Users\\u\\_NETRC"), credFile::netrc);
  EXPECT_EQ(credFileOf("/var/lib/pgsql/.pgpass"), credFile::pgpass);
  EXPECT_EQ(credFileOf("C:/Users/u/AppData/Roaming/postgresql/pgpass.conf"), credFile::pgpass);
  EXPECT_EQ(credFileOf("/root/.git-credentials"), credFile::gitCredentials);
  EXPECT_EQ(credFileOf("/root/.netrc.bak"), credFile::none);
  EXPECT_EQ(credFileOf("/home/ops/.vault-token"), credFile::vaultToken);
  EXPECT_EQ(builtinFormat("C:/inetpub/web.CONFIG")->parser, "xml");
  EXPECT_EQ(builtinFormat("/srv/a.json")->parser, "json");
  EXPECT_EQ(builtinFormat("/srv/a.yml")->params.comment, (std::vector<std::string>{"#"}));
  EXPECT_EQ(builtinFormat("/srv/a.conf"), nullptr);
  EXPECT_EQ(builtinFormat("/srv/json"), nullptr);
}

TEST(CredFiles, Spans) {
  struct tc {
    std::string text;
    credFile kind;
    std::string want;
  } cases[] = {
      {"machine a login bob password Pw1\nmachine b\n  login \"al ice\"\n  password \"two words\"\n", credFile::netrc,
       "password=Pw1@bob password=two words@al ice"},
      // A macro's lines are commands, not tokens, up to the empty line that ends it.
      {"macdef init\n password x\n\nmachine c password Pw3\n", credFile::netrc, "password=Pw3"},
      {"default login anonymous password guest@\n", credFile::netrc, "password=guest@@anonymous"},
      {"# h:p:d:u:pw\nh:5432:db:app:Pw\\:1\n*:*:*:a\\:b:x:y\nshort:1:2:3\n", credFile::pgpass,
       "password=Pw\\:1@app password=x:y@a:b"},
      {"https://ci:G1t@p@git.local/x\nhttps://tok@git.local\nftp://u:p@h\n", credFile::gitCredentials,
       "url password=G1t@p@ci url password=p@u"},
      // The token file of the Vault client, legacy tokens too.
      {"s.Kq9Xr2Vb7Lm4Np1Tz8Wc3Hd6\n", credFile::vaultToken, "vault token=s.Kq9Xr2Vb7Lm4Np1Tz8Wc3Hd6"},
      {" \n", credFile::vaultToken, ""},
  };
  for (const auto& c : cases) {
    std::vector<span> spans = credFileSpans(c.text, c.kind);
    EXPECT_EQ(foundSpans(c.text, spans), c.want) << c.text;
    for (const span& sp : spans) {
      EXPECT_EQ(sp.layer, layerSecretFile);
      EXPECT_EQ(sp.group, c.kind == credFile::vaultToken ? "token" : "password");
    }
  }
}

}  // namespace
}  // namespace halvarine::mask
