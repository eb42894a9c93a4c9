// The prefilter must not change what is found: every entry point over the leak corpora, the
// whole-file corpora and random host text (configuration, log and command-line fragments with
// planted secrets, invalid UTF-8 among them) gives byte for byte the masked text and the
// Summaries of the reference mode, in which every finder runs over every text.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/mask/cells.h"
#include "internal/mask/fileas.h"
#include "internal/mask/leak_testutil.h"
#include "internal/mask/obs.h"
#include "internal/mask/re.h"
#include "internal/mask/scan.h"

namespace halvarine::mask {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string unmarked(std::string_view raw) { return leaktest::unmark(raw, "SKC").text; }

// A catalog whose words, programs and value formats the prefilter must take in as well.
std::shared_ptr<Catalog> richCatalog() {
  auto cat = std::make_shared<Catalog>();
  cat->words = {"signing key", "validation key", "şifre", "pass", "auth"};
  cmdlineRule tool;
  tool.program = "vaultctl";
  tool.options = {"--unseal"};
  cat->cmdline.push_back(tool);
  cmdlineRule mysql;
  mysql.program = "mysql";
  mysql.options = {"--extra-secret"};
  cat->cmdline.push_back(mysql);
  valueFormat card;
  card.id = "card";
  card.re2 = {"\\b[0-9][0-9 -]{10,22}[0-9]\\b", std::make_shared<re2::RE2>("\\b[0-9][0-9 -]{10,22}[0-9]\\b")};
  card.kind = "token";
  card.validate = "luhn";
  cat->valueFormats.push_back(card);
  for (auto [parser, ext] :
       {std::pair<const char*, const char*>{"xml", "config"}, {"json", "json"}, {"yaml", "yaml"}}) {
    formatRule r;
    r.id = parser;
    r.parser = parser;
    r.detect.extensions = {ext};
    cat->formats.push_back(r);
  }
  return cat;
}

std::string summaries(const Obs& o) {
  std::string out;
  for (const Summary& s : o.Summaries()) out += boost::json::serialize(summaryJSON(s)) + "\n";
  for (const auto& w : o.Warnings()) out += "warning " + w + "\n";
  return out;
}

// Every entry point over one text, as the fast engine and the reference engine give it.
class pair {
 public:
  pair(std::shared_ptr<Catalog> cat) : fast_(New(cat, nullptr)), ref_(newReference(cat, nullptr)) {}

  void freeText(const std::string& text) {
    same("blob", text, [&](Obs& o) { return Blob(o, text); });
    same("logline", text, [&](Obs& o) { return LogLine(o, text); });
    same("cmdline", text, [&](Obs& o) { return CommandLine(o, text); });
    same("cell", text, [&](Obs& o) { return Cell(o, "message", text); });
  }

  void file(const std::string& path, const std::string& text) {
    same("fileas " + path, text, [&](Obs& o) {
      fileResult r = FileAs(o, 2, path, text, "", false);
      return r.text + "\n--" + r.coverage + " " + r.fileClass;
    });
  }

  size_t compared = 0;

 private:
  template <typename Fn>
  void same(const std::string& what, const std::string& text, Fn&& fn) {
    Obs a = fast_->Begin({});
    Obs b = ref_->Begin({});
    std::string fa = fn(a), fb = fn(b);
    ++compared;
    EXPECT_EQ(fa, fb) << what << " masked differently: " << testing::PrintToString(text);
    EXPECT_EQ(summaries(a), summaries(b)) << what << " described differently: " << testing::PrintToString(text);
  }

  std::shared_ptr<const Engine> fast_, ref_;
};

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "db_password = Zq8kLm2Px9",
      "DB_PASS=Pa55w0rd",
      "pass_word: Wq7Hn2",
      "P.A.S.S.W.O.R.D=x9y8z7",
      "Pass\xE2\x80\xA2word=bullet9",
      "paſſword=longS1",
      "api-\xE2\x84\xAA"
      "ey: kelvin42",
      "T\xC4\xB0KEN=dotted7",
      "şifre=gizli123",
      "signingKey: S1gn",
      "auth: ZGVwbG95OnB3MTIz",
      "\"auth\": \"true\"",
      "requirepass R3dis9",
      "client-key-data: QUJDREVGR0hJSktMTU5PUFFSU1RVVldY",
      "Authorization: Bearer ab$12cd",
      "{\"Authorization\": \"Bearer tok9\"}",
      "Cookie: sid=abc123",
      "SET-COO\xE2\x84\xAAIE: s=1",
      "Set-Cookie: \"q=1\"",
      "https://u:p@ss@host/x",
      "mongodb://a:b@c@d/e?authSource=x",
      "GET /x?token=abc&page=2",
      "?client_secret=Cs1&page_size=5",
      "?auth=R3d1s&x=1",
      "Server=db;User ID=sa;Password=Pw1;",
      "Server=x;Auth Token=T0k v4l;Timeout=3",
      "Pwd=C:\\keys\\pw.txt",
      "password=\"unclosed value",
      "Password='ab;cd",
      "mysql -u root -pS3cr3t db",
      "curl -uops:Pw9 https://h",
      "sqlcmd -S db -U sa -P Sq1",
      "docker login -p D0ck reg",
      "docker run -p 80:80 x",
      "schtasks /RP Sch3d",
      "bash -c \"sh -c \\\"mysql -pN3st\\\"\"",
      "ConvertTo-SecureString \"a b\" -AsPlainText",
      "vaultctl --unseal K3y",
      "net use Z: \\\\fs\\share Pw1 /persistent:no",
      "net user bob Pw2 /add",
      "psexec \\\\h -p Ps1 cmd",
      "define( 'DB_PASSWORD', 'pw in call' )",
      "set DB_PASSWORD=two words",
      "PATH=/bin",
      "-----BEGIN RSA PRIVATE KEY-----",
      "MIIEowIBAAKCAQEAq1w2e3r4t5y6",
      "-----END RSA PRIVATE KEY-----",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
      "AKIAZQ3PLX7RT5VNWB2D",
      "Ym8Kd2Pq9Rs4Tv6Wx1Yz3Ab5Cd7Ef9Gh0Ij2Kl4",
      "ghp_aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3",
      "Basic dXNlcjpwYXNzd29yZA==",
      "ENC(abcDEF123)",
      "$6$rounds=5000$salt$abcdefghijklmnopqrstuv",
      "$2y$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz012",
      "IDENTIFIED BY PASSWORD '*0123456789ABCDEF0123456789ABCDEF01234567'",
      "4111 1111 1111 1111",
      "password:",
      "    NextL1ne",
      "token: |",
      "  block line",
      "# password: Winter2024! (rotated)",
      "<add key=\"ApiKey\" value=\"K3y\" />",
      "<password>X9</password>",
      "- name: DB_PASSWORD",
      "  value: Y4ml",
      "2026-12-19T04:00:00Z INFO GET /api/items 200 3ms",
      "worker_processes auto;",
      "max_connections = 200",
      "level=info msg=\"request served\" status=200",
      "java -Xmx2g -jar app.jar",
      "timeout: 30s",
      "/usr/bin/MYSQL/// -pSl4sh",
      "cmd=mysql -pEq1",
      "ls;mysql -pSemi",
      "'mysql' -pQ1",
      "tool.mysql -pN0",
      "\"C:\\Tools\\PsExec.EXE\" -p Ps2",
      "svchost.exe -k netsvcs -p x",
      "x|net user a Pw3 /add",
      "\xFF\xFE broken",
      "\xC3 half",
      "caf\xC3\xA9=ok",
      "x=\xE2\x82",
      "",
      "user=bob",
      "pwd_last=3",
      "$env:DB_PASSWORD = \"Ps1 w0rd\"",
      "${env:API_KEY} = Ak3y9",
      "echo 'Pw1!x' | sudo -S ls",
      "printf 'Pw2\\n' | passwd --stdin u",
      "echo 'u:Pw4' | chpasswd",
      "openssl rsa -passin pass:Pw7 -in k",
      "openssl enc -k Pw8",
      "htpasswd -b f u Pw9",
      "az login -u u -p Pw11",
      "cmdkey /add:s /pass:Pw13",
      "schtasks /create /rp Pa_ss.w",
      "backup /etc/app/db_password bob Pw15",
      "-NewPassword (ConvertTo-SecureString -AsPlainText 'Pw 18' -Force)",
      "[\"--requirepass\", \"Pw19\"]",
      "define( 'NONCE_SALT', 'q7}Lx@2v#Nf9(Kd!s4Wm^Tz8+Pc&Hb1;Yr6<Jg3]Ua0~Qe5' );",
      "SIGNING_KEY=9c41e07ab35d2f86c0e194b7a83f5d2619e0c7b4a58d3f2e",
      "\"signing_key\": \"Xq2r9LvT0pWz7K-m4Bn8Yc1Hs5Jd3Fg6Ua_Ei0Ok2Rt\"",
      "PresharedKey = Xq2r9LvT0pWz7K+m4Bn8Yc1Hs5Jd3Fg6UaiEi0Ok2Rt=",
      "ldap_default_authtok = Yv1",
      "_auth=Y2k6UzNjcmV0IQ==",
      "token_type=Bearer",
      "SharedAccessKeyName=RootManageSharedAccessKey",
      "hvs.CAESIJ9xq7AbCdEfGhIjKlMnOp",
      "https://hooks.slack.com/services/T01/B02/abc123",
      "-----BEGIN OpenVPN Static key V1-----",
      "0f9e8d7c6b5a4f3e0f9e8d7c6b5a4f3e",
      "-----END OpenVPN Static key V1-----",
      "cache_credentials = true",
      "signing.keyId=24875D73",
      "  password: process.env.DB_PASSWORD || 'Fb1x',",
      "REDIS_PASSWORD=${REDIS_PASSWORD:-Fb3x}",
      "token = os.getenv(\"API_TOKEN\")",
      "credentials: {",
      "export DB_PASSWORD=Ct4x \\",
      "clone https://x-access-token:Tk5x@github.com/o/r.git",
      "<Password><Value>Pv1</Value></Password>",
      "<apikeys><add key=\"Maps\" value=\"Mk1\"/></apikeys>",
      "db_password: 712345",
      "token: ~",
      "password = \"\"\"Tq1#x\"\"\"",
      "primary_conninfo = 'host=pg user=r password=Pc1x sslmode=require'",
      "MAIL_PASSWORD=null",
      "user admin insecure-password Hp7Xq2 groups ops",
      "stats auth ops:Hp8Wz3",
      "pass = Rc1oneP4ss",
      "[Environment]::SetEnvironmentVariable(\"API_KEY\", \"Ak1\", \"Machine\")",
      "DB_PASSWORD: ${{ secrets.DB_PASSWORD }}",
      "db_password = Pw-0001-003-xQ9",
      "setting_0_1 = value-1-31",
      "api_token = tok-1f;mysql -pGl1",
      "secret=a&&net user u Pw5 /add",
      "password=(mysql -pPar3)",
      "token: x\tcmdkey /pass:Ck1",
      "api_token = tok_1f2e3d ",
      "secret_key=Sk1\\",
      "password = Pa||Pb",
      "token=Tk1,user=bob",
      "db_password = 'Pq1' # old",
      "pass: x: y=Np1",
      "  export SECRET_TOKEN=St1",
      "service_settings_for_the_primary_replica_of_the_reporting_database_password = Lp1",
      "password=Pw\\\\",
      "pwd = ~Tl1;",
      "db_password=Pc3;Pwd=Pc4",
      "x\fPassword =Pc5",
      "'AccountKey=Ak2'",
      "\tClient \t Secret = Cs1",
      "myclientsecret=Cs2",
      "set Password=Sp1",
      "  'api_key' = Ak9",
      "\"token\":Tk8",
      "exportTOKEN=Et1",
      "SETx_token: Sx1",
      "token = Tv1 secret=Tv2",
      "password = Pq2)",
  };
  return f;
}

std::string randomText(std::mt19937& rng) {
  static const std::vector<std::string> seps = {"\n", " ", std::string(1, '\0'), "\r\n", ";", "&", "\r", "\t", ", "};
  const auto& f = fragments();
  std::uniform_int_distribution<size_t> count(1, 8), pick(0, f.size() - 1), sep(0, seps.size() - 1);
  std::string out;
  for (size_t n = count(rng), i = 0; i < n; ++i) {
    if (i) out += seps[sep(rng)];
    out += f[pick(rng)];
  }
  return out;
}

TEST(Differential, FastPathEqualsReference) {
  const fs::path data = fs::path(HALVARINE_SOURCE_DIR) / "internal/mask/testdata";
  std::vector<std::string> freeTexts;
  for (const char* name : {"leak/blobs.txt", "leak/logs.txt", "leak/cmdlines.txt"}) {
    std::string text = unmarked(readFile(data / name));
    ASSERT_FALSE(text.empty()) << name;
    std::string_view sep = std::string_view(name) == "leak/blobs.txt" ? "\n====\n" : "\n";
    for (size_t at = 0; at < text.size();) {
      size_t next = text.find(sep, at);
      if (next == std::string::npos) next = text.size();
      freeTexts.push_back(text.substr(at, next - at));
      at = next + sep.size();
    }
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(data / "leakfiles")) {
    if (!entry.is_regular_file()) continue;
    std::string text = unmarked(readFile(entry.path()));
    std::string name = entry.path().filename().string();
    // Each file at its own name and as other kinds of file, so every reading meets it.
    for (const char* dir : {"/srv/app/", "C:/ProgramData/app/"}) files.emplace_back(dir + name, text);
    for (const char* other :
         {"/srv/x.json", "/srv/x.yaml", "/srv/x.config", "/srv/x.sh", "/srv/x.txt", "/home/u/.netrc", "/srv/.htpasswd",
          "/root/.git-credentials", "/var/lib/pg/.pgpass", "/etc/shadow"})
      files.emplace_back(other, text);
  }
  std::mt19937 rng(20);
  std::vector<std::string> randoms;
  for (int i = 0; i < 1500; ++i) randoms.push_back(randomText(rng));
  const char* randomPaths[] = {"/srv/r.json",    "/srv/r.yml",      "/srv/r.xml",
                               "/srv/r.conf",    "/srv/run.ps1",    "/home/u/.bash_history",
                               "/home/u/_netrc", "/srv/r.htpasswd", "/srv/notes.txt"};

  for (const auto& cat : {std::shared_ptr<Catalog>(), richCatalog()}) {
    SCOPED_TRACE(cat ? "catalog" : "no catalog");
    pair p(cat);
    for (const auto& t : freeTexts) p.freeText(t);
    for (const auto& [path, text] : files) p.file(path, text);
    for (size_t i = 0; i < randoms.size(); ++i) {
      p.freeText(randoms[i]);
      p.file(randomPaths[i % std::size(randomPaths)], randoms[i]);
    }
    // The comparisons must have been made, or the test proves nothing.
    EXPECT_GT(p.compared, 8000u);
  }
}

// Threads that share one engine, more of them than there are copies of the compiled expressions
// and all starting at once (so that copies are made by several threads together), mask every
// text as one thread alone does; with a catalog as built by hand and one read from its document,
// whose expressions have copies of their own.
TEST(Differential, ThreadsSharingAnEngineFindTheSame) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) texts.push_back(randomText(rng));
  auto parsed = ParseCatalog(
      R"j({"schema":"kyv.mask-rules.v1","version":3,"words":["signing key"],)j"
      R"j("value_formats":[{"id":"card","re2":"\\b[0-9][0-9 -]{10,22}[0-9]\\b","kind":"token","validate":"luhn"}]})j");
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_NE(parsed->valueFormats.at(0).re2.copies, nullptr);
  for (auto e : {New(richCatalog(), nullptr), New(std::make_shared<Catalog>(std::move(*parsed)), nullptr)}) {
    auto maskAll = [&] {
      std::string out;
      Obs o = e->Begin({});
      for (const auto& t : texts) {
        out += Blob(o, t) + "\n" + LogLine(o, t) + "\n" + CommandLine(o, t) + "\n";
        out += FileAs(o, 1, "/srv/r.json", t, "", false).text + "\n";
      }
      return out + summaries(o);
    };
    const std::string alone = maskAll();
    constexpr unsigned threads = kReplicaCount + 4;
    std::vector<std::string> got(threads);
    std::latch start(threads);
    {
      std::vector<std::jthread> pool;
      for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
          start.arrive_and_wait();
          got[i] = maskAll();
        });
    }
    for (unsigned i = 0; i < threads; ++i) EXPECT_EQ(got[i], alone) << "thread " << i;
  }
}

// The prefilter is built for every engine, and a text without any anchor is passed by.
TEST(Differential, PrefilterIsBuiltAndSelective) {
  auto e = New(nullptr, nullptr);
  ASSERT_NE(e->pre, nullptr);
  EXPECT_EQ(e->anchorsOf("2026-12-19T04:00:00Z INFO GET /api/items 200 3ms"), 0u);
  EXPECT_EQ(e->anchorsOf("p_a_s_s_w_o_r_d"), uint32_t{anchorWord});
  EXPECT_EQ(e->anchorsOf("SET-COO\xE2\x84\xAAIE"), uint32_t{anchorCookie});
  EXPECT_EQ(e->anchorsOf("MySQL.EXE -x"), uint32_t{anchorProgram});
  EXPECT_EQ(e->anchorsOf("eyJx"), uint32_t{anchorShape});
  EXPECT_EQ(newReference(nullptr, nullptr)->anchorsOf("nothing"), uint32_t{anchorAll});
  auto withWords = New(richCatalog(), nullptr);
  EXPECT_EQ(withWords->anchorsOf("V\xC3\x96LTCTL"), 0u) << "a non-ASCII letter is no ASCII one";
  EXPECT_EQ(withWords->anchorsOf("vaultctl"), uint32_t{anchorProgram});
  EXPECT_EQ(withWords->anchorsOf("\xC5\x9E\x49\x46RE"), uint32_t{anchorWord});  // ŞIFRE
}

// The one scan of a text of many lines gives its anchors as the scan of the whole text gives them;
// its program lines are the nonempty lines whose own scan finds a program, its word lines hold at
// least those whose own scan finds a secret word (a word read across a line's end in the joined
// projections marks a line too), and its command lines are the two together.
TEST(Differential, LineScanAgreesWithTheScanOfEachLine) {
  std::mt19937 rng(7);
  for (const auto& e : {New(nullptr, nullptr), New(richCatalog(), nullptr)}) {
    ASSERT_NE(e->pre, nullptr);
    for (int round = 0; round < 3000; ++round) {
      const std::string text = randomText(rng) + "\n" + randomText(rng) + (round % 2 ? "\n" : "");
      uint32_t anchors = 0;
      std::vector<std::pair<size_t, size_t>> words, commands, programs;
      ASSERT_TRUE(e->pre->scanWithLines(text, anchors, words, commands, programs));
      EXPECT_EQ(anchors, e->pre->scan(text)) << testing::PrintToString(text);
      std::vector<std::pair<size_t, size_t>> wantWords, wantCommands, wantPrograms;
      for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const uint32_t own = nl > at ? e->pre->scan(std::string_view(text).substr(at, nl - at)) : 0;
        const std::pair<size_t, size_t> line{at, nl};
        if (own & anchorWord) wantWords.push_back(line);
        if (own & anchorProgram) wantPrograms.push_back(line);
        const bool word = std::find(words.begin(), words.end(), line) != words.end();
        if (word || (own & anchorProgram)) wantCommands.push_back(line);
        at = nl + 1;
      }
      EXPECT_TRUE(std::includes(words.begin(), words.end(), wantWords.begin(), wantWords.end()))
          << testing::PrintToString(text);
      EXPECT_EQ(programs, wantPrograms) << testing::PrintToString(text);
      EXPECT_EQ(commands, wantCommands) << testing::PrintToString(text);
    }
  }
}

// The projection in which the secret words are searched, byte by byte: ASCII letters lowered and
// digits kept, the non-ASCII letters that fold to k, i and s taken as those, everything else
// dropped.
std::string projectByteByByte(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // The letter each special character folds to, and its length.
    std::pair<char, size_t> special{0, 0};
    if (t.substr(i, 3) == "\xE2\x84\xAA") special = {'k', 3};
    if (t.substr(i, 2) == "\xC4\xB0" || t.substr(i, 2) == "\xC4\xB1") special = {'i', 2};
    if (t.substr(i, 2) == "\xC5\xBF") special = {'s', 2};
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (special.second > 0) {
      out += special.first;
      i += special.second - 1;
    }
  }
  return out;
}

// Runs of ASCII (letters of both cases, digits, the bytes next to their ranges, line feeds) with
// other characters, broken ones among them.
const std::vector<std::string>& projectionPieces() {
  static const std::vector<std::string> pieces = {"aB",
                                                  "Z9",
                                                  "-",
                                                  " ",
                                                  "\xE2\x84\xAA",
                                                  "\xC4\xB0",
                                                  "\xC4\xB1",
                                                  "\xC5\xBF",
                                                  "\xC3\xA9",
                                                  "\xE2\x84",
                                                  "\xC4",
                                                  "\xFF",
                                                  "12345678",
                                                  "ABCDEFGHIJ",
                                                  "x_y.z",
                                                  "\n",
                                                  "Pass_Word=1",
                                                  "@[`{/:",
                                                  "\x10\x19\x7F",
                                                  "db_password = Pw-0001\n"};
  return pieces;
}

// The projection, read sixteen or eight ASCII bytes at a time, is the byte-by-byte one, at every
// offset.
TEST(Differential, ProjectionAsByteByByte) {
  const auto& pieces = projectionPieces();
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = rng() % 12, i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    EXPECT_EQ(prefilter::projection(text), projectByteByByte(text)) << testing::PrintToString(text);
  }
}

// Projected whole, a text of many lines gives the same projection, and each line's part begins
// where the byte-by-byte projection of the text before that line ends.
TEST(Differential, ProjectionLineStartsAsEachLine) {
  const auto& pieces = projectionPieces();
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = rng() % 48, i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    std::vector<size_t> starts;
    EXPECT_EQ(prefilter::projection(text, &starts), projectByteByByte(text)) << testing::PrintToString(text);
    std::vector<size_t> want{0};
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      want.push_back(projectByteByByte(std::string_view(text).substr(0, at + 1)).size());
    EXPECT_EQ(starts, want) << testing::PrintToString(text);
  }
}

// A program anchors a text only where it ends an argument, its trailing slashes and ".exe"
// allowed: a slash that more of the argument follows starts another component.
TEST(Differential, ProgramAnchorsEndTheArgument) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string_view text;
    bool program;
  };
  for (const tc& c : std::initializer_list<tc>{{"ua=\"curl/8.5.0\"", false},
                                               {"mysql/x -p", false},
                                               {"see mysqlx", false},
                                               {"curl/", true},
                                               {"/usr/bin/MYSQL/// -pSl4sh", true},
                                               {"\"C:\\Tools\\PsExec.EXE\" -p x", true},
                                               {"C:\\Tools\\mysql\\\\", true},
                                               {"sh -c \\\"mysql\\\" x", true},
                                               {"x|net user", true},
                                               {"cmd=mysql\t-p", true},
                                               {std::string_view("mysql\0-p", 8), true},
                                               {std::string_view("mysql/\0x", 8), true}})
    EXPECT_EQ((e->anchorsOf(c.text) & anchorProgram) != 0, c.program) << c.text;
}

}  // namespace
}  // namespace halvarine::mask
