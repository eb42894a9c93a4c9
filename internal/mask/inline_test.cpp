#include "internal/mask/inline.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mask/obs.h"
#include "internal/mask/spans_testutil.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

std::string found(std::string_view text, std::vector<span> spans) { return foundSpans(text, std::move(spans), true); }

std::string structures(std::string_view text, bool logMode) {
  std::vector<span> out;
  structureSpans(text, logMode, out);
  return found(text, out);
}

TEST(StructureSpans, Cases) {
  struct tc {
    std::string text;
    bool log;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"proxy_pass http://svc:Pr0xy@backend:8080/;", false, "url password=Pr0xy@svc"},
      {"url=https://bob:@host/x", false, "url password=@bob"},
      {"see https://host/path?a=1", false, ""},
      {"GET /x?PASSWORD=p1&user=u&sig=abc HTTP/1.1", true, "PASSWORD=p1 sig=abc"},
      {"GET /x?token=&a=b", true, "token="},
      {"Authorization: Bearer eyAbc.def-ghi rest of line", true, "authorization=eyAbc.def-ghi"},
      {"Authorization: Digest username=\"u\", response=\"r\"", true, "authorization=username="},
      {"proxy-authorization = NTLM TlRMTVNTUAAB", true, "authorization=TlRMTVNTUAAB"},
      {"Authorization:   \r\nnext", true, ""},
      {"Set-Cookie: sid=abc123; Path=/; HttpOnly\nnext", true, "cookie=sid=abc123; Path=/; HttpOnly"},
      // The query finder reads ";Password=" too and finds an empty value before the quote.
      {"Server=db;User ID=app;Password='p;w';", false, "Password= Password=p;w@app"},
      {"Password=s3cret, uid=app", false, "Password=s3cret@app"},
      {"Password=two words, uid=app", false, "Password=two words, uid=app@app"},
      {"Server=db;Password=s3cret more&x=1", true, "Password=s3cret"},
      {"Driver=x;Pwd=C:\\keys\\pw.txt;Uid=a", false, ""},
      {"AccountName=a;AccountKey=k3y==;EndpointSuffix=x", false, "AccountKey=k3y=="},
      {"Data Source=x;Password=;", false, "Password="},
  };
  for (const auto& c : cases) EXPECT_EQ(structures(c.text, c.log), c.want) << c.text;
}

// Forms of real host text: headers written by structured loggers, tokens and passwords that
// hold the bytes the expressions used to stop at, and names the judgement reads.
TEST(StructureSpans, HostTextForms) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string text;
    bool log;
    std::string want;
  };
  const std::vector<tc> cases = {
      {R"({"Authorization": "Bearer tOk3nA1b2", "Host": "x"})", true, "authorization=tOk3nA1b2"},
      {R"({'Authorization': 'Bearer tOk3nA1b2', 'Accept': 'a/b'})", true, "authorization=tOk3nA1b2"},
      {R"({"Cookie": "session=abc123; theme=dark", "Host": "x"})", true, "cookie=session=abc123; theme=dark"},
      {"Authorization: Bearer ab12$cd34 next", true, "authorization=ab12$cd34"},
      {R"(Authorization: Digest username="ops", realm="lab", response="0123456789abcdef0123456789abcdef")", true,
       "authorization=username= authorization=0123456789abcdef0123456789abcdef"},
      // The Kelvin sign folds to "k" for the expression; the pre-check must let it through.
      {"SET-COO\xE2\x84\xAAIE: session=abc123", true, "cookie=session=abc123"},
      {"mongodb://admin:p@ss@word1@db01/app", true, "url password=p@ss@word1@admin"},
      {"https://u:pw@host/x?next=a@b", true, "url password=pw@u"},
      {"https://u:pw@host?x=a@b c", true, "url password=pw@u"},
      {"GET /cb?client_secret=Cs3cr3tV4l&page_size=50 HTTP/1.1", true, "client_secret=Cs3cr3tV4l"},
      {"tcp://127.0.0.1:6379?auth=R3disPw9&timeout=2.5", true, "auth=R3disPw9"},
      {"tcp://127.0.0.1:6379?auth=true&timeout=2.5", true, ""},
      {"Server=db;Database=app;Auth Token=T0k3n v4l;Timeout=30", false, "Auth Token=T0k3n v4l"},
      {"Server=db;Database=app;Auth Token=T0k3n v4l;Timeout=30", true, "Auth Token=T0k3n"},
      {"Server=db;Password Hash Algorithm=sha256;Encrypt=True", false, ""},
      // A quote that does not close takes the value to the end of the line.
      {"login password=\"hunter22 x\nnext", true, "password=hunter22 x"},
      {"Password='abc;def", false, "Password=abc;def"},
      // Members that blanks part (libpq): a one-word value ends before the next member.
      {"primary_conninfo = 'host=pg01 user=r password=Pc1x sslmode=require'", false, "password=Pc1x@r"},
      {"Password=two words;Timeout=3", false, "Password=two words"},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    structureSpans(c.text, c.log, out, e.get());
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
  }
}

TEST(StructureSpans, ConnectionUserFromTheLineBefore) {
  // The match's first byte is the line feed before the name, so the user is searched on the
  // line before it.
  const std::string text = "User ID=first\nPassword=pw1;User ID=second";
  std::vector<span> out;
  structureSpans(text, false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].user, "first");
}

TEST(InlineSpans, Cases) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string text;
    bool directives;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"db_password = \"hunter 2\" ;\n", false, "db_password=hunter 2"},
      {"export API_TOKEN=abc123,", false, "API_TOKEN=abc123"},
      {"password: s3cret, mode=strict", false, "password=s3cret"},
      {"password_file=/etc/pw", false, ""},
      {"host=db port=5432", false, ""},
      {"msg user=bob password=pw1 ok", false, "password=pw1"},
      {"opts=\"token=inner1\"", false, "token=inner1"},
      {"a=b=c=secret=deep", false, ""},
      {"a=b=password=pw", false, ""},
      {"path /a/b: password", false, ""},
      {"pam_unix(sshd:session): password checked", false, ""},
      {"Client Secret = abc-123-xyz", false, "Secret=abc-123-xyz"},
      {"The Quick Brown Fox = 1", false, ""},
      {"db_password Sup3rS3cret", true, "db_password=Sup3rS3cret"},
      {"db_password Sup3rS3cret", false, ""},
      {"note password=== end", false, ""},
      {"url: //host/x", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    e->inlineSpans(c.text, c.directives, "low", out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
    for (const auto& sp : out) EXPECT_EQ(sp.conf, "low");
  }
}

// Values that run past a blank where the syntax says so, calls that name a secret, values on
// the line below their key, and names the judgement reads by convention; near misses beside.
TEST(InlineSpans, HostTextForms) {
  auto e = New(nullptr, nullptr);
  const std::string longName = "ORG_PLATFORM_TEAM_REGION_EU_WEST_REGION_EU_WEST_SERVICE_BILLING_CLIENT_SECRET";
  struct tc {
    std::string text;
    bool directives;
    std::string want;
  };
  const std::vector<tc> cases = {
      {std::string("PATH=/bin\0DB_PASSWORD=my secret words\0DB_PASSWORD_FILE=/run/secrets/db\0PageSize=50\0", 70), true,
       "DB_PASSWORD=my secret words"},
      {std::string("DB_PASSWORD=first entry\0HOME=/root\0", 35), false, "DB_PASSWORD=first entry"},
      {"set DB_PASSWORD=two words here\r\nset PageSize=50", true, "DB_PASSWORD=two words here"},
      {"SET API_TOKEN=a b c", false, "API_TOKEN=a b c"},
      {"define( 'DB_PASSWORD', 'pw in call' );\ndefine( 'DB_HOST', 'localhost' );", true, "DB_PASSWORD=pw in call"},
      {"cfg.set(\"api_key\", \"K3y\\\"x\")", false, "api_key=K3y\\\"x"},
      {"db:\n  password:\n    Nxt1ine9\n  pool: 20", true, "password=Nxt1ine9"},
      {"password:\n  - item\n", true, "password="},
      {"password:\nnot: deeper\n", true, "password="},
      {"DB_PASS=Pa55w0rd SMTP_PASS=Sm7p REDISPASS=Rd1s", false, "DB_PASS=Pa55w0rd SMTP_PASS=Sm7p REDISPASS=Rd1s"},
      {"proxy_pass http://backend:8080;\nbypass=yes\ncompass=north", true, ""},
      {"requirepass R3qu1re\nmasterauth M4st3r", true, "requirepass=R3qu1re masterauth=M4st3r"},
      {"env: " + longName + "=L0ngV4lue x=1", false, longName + "=L0ngV4lue"},
      {"env: ORG_PLATFORM_TEAM_REGION_EU_WEST_REGION_EU_WEST_SERVICE_CLIENT_SECRET_HOLDER_ORG_NAME=billing", false, ""},
      {R"({"auths":{"r":{"auth":"ZGVwbG95OnB3MTIz"}},"auth":"true"})", false, "auth=ZGVwbG95OnB3MTIz"},
      {R"("auth": "bm9jb2xvbmhlcmU=")", false, ""},
      {"client-key-data: QUJDREVGR0hJSktMTU5PUFFSU1RVVldY\nclient-key-data: /etc/k.pem", false,
       "client-key-data=QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"},
      // PowerShell's environment drive: the variable is the name.
      {"$env:DB_PASSWORD = \"Ps1 w0rd\"", false, "DB_PASSWORD=Ps1 w0rd"},
      {"$env:GITHUB_TOKEN='Tk2x'; $env:LOG_LEVEL = \"debug\"", false, "GITHUB_TOKEN=Tk2x"},
      {"${env:API_KEY} = Ak3y9", false, "API_KEY=Ak3y9"},
      {"$env:Path += \";C:\\tools\"\nif ($env:DB_PASSWORD -eq $null) { exit }", false, ""},
      // A key or salt that no word names, by its value.
      {"define( 'NONCE_SALT', 'q7}Lx@2v#Nf9(Kd!s4Wm^Tz8+Pc&Hb1;Yr6<Jg3]Ua0~Qe5' );", false,
       "NONCE_SALT=q7}Lx@2v#Nf9(Kd!s4Wm^Tz8+Pc&Hb1;Yr6<Jg3]Ua0~Qe5"},
      {"define( 'WP_CACHE_KEY_SALT', 'shop.example.com:' );", false, ""},
      // The literal a name gives, not the expression around it; nothing where the value only
      // reads a secret kept elsewhere; no opening brace, no continuation backslash.
      {"  password: process.env.DB_PASSWORD || 'Fb1x',", false, "password=Fb1x"},
      {"  user: process.env.DB_USER || 'api',\n  secret: process.env.SESSION_SECRET,", false, ""},
      {"'PASSWORD': os.environ.get('DB_PASSWORD', 'Fb2x'),", false, "PASSWORD=Fb2x"},
      {"token = os.getenv(\"API_TOKEN\")\napi_key = settings['API_KEY']", false, ""},
      {"REDIS_PASSWORD=${REDIS_PASSWORD:-Fb3x}\nMYSQL_PASSWORD=${MYSQL_PASSWORD}", false, "REDIS_PASSWORD=Fb3x"},
      {"credentials: {\n  token: [", false, ""},
      {"export DB_PASSWORD=Ct4x \\\n  DB_HOST=db01", false, "DB_PASSWORD=Ct4x"},
      {"clone https://x-access-token:Tk5x@github.com/o/r.git", false, ""},
      {"password = \"\"\"Tq1#x\"y\"\"\"", false, "password=Tq1#x\"y"},
      {"MAIL_PASSWORD=null\nREDIS_PASSWORD=None", false, ""},
      {"DB_PASSWORD: ${{ secrets.DB_PASSWORD }}\nPW: {{ .Values.pw }}\nset P_PASSWORD=%DB_PW%", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    e->inlineSpans(c.text, c.directives, "low", out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
  }
}

TEST(PhraseSpans, PhraseWords) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"Client Secret = abc-123-xyz", "Client Secret=abc-123-xyz"},
      {"  api key: 'k-1'", "api key=k-1"},
      {"The Quick Brown Fox = 1", ""},
      {"Shared Secret = ;", ""},
      {"Access Key = tru3-K3y", "Access Key=tru3-K3y"},
      {"Access Key = true", ""},  // a boolean is a setting under any name
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    e->phraseSpans(c.text, "low", out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
  }
  EXPECT_TRUE(e->isPhraseWord("Connection String"));
  EXPECT_FALSE(e->isPhraseWord("connection strings list"));
}

TEST(InlineSpans, YamlBlockScalars) {
  auto e = New(nullptr, nullptr);
  const std::string text =
      "app:\n"
      "  private_key: |\n"
      "    line one\n"
      "\n"
      "    line two\r\n"
      "  name: x\n"
      "last_secret: >-";
  std::vector<span> out;
  e->inlineSpans(text, false, "low", out);
  std::string got = found(text, out);
  // The mid-line finder reads the indicator as the value of private_key as well.
  EXPECT_EQ(got, "private_key=| private_key=line one\n\n    line two");
  Obs o = e->Begin({});
  EXPECT_EQ(o.apply(text, out, std::nullopt, std::nullopt, {}, {}, false, {}),
            "app:\n  private_key: ***KYV:m1***\n    ***KYV:m2***\n\n\r\n  name: x\nlast_secret: >-");
}

TEST(Assignments, GroupsReadOffTheMatchEqualTheCaptureEngine) {
  const std::vector<std::string> pieces = {
      "a",
      "Zz",
      "9",
      "_",
      ".",
      "-",
      "=",
      ":",
      " ",
      "\t",
      "\"",
      "'",
      "\\",
      ",",
      ";",
      ")",
      "(",
      "/",
      "\xc3\xa9",
      "\xe2\x80\x94",
      "\xff",
      "\n",
      "pw",
      "\xc2\xb2",
      "<",
      "&",
      "export",
      "export ",
      "#",
      "[",
      "\r",
      std::string(30, 'n'),
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"};
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t n = next() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    for (int which = 0; which < 4; ++which) {
      std::vector<std::vector<groupSpan>> want;
      findAll(assignmentPattern(which), text, [&](const std::vector<groupSpan>& g) { want.push_back(g); });
      auto got = assignmentMatches(which, text);
      ASSERT_EQ(got.size(), want.size()) << which << ": " << text;
      for (size_t m = 0; m < got.size(); ++m)
        for (size_t k = 0; k < want[m].size(); ++k) {
          EXPECT_EQ(got[m][k].s, want[m][k].s) << which << ": " << text << " match " << m << " group " << k;
          EXPECT_EQ(got[m][k].e, want[m][k].e) << which << ": " << text << " match " << m << " group " << k;
        }
    }
  }
  // The name is bounded in characters, not bytes, and a name over the bound gives way to a
  // match inside its value.
  const std::string longName(65, 'n');
  EXPECT_TRUE(assignmentMatches(0, longName + "=v").empty());
  EXPECT_EQ(assignmentMatches(0, longName + "=a=b").size(), 1u);
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(assignmentMatches(0, accented + "=v").size(), 1u);
  EXPECT_TRUE(assignmentMatches(0, accented + "x=v").empty());
}

// The test that spares the search for connection-string members never answers false where the
// expression finds one: texts of the names' pieces, separators, case changes and the non-ASCII
// letters that case folding reads as ASCII ones (the Kelvin sign, the long s).
TEST(Structures, ConnectionMemberTestNeverMissesAMember) {
  const std::vector<std::string> pieces = {"password",
                                           "PassWord",
                                           "pwd",
                                           "accountkey",
                                           "SharedAccessKey",
                                           "sharedaccesssignature",
                                           "client",
                                           "Secret",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\f",
                                           ";",
                                           "\"",
                                           "'",
                                           "=",
                                           "x",
                                           "_",
                                           "db",
                                           "\xc3\xa9",
                                           "\xe2\x84\xaa",
                                           "\xc5\xbf",
                                           "pa",
                                           "ssword",
                                           ":"};
  uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  int spared = 0, found = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t n = next() % 10;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    bool any = false;
    findAll(connMemberPattern(), text, [&](const std::vector<groupSpan>&) { any = true; });
    if (any) {
      ++found;
      EXPECT_TRUE(mayHoldConnMember(text)) << text;
    }
    if (!mayHoldConnMember(text)) ++spared;
  }
  EXPECT_GT(found, 100);
  EXPECT_GT(spared, 1000);
  for (std::string_view t : {"db_password = x", "password_x=1", "clientsecret: y", "pwd", "x;pwd :=", "=x", " =",
                             "pwds=1", "passwords=1", "secrets =", "accountkeys=1"})
    EXPECT_FALSE(mayHoldConnMember(t)) << t;
  for (std::string_view t :
       {"password = x", "a;PWD=1", "'client \n secret ='", "x\tAccountKey \t=", "pa\xc5\xbfsword=1", "PASSWORD\t=1",
        "x=1;pwD=2", "\"ACCOUNTKEY=", "SharedAccessSignaturE =", "CLIENT SECRET="})
    EXPECT_TRUE(mayHoldConnMember(t)) << t;
}

// The one pass that tells a plain literal from what may be an expression answers as the
// searches for each sign: over values of the signs, their near misses and their letters in
// either case.
TEST(Helpers, ExpressionTestAsTheSearchesForEachSign) {
  const std::vector<std::string> pieces = {
      "|", "?", "(", "[", " or ", " or",  "or ", " OR ", "env",  "ENV", "eNv",  "en",   "nv", "e", "E",   "n",
      "v", " ", "o", "r", "Pw-1", "tok_", ")",   "]",    "\xc3", "\n",  "\x0e", "\x16", "N",  "V", "'x'", "$"};
  std::mt19937 rng(37);
  for (int round = 0; round < 20000; ++round) {
    std::string v;
    for (size_t n = rng() % 8, i = 0; i < n; ++i) v += pieces[rng() % pieces.size()];
    const bool searched = containsAny(v, "|?([") || v.find(" or ") != std::string::npos || containsFold(v, "env");
    EXPECT_EQ(mayBeExpression(v), searched) << testing::PrintToString(v);
  }
}

TEST(Helpers, TrimCutLineAndBlock) {
  auto trimmed = [](std::string_view t) {
    auto [s, e] = trimValue(t, 0, t.size());
    return std::string(t.substr(s, e - s));
  };
  EXPECT_EQ(trimmed("  abc ;, \t\r"), "abc");
  EXPECT_EQ(trimmed("\"a\\\"b\" rest"), "a\\\"b");
  EXPECT_EQ(trimmed("'open"), "open");
  EXPECT_EQ(trimmed("'a\\'b'"), "a\\");

  auto cut = [](std::string_view t) { return std::string(t.substr(0, cutNextAssignment(t, 0, t.size()))); };
  EXPECT_EQ(cut("tok , user=x"), "tok");
  EXPECT_EQ(cut("tok MORE WORDS, user=x"), "tok MORE WORDS");
  EXPECT_EQ(cut("two words, user=x"), "two words, user=x");
  EXPECT_EQ(cut(", user=x"), ", user=x");

  EXPECT_EQ(lineAround("a\nbc\nd", 3), "bc");
  EXPECT_EQ(lineAround("a\nbc\nd", 4), "bc") << "a line feed belongs to the line it ends";
  EXPECT_EQ(lineAround("abc", 3), "abc");

  const std::string y = "k: |\n  v\n";
  auto [bs, be] = yamlBlock(y, 0, 4);
  EXPECT_EQ(y.substr(bs, be - bs), "v");
  auto [ns, ne] = yamlBlock("k: |\nx: 1", 0, 4);
  EXPECT_EQ(ns, ne);
}

}  // namespace
}  // namespace halvarine::mask
