#include "internal/mask/cmdline.h"

#include <random>

#include <gtest/gtest.h>

#include "internal/mask/obs.h"
#include "internal/mask/spans_testutil.h"

namespace halvarine::mask {
namespace {

std::string found(std::string_view text, std::vector<span> spans) { return foundSpans(text, std::move(spans), false); }

std::string cmd(const Engine& e, std::string_view text, bool slash = true) {
  std::vector<span> out;
  e.cmdArgSpansDepth(text, slash, 3, out);
  return found(text, out);
}

TEST(SplitArgs, QuotesAndSeparators) {
  auto t = splitArgs("a \"b c\"'d'e\t\"open");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], (token{0, 1}));
  EXPECT_EQ(t[1], (token{3, 6}));
  EXPECT_EQ(t[2], (token{8, 9}));
  EXPECT_EQ(t[3], (token{10, 11}));
  EXPECT_EQ(t[4], (token{13, 17}));
  EXPECT_EQ(splitArgs(std::string("a\0b", 3)).size(), 2u);
  EXPECT_TRUE(splitArgs(" \t ").empty());
}

TEST(ProgramName, Forms) {
  EXPECT_EQ(programName("C:\\Program Files\\MySQL\\MYSQL.EXE"), "mysql");
  EXPECT_EQ(programName("/usr/bin/psql/"), "psql");
  EXPECT_EQ(programName("x.exe"), "x");
  EXPECT_EQ(programName("EXE"), "exe");
  EXPECT_EQ(programName(""), ".");
  EXPECT_EQ(programName("//"), "/");
}

TEST(CmdArgSpans, RuleGenericAndNestedReadings) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string line;
    bool slash;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"mysql -u root -pS3cret db", true, "-p=S3cret"},
      {"mysql --password S3cret db", true, "--password=S3cret"},
      {"mysql -u root -p", true, ""},
      {"mysql --password=S3cret", true, "--password=S3cret"},
      {"mysql --password ''", true, "--password="},
      {"psql --password appdb", true, "--password=appdb"},
      {"curl -u alice:pa55 https://x", true, "-u=pa55@alice"},
      {"curl --user=alice:pa55", true, "--user=pa55@alice"},
      {"curl -u alice https://x", true, ""},
      {"curl --oauth2-bearer tok123 https://x", true, "--oauth2-bearer=tok123"},
      {"redis-cli -a hunter2 ping", true, "-a=hunter2"},
      {"sshpass -p hunter2 ssh host", true, "-p=hunter2"},
      {"\"C:\\Program Files\\My Tools\\MYSQL.EXE\" -pS3cret", true, "-p=S3cret"},
      {"bash -c \"mysql -u root -pInner1 db\"", true, "-p=Inner1"},
      {"sh -c \"sh -c 'mysql -pTwo2'\"", true, "-p=Two2"},
      {"tool --db-password=hunter2 --verbose yes", true, "db-password=hunter2"},
      {"tool --verbose value", true, ""},
      {"tool --api-key K1 next", true, "api-key=K1"},
      {"tool /password:hunter2", true, "password=hunter2"},
      {"tool /password:hunter2", false, ""},
      {"mysql -pA ; ls -pB", true, "-p=A"},
      {"mysql -pA | grep -pB", true, "-p=A"},
      {"cd /x&&mysql -pA", true, "-p=A"},
      {"tool --password-file /etc/pw", true, ""},
      {"net use Z: \\\\srv\\share Secr3t /user:dom\\bob", true, "net=Secr3t"},
      {"net use \\\\srv\\share Secr3t", true, "net=Secr3t"},
      {"net use Z: \\\\srv\\share *", true, ""},
      {"net use Z: srv Secr3t", true, ""},
      {"NET1 user bob Secr3t /add", true, "net=Secr3t"},
      {"net user bob Secr3t", true, "net=Secr3t"},
      {"net user bob Secr3t", false, ""},
      {"net user bob Secr3t /add", false, "net=Secr3t"},
      {"net user bob", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd(*e, c.line, c.slash), c.want) << c.line;
}

// The rules after the eight of the engine's own, attached and nested forms, and PowerShell's
// secure strings; the near misses beside them stay in clear.
TEST(CmdArgSpans, HostCommandForms) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string line;
    bool slash;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"curl -uops:Pa55w0rd https://x", true, "-u=Pa55w0rd@ops"},
      {"curl -ujustuser https://x", true, ""},
      {"mysqladmin -u root -pAdm1n status", true, "-p=Adm1n"},
      {"mysqladmin --password=Adm1n ping", true, "--password=Adm1n"},
      {"sqlcmd -S db -U sa -P Sq1Pw -Q \"select 1\"", true, "-P=Sq1Pw"},
      {"sqlcmd -S db -E -p 1", true, ""},
      {"osql -U sa -P Os1Pw", true, "-P=Os1Pw"},
      {"bcp db.dbo.t out f.dat -S srv -U sa -P Bcp1Pw -c", true, "-P=Bcp1Pw"},
      {"psexec \\\\host -u admin -p Ps3xec cmd", true, "-p=Ps3xec"},
      {"docker login -u bob -p D0ck3r reg.local", true, "-p=D0ck3r"},
      {"docker login --password D0ck3r reg.local", true, "--password=D0ck3r"},
      {"docker run -p 8080:80 -d nginx", true, ""},
      {"docker -p x login", true, ""},
      {"schtasks /create /tn b /ru svc /rp Sch3d", true, "/rp=Sch3d"},
      {"SCHTASKS /Create /RU svc /RP Sch3d /SC DAILY", true, "/rp=Sch3d"},
      {"bash -c \"sh -c \\\"mysql -pN3sted\\\"\"", true, "-p=N3sted"},
      {"bash -c \"sh -c \\\"mysql -pN3sted\\\" && ls\" -x", true, "-p=N3sted"},
      {"ConvertTo-SecureString \"two words\" -AsPlainText -Force", true, "ConvertTo-SecureString=two words"},
      {"powershell -Command \"$p = ConvertTo-SecureString 'P@ss w0rd' -AsPlainText -Force\"", true,
       "ConvertTo-SecureString=P@ss w0rd"},
      {"(ConvertTo-SecureString -AsPlainText -Force -String Str1ng)", true, "ConvertTo-SecureString=Str1ng"},
      {"ConvertTo-SecureString $encrypted -Key $k", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd(*e, c.line, c.slash), c.want) << c.line;
  // The new rules follow the eight in the order the engine enters them.
  const auto& rules = builtinCmdlineRules();
  std::vector<std::string> after;
  for (size_t i = 8; i < rules.size(); ++i) after.push_back(rules[i].program);
  EXPECT_EQ(after, (std::vector<std::string>{"sqlcmd", "osql", "bcp", "psexec", "mysqladmin", "docker", "schtasks",
                                             "openssl", "htpasswd", "az", "cmdkey"}));
}

// Shell histories and PowerShell: passwords piped into programs that read them, OpenSSL's
// pass phrases, htpasswd -b, az login, cmdkey, expressions in parentheses as option values,
// lists in brackets, and slash options that are words, not paths.
TEST(CmdArgSpans, HistoryForms) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string line;
    bool slash;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"echo 'Pw1!x' | sudo -S systemctl restart nginx", true, "sudo=Pw1!x"},
      {"+ echo 'Pw5' | sudo -kS ls", true, "sudo=Pw5"},
      {"echo 'Pw1!x' | sudo systemctl restart nginx", true, ""},
      {"printf 'Pw2\\n' | passwd --stdin deploy", true, "passwd=Pw2"},
      {"echo 'Pw7' | sudo --stdin id", true, "sudo=Pw7"},
      {"htpasswd -bB -C 12 /etc/htp alice Pw8", true, "htpasswd=Pw8@alice"},
      {"tool --password=\"Pw 9\" -v", true, "password=Pw 9"},
      {"cmdkey /add:fs /user:ops /pass:\"Pw 10\"", true, "/pass=Pw 10"},
      {"mysql -p'Pw 11' db", true, "-p=Pw 11"},
      {"printf '%s\\n' 'Pw6' | passwd --stdin u", true, "passwd=Pw6"},
      {"echo -n \"Pw3\" | docker login -u bob --password-stdin reg", true, "docker=Pw3"},
      {"echo 'bob:Pw4' | chpasswd", true, "chpasswd=Pw4@bob"},
      {"echo 'bob:Pw4' | sudo chpasswd", true, "chpasswd=Pw4@bob"},
      {"echo \"$REG_PW\" | docker login --password-stdin", true, ""},
      {"echo hello | grep h", true, ""},
      {"openssl pkcs12 -export -in a.crt -inkey a.key -passout pass:Pw7", true, "-passout=Pw7"},
      {"openssl rsa -in k.pem -passin env:KEY_PW -out plain.pem", true, ""},
      {"openssl enc -aes-256-cbc -salt -k Pw8 -in f", true, "-k=Pw8"},
      {"openssl s_client -key client.key -connect h:443", true, ""},
      {"htpasswd -b /etc/nginx/.htpasswd bob Pw9", true, "htpasswd=Pw9@bob"},
      {"htpasswd -nbB bob Pw10 >> extra", true, "htpasswd=Pw10@bob"},
      {"htpasswd -c /etc/nginx/.htpasswd bob", true, ""},
      {"az login -u bob@corp.example -p Pw11", true, "-p=Pw11"},
      {"az login --service-principal -u 0b1c -p Pw12 --tenant t", true, "-p=Pw12"},
      {"az vm open-port -p 22 -g rg", true, ""},
      {"cmdkey /add:srv01 /user:corp\\bob /pass:Pw13", true, "/pass=Pw13"},
      {"cmdkey /add:srv01 /user:corp\\bob /pass:Pw13", false, "/pass=Pw13"},
      {"tool /pass:Pw14 /quiet", true, "pass=Pw14"},
      {"tool /Password Pw16", true, "Password=Pw16"},
      {"backup /etc/app/db_password bob Pw15", true, ""},
      {"Set-LocalUser -Name bob -Password (ConvertTo-SecureString -AsPlainText \"Pw17\" -Force)", true,
       "ConvertTo-SecureString=Pw17"},
      {"Set-ADAccountPassword bob -Reset -NewPassword (ConvertTo-SecureString -AsPlainText 'Pw 18' -Force)", true,
       "ConvertTo-SecureString=Pw 18"},
      {"tool --password $(cat /run/pw) x", true, ""},
      {"[\"redis-server\", \"--requirepass\", \"Pw19\"]", true, "requirepass=Pw19"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd(*e, c.line, c.slash), c.want) << c.line;
}

TEST(SplitArgs, EscapedQuotesInsideDoubleQuotes) {
  // An escaped quote closes nothing while a later quote can close the argument.
  auto t = splitArgs("a \"x \\\"y\\\" z\" b");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1], (token{3, 12}));
  // With no quote after it, the escaped quote closes the argument as before.
  auto u = splitArgs("\"C:\\dir\\\" -p");
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0], (token{1, 8}));
}

TEST(CmdArgSpans, DepthIsBounded) {
  auto e = New(nullptr, nullptr);
  // Two quote kinds allow two levels in one text; the bound itself is seen through the depth given.
  std::vector<span> out;
  const std::string three = "sh -c \"sh -c 'mysql -pL3 x'\"";
  e->cmdArgSpansDepth(three, true, 1, out);
  EXPECT_EQ(found(three, out), "") << "with depth 1 the second level is not read";
  out.clear();
  e->cmdArgSpansDepth(three, true, 2, out);
  EXPECT_EQ(found(three, out), "-p=L3");
}

TEST(CmdProgram, CatalogRules) {
  auto cat = std::make_shared<Catalog>();
  cat->cmdline = {{"mysql", {"--extra-secret"}, {}}, {"MyTool", {"-k"}, {}}};
  auto e = New(cat, nullptr);
  ASSERT_NE(e->cmdProgram("/usr/bin/mysql"), nullptr);
  EXPECT_EQ(e->cmdProgram("mysql")->options, (std::vector<std::string>{"-p", "--password", "--extra-secret"}));
  EXPECT_EQ(e->cmdProgram("MyTool"), nullptr) << "lookups use the lower-case name";
  EXPECT_EQ(e->cmdline.count("MyTool"), 1u);
  EXPECT_EQ(cmd(*e, "mysql --extra-secret v1"), "--extra-secret=v1");
  EXPECT_EQ(e->cmdline.size(), builtinCmdlineRules().size() + 1);
}

// Every program of the rules is found however an argument names it (a path, upper case, .exe),
// and names that only resemble one (a longer name, an extension other than .exe) are not.
TEST(CmdProgram, EveryRuleFound) {
  auto e = New(nullptr, nullptr);
  ASSERT_FALSE(e->cmdline.empty());
  for (const auto& [name, rule] : e->cmdline) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& arg : {name, "/usr/bin/" + name, "C:\\Tools\\" + upper + ".EXE", name + "/",
                                   std::string(70, 'd') + "/" + name, "\xc3\xa9t\xc3\xa9/" + name}) {
      EXPECT_EQ(e->cmdProgram(arg), &rule) << arg;
    }
    EXPECT_EQ(e->cmdProgram(name + "x"), nullptr) << name;
    EXPECT_EQ(e->cmdProgram(name + ".txt"), nullptr) << name;
  }
  EXPECT_EQ(e->cmdProgram(""), nullptr);
  EXPECT_EQ(e->cmdProgram(std::string(100, 'm')), nullptr);
  EXPECT_EQ(e->cmdProgram("\xc3\xa9t\xc3\xa9"), nullptr);
}

TEST(CmdlineFileSpans, ScriptAndHistoryLines) {
  auto e = New(nullptr, nullptr);
  const std::string text =
      "#!/bin/sh\n"
      "PGHOST=db sudo mysql -u root -pHist1 app\r\n"
      "echo done\n"
      "'/opt/x/mysql' --password=Q2\n"
      "/usr/bin/tool --token=T3\n"
      "printf 'Hist4\\n' | passwd --stdin deploy\n";
  std::vector<span> out;
  e->cmdlineFileSpans(text, out);
  EXPECT_EQ(found(text, out), "-p=Hist1 --password=Q2 token=T3 passwd=Hist4");
}

TEST(EmbeddedCmdSpans, FreeText) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"2024-01-01 started: cmd=mysql -u app -pLog1 db", "-p=Log1"},
      {"job ran \"curl -u ops:Pw9 https://h\" ok", "-u=Pw9@ops"},
      {"user ran NET USER bob Pw8 /add\nnet use \\\\h\\s Pw7", "net=Pw8 net=Pw7"},
      {"net user bob Pw8", ""},
      {"no command here: password hunter2", ""},
      {"tool /password:x", ""},
      // A Windows option that a rule names, whatever its value holds.
      {"ran schtasks /create /tn x /ru svc /rp Pa_ss.wo+rd1", "/rp=Pa_ss.wo+rd1"},
      {"ran cmdkey /add:fs /pass:Pw.1_x", "/pass=Pw.1_x"},
      {"echo 'u:Pw2' | chpasswd", "chpasswd=Pw2@u"},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    e->embeddedCmdSpans(c.text, out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
  }
}

// A line that names no program (by the prefilter's program anchor, which the by-lines reading
// of free text relies on) and that mayHoldProgramlessSecret passes by gives nothing when it is
// read whole: lines of settings, values with dashes inside them, separators, programs glued to
// other text, quotes, pipes and options, as the whole reading sees them.
TEST(EmbeddedCmdSpans, ProgramlessLinesPassedByHoldNothing) {
  auto cat = std::make_shared<Catalog>();
  cmdlineRule tool;
  tool.program = "vaultctl";
  tool.options = {"--unseal"};
  cat->cmdline.push_back(tool);
  std::vector<std::string> pieces = {"db_password",
                                     " = ",
                                     "=",
                                     "Pw-0001-003-xQ9",
                                     "-p",
                                     "--password",
                                     "x",
                                     " ",
                                     "\t",
                                     ";",
                                     "&",
                                     "&&",
                                     "(",
                                     ")",
                                     "mysql",
                                     "MYSQL.EXE",
                                     "/usr/bin/curl",
                                     "net",
                                     "net1",
                                     "user",
                                     "use",
                                     "\\\\h\\s",
                                     "schtasks",
                                     "/rp",
                                     "/RP",
                                     "cmdkey",
                                     "/pass:",
                                     "ConvertTo-SecureString",
                                     "convertto-securestring",
                                     "vaultctl",
                                     "\"",
                                     "'",
                                     "|",
                                     "echo",
                                     "sudo",
                                     "-S",
                                     "token",
                                     ":",
                                     "value-1-31",
                                     "a-",
                                     "-",
                                     "\xE2\x84\xAA",
                                     "cmd\xE2\x84\xAA\x65y",
                                     "htpasswd",
                                     "-b",
                                     "docker",
                                     "login",
                                     "$(",
                                     "tok_1f"};
  pieces.push_back(std::string(1, '\0'));
  std::mt19937 rng(31);
  int passed = 0, gave = 0;
  for (const auto& e : {New(nullptr, nullptr), New(cat, nullptr)}) {
    for (int round = 0; round < 20000; ++round) {
      // Pieces mostly apart, as arguments are, sometimes glued together.
      std::string line;
      for (size_t n = 1 + rng() % 7, i = 0; i < n; ++i) {
        if (i > 0 && rng() % 4 != 0) line += ' ';
        line += pieces[rng() % pieces.size()];
      }
      // The test read eight bytes at a time answers as one read byte by byte.
      bool simple = false;
      for (size_t i = 0; i < line.size() && !simple; ++i)
        simple = line[i] == '|' || line[i] == '"' || line[i] == '\'' ||
                 (line[i] == '-' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == '\0'));
      EXPECT_EQ(mayHoldProgramlessSecret(line), simple) << testing::PrintToString(line);
      std::vector<span> out;
      e->embeddedCmdSpans(line, out);
      if (!out.empty()) ++gave;
      if (mayHoldProgramlessSecret(line) || (e->anchorsOf(line) & anchorProgram)) continue;
      ++passed;
      EXPECT_TRUE(out.empty()) << testing::PrintToString(line) << " gave " << found(line, out);
    }
  }
  EXPECT_GT(passed, 5000);
  EXPECT_GT(gave, 1000);
}

}  // namespace
}  // namespace halvarine::mask
