/*
 * Checks the agent.conf code from a single line up to files on disk: classifying and parsing, the
 * exact refusal texts, rewriting, the refusal of files others may change, the accepted copy and
 * the seeding from the installer's answers. Several tests walk a table of cases and print the
 * input when one fails. Tests that need files run on a fixture with its own temporary directory
 * and a data directory below it, and the installer tests add a registry stored beside that. Steps
 * within a test often build on the file the previous step left, so their order matters. Some cases
 * give files to other owners and therefore need root.
 */
#include "internal/agent/core/config.h"
#include "internal/agent/core/spine_testutil.h"

#include "internal/agent/core/access.h"
#include "internal/platform/paths.h"
#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"
#include "internal/base/testing/testutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;

using testutil::readFile;

// Settings files as the installer leaves them: mode 0640 unless a test says otherwise.
void writeFile(const std::string& p, std::string_view data, mode_t mode = 0640) {
  // A fatal assertion leaves only this helper, not the calling test, which goes on with the
  // failure recorded.
  ASSERT_TRUE(halvarine::testutil::writeFile(p, data, mode)) << p;
}

// Gives the permission bits without the file type. A file that cannot be queried gives 0, the same
// as a file with no permission bits at all.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Two suites use this fixture under an alias, which gives them their suite names, and
// InstallAnswersTest derives from it. What must lie outside the data directory, such as the
// registry or the list of group members, goes into root_.
class tempDir : public ::testing::Test {
 protected:
  // The qualified name is needed: inside this class a plain tempDir means the fixture itself.
  halvarine::testutil::tempDir tmp_{"conftest"};
  void SetUp() override {
    root_ = tmp_.str();
    // The data directory is a child of the temporary one, so a test can remove it and let the code
    // create it again.
    dir_ = root_ + "/data";
    ::mkdir(dir_.c_str(), 0700);
  }
  // Expected messages are built from this path, so it must match the path the agent joins itself;
  // EnsureConfigFileOnce compares the two.
  std::string conf() const { return dir_ + "/agent.conf"; }
  std::string root_, dir_;
};

// Comparisons with these files are exact, and a rewritten agent.conf has CR LF line ends.
// Converting the line ends of the testdata would make the tests fail.
std::string golden(const std::string& name) {
  return readFile(std::string(HALVARINE_SOURCE_DIR) + "/internal/agent/core/testdata/" + name);
}

// Keys come back trimmed and in lower case, and the split is at the first "=", so "k==v" gives "k"
// and "=v". One pair of matching quotes is removed and the blanks inside it stay; a lone or
// mismatched quote remains part of the value. Text without "=" still counts as a setting, which
// lets ParseConfig refuse it instead of passing over it as a note.
TEST(ConfLine, Forms) {
  struct {
    const char* line;
    // Filled in member order: key, value, setting, commented. An empty {} thus expects a line that
    // is neither a setting nor a commented-out key.
    confLineFields want;
  } cases[] = {
      {"", {}},
      {"   \t", {}},
      {"# a note", {}},
      {"#server = a.example", {"server", "a.example", false, true}},
      {";  PORT=443 ", {"port", "443", false, true}},
      {"#fingerprint =", {"fingerprint", "", false, true}},
      {"#unknown = x", {}},
      {"# note with = but no key", {}},
      {"Server = host # not a note", {"server", "host # not a note", true, false}},
      {"token = \"a b\"", {"token", "a b", true, false}},
      {"token = 'x'", {"token", "x", true, false}},
      {"token = \"x'", {"token", "\"x'", true, false}},
      {"token = \"", {"token", "\"", true, false}},
      {"token = \"\"", {"token", "", true, false}},
      {"token = \" a \" ", {"token", " a ", true, false}},
      {"just words", {"just words", "", true, false}},
      {"k==v", {"k", "=v", true, false}},
  };
  for (const auto& c : cases) {
    confLineFields got = confLine(c.line);
    // The fields are compared one by one because confLineFields has no equality operator.
    EXPECT_EQ(got.key, c.want.key) << c.line;
    EXPECT_EQ(got.value, c.want.value) << c.line;
    EXPECT_EQ(got.setting, c.want.setting) << c.line;
    EXPECT_EQ(got.commented, c.want.commented) << c.line;
  }
}

TEST(ParseConfig, Refusals) {
  struct {
    // A std::string rather than a literal pointer, because some cases contain zero bytes and need
    // an explicit length: "token = a", the zero byte and "b" make 11.
    std::string file;
    std::string err;
  } cases[] = {
      {"port = 0", "line 1: port = \"0\" is not a number between 1 and 65535"},
      {"port = 65536", "line 1: port = \"65536\" is not a number between 1 and 65535"},
      {"\nport = abc", "line 2: port = \"abc\" is not a number between 1 and 65535"},
      {"port = 4 43", "line 1: port = \"4 43\" is not a number between 1 and 65535"},
      {"port = 99999999999999999999", "line 1: port = \"99999999999999999999\" is not a number between 1 and 65535"},
      {"poll_interval_s = 86401", "line 1: poll_interval_s = \"86401\" is not a number between 1 and 86400"},
      {"buffer_max_mb = 0", "line 1: buffer_max_mb = \"0\" is not a number between 1 and 1048576"},
      {"osquery_query_timeout_s = -1", "line 1: osquery_query_timeout_s = \"-1\" is not a number between 1 and 86400"},
      {"probe_concurrency = 65", "line 1: probe_concurrency = \"65\" is not a number between 1 and 64"},
      {"channel = WebSocket", "line 1: channel = \"WebSocket\": write websocket or poll"},
      {"proxy = https://p:1", "line 1: proxy = \"https://p:1\": write http://host:port, or none"},
      {"proxy = p:3128", "line 1: proxy = \"p:3128\": write http://host:port, or none"},
      {"dev = on", "line 1: dev = \"on\": write true or false"},
      {"source_ip = 10.0.0.256", "line 1: source_ip = \"10.0.0.256\" is not an IP address"},
      {"source_ip = fe80::1%eth0", "line 1: source_ip = \"fe80::1%eth0\" is not an IP address"},
      // Nothing of a line without "=" is shown: it may be a pasted token.
      {"# note\r\n  server centre  \r\n", "line 2: the line is not a setting (expected: name = value)"},
      {"eyJhbGciOiJFZERTQSJ9.secret-token-value", "line 1: the line is not a setting (expected: name = value)"},
      // Of a line with "=", at most a short start.
      {"port = " + std::string(2 << 20, '7'),
       "line 1: port = \"777777777777777777777777\"\u2026 is not a number between 1 and 65535"},
      {std::string(100, 'k') + " = v", "line 1: unknown setting \"kkkkkkkkkkkkkkkkkkkkkkkk\"\u2026"},
      {"channel = \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "line 1: channel = \"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"\u2026: write "
       "websocket or poll"},
      // Lines ended by CR alone would otherwise read as one note and leave empty settings.
      {"# KYV settings\rserver = centre.lan\rport = 8443\r",
       "line 1: lines end in CR alone; save the file with CR LF or LF line ends"},
      {"colour = blue", "line 1: unknown setting \"colour\""},
      {"Server = a\nserver = b", "line 2: \"server\" is set twice (also on line 1)"},
      {"token =\ntoken = x", "line 2: \"token\" is set twice (also on line 1)"},
      {"port = 1\nPORT = x\ncolour = y", "line 2: \"port\" is set twice (also on line 1)"},
      {std::string("\xFF\xFEs\0", 4), "the file is saved as UTF-16; save it as plain text (UTF-8)"},
      {std::string("\xFE\xFF\0s", 4), "the file is saved as UTF-16; save it as plain text (UTF-8)"},
      // A lone CR inside a line would read as a line break to anyone else.
      {"server = x\rdev = true",
       "line 1: server = \"x\\rdev = true\": a value may not hold a line break or a zero character"},
      {std::string("token = a\0b", 11),
       "line 1: token = \"a\\x00b\": a value may not hold a line break or a zero character"},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.file);
    // Fatal, so that error() is not asked of a result that holds settings.
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().text(), c.err) << c.file;
  }
}

// Accepted spellings: a UTF-8 byte order mark, keys in any case, "+443" and "0443" as 443, "Yes"
// and "TRUE" for dev, and a last line ending in CR alone. A "#" inside a value belongs to it, as
// in "t#1".
TEST(ParseConfig, Values) {
  Config full;
  full.Enroll = "https://kyv/enrol?x=1";
  full.Server = "centre.lan";
  full.Port = 443;
  full.Token = "t#1";
  full.Fingerprint = "sha256/abc";
  full.Channel = "poll";
  full.PollIntervalSec = 30;
  full.OsqueryPath = "C:\\osq\\osqueryd.exe";
  // The file says "a, ,b,": parts are trimmed and empty ones dropped, which leaves two tags.
  full.Tags = {"a", "b"};
  full.Dev = true;
  full.ProfileKeys = {"k1", "k2"};
  // This value, the timeout of 1 and the concurrency of 64 lie exactly on their limits, so the
  // ranges are inclusive; Refusals has the neighbours 0 and 65.
  full.BufferMaxMB = 1048576;
  full.OsqueryQueryTimeoutSec = 1;
  full.ProbeConcurrency = 64;
  // The scheme is recognised in any case, but the URL is kept as written and not lowered.
  full.Proxy = "HTTP://proxy:3128";
  full.SourceIP = "::ffff:10.0.0.1";
  Config none;
  // An optional that holds an empty string, which is not equal to an unset one. "proxy = NONE"
  // must give this, while "proxy =" must leave the field unset.
  none.Proxy = "";
  Config devOnly;
  devOnly.Dev = true;
  Config port;
  port.Port = 443;
  Config quoted;
  quoted.Token = "x y";
  // The opening and closing quotes differ, so both stay in the value; the matching pair around
  // s.lan is removed.
  quoted.Fingerprint = "'ab\"";
  quoted.Server = "s.lan";
  struct {
    std::string file;
    Config want;
  } cases[] = {
      {"", Config{}},
      {"# only\n; notes\n\n#server = x\n", Config{}},
      {"\xEF\xBB\xBF"
       "enroll = https://kyv/enrol?x=1\r\nServer = centre.lan\r\nPort = +443\r\ntoken = t#1\r\n"
       "fingerprint = sha256/abc\r\nchannel = poll\r\npoll_interval_s = 30\r\n"
       "osquery_path = C:\\osq\\osqueryd.exe\r\ntags = a, ,b,\r\ndev = Yes\r\nprofile_keys = k1 ,k2\r\n"
       "buffer_max_mb = 1048576\r\nosquery_query_timeout_s = 1\r\nprobe_concurrency = 64\r\n"
       "proxy = HTTP://proxy:3128\r\nsource_ip = ::ffff:10.0.0.1\r\n",
       full},
      {"proxy = NONE", none},
      {"proxy =\nserver =", Config{}},
      {"dev = TRUE\r", devOnly},
      {"port = 0443", port},
      {"token = \"x y\"\nfingerprint = '"
       "ab\"\nserver = 's.lan'",
       quoted},
      // A note after the last line end, and a final line without one.
      {"port = 443", port},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.file);
    ASSERT_TRUE(got) << c.file << ": " << got.error().text();
    // Whole settings are compared, so a key that also changed some other field would fail here.
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

TEST(ServerOrigin, Forms) {
  struct {
    const char* server;
    int port;
    const char* fp;
    const char* origin;
    const char* target;
  } cases[] = {
      {"host", 0, "", "https://host:443", "https://host:443|"},
      {"https://host/", 8443, " AB ", "https://host:8443", "https://host:8443|AB"},
      {"  http://host  ", 0, "x", "https://host:443", "https://host:443|x"},
      {"HTTPS://host", 0, "", "https://HTTPS://host", "https://HTTPS://host|"},
      {"https://http://host", 0, "", "https://host:443", "https://host:443|"},
      {"host:9443", 8443, "", "https://host:9443", "https://host:9443|"},
      {"[::1]", 0, "", "https://[::1]:443", "https://[::1]:443|"},
      {"[::1]:8443", 0, "", "https://[::1]:8443", "https://[::1]:8443|"},
      {"::1", 0, "", "https://::1", "https://::1|"},
      {"host//", 0, "", "https://host/:443", "https://host/:443|"},
      {"", 443, "x", "", ""},
      {"  https:// ", 0, "x", "", ""},
      {"/", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server = c.server;
    cfg.Port = c.port;
    cfg.Fingerprint = c.fp;
    EXPECT_EQ(cfg.ServerOrigin(), c.origin) << c.server;
    // The bar is there even without a fingerprint. When nothing is left of the server, both texts
    // are empty, whatever the port and fingerprint say.
    EXPECT_EQ(cfg.connTarget(), c.target) << c.server;
  }
}

TEST(DefaultDataDir, FromProgramData) {
  const char* old = std::getenv("ProgramData");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // changed.
  std::string saved = old ? old : "";
  ::setenv("ProgramData", "D:\\Data", 1);
  EXPECT_EQ(DefaultDataDir(), "D:\\Data\\KYV\\Agent");
  ::setenv("ProgramData", "", 1);
  // An empty variable counts as unset; otherwise the path would begin with a bare backslash.
  EXPECT_EQ(DefaultDataDir(), "C:\\ProgramData\\KYV\\Agent");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DefaultDataDir(), "C:\\ProgramData\\KYV\\Agent");
  // Environment variables belong to the whole process, so later tests need the old value back. If
  // there was none, the unsetenv above has already restored that state.
  if (old) ::setenv("ProgramData", saved.c_str(), 1);
  EXPECT_EQ(configPath("C:\\ProgramData\\KYV\\Agent"), "C:\\ProgramData\\KYV\\Agent\\agent.conf");
  // The directory decides the separator, and one that is already at its end is not doubled.
  EXPECT_EQ(configPath("/var/x/"), "/var/x/agent.conf");
  // The drive is dropped and the backslashes are turned, which lets a Windows path be opened on
  // the host's file system.
  EXPECT_EQ(hostPath("C:\\ProgramData\\KYV\\Agent\\agent.conf"), "/ProgramData/KYV/Agent/agent.conf");
}

using UpdateConfigTest = tempDir;

TEST_F(UpdateConfigTest, TemplateTakesValuesAtTheirExamples) {
  // Both levels of the nested path must be missing, so that creating the parents and their 0700
  // mode is tested as well.
  fs::remove_all(dir_);
  std::string nested = dir_ + "/deeper";
  ASSERT_TRUE(UpdateConfig(nested, {{"server", "kyv.lan"},
                                    {"port", "8443"},
                                    {"fingerprint", "sha256/AAA"},
                                    {"proxy", "none"},
                                    {"tags", "web, db"},
                                    {"token", ""}}));
  EXPECT_EQ(readFile(nested + "/agent.conf"), golden("update_template.conf"));
  EXPECT_EQ(modeOf(nested + "/agent.conf"), 0640u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  // No temporary file may be left beside agent.conf after a successful write.
  EXPECT_FALSE(fs::exists(nested + "/agent.conf.tmp"));
}

TEST_F(UpdateConfigTest, KeepsNotesOrderAndRemovesEmptied) {
  writeFile(conf(), golden("update_before.conf"));
  ASSERT_TRUE(UpdateConfig(dir_, {{"server", "new.lan"},
                                  {"token", ""},
                                  {"channel", "poll"},
                                  {"source_ip", "10.1.1.1"},
                                  {"poll_interval_s", "20"}}));
  EXPECT_EQ(readFile(conf()), golden("update_after.conf"));
  // No updates: the text is only normalised (CR LF, no trailing blank lines).
  ASSERT_TRUE(UpdateConfig(dir_));
  // The same expected file as above: text that is already normalised comes out of another rewrite
  // unchanged.
  EXPECT_EQ(readFile(conf()), golden("update_after.conf"));
}

TEST_F(UpdateConfigTest, RefusesWhatWouldNotParse) {
  writeFile(conf(), "server = a\r\nport = 70000\r\n");
  struct {
    configUpdates up;
    // A line break in a key or value is refused before the text is built. Written out, "x\r\ndev =
    // true" would add a second setting.
    std::string err;  // empty: accepted
  } cases[] = {
      {{{"server", "b"}},
       "agent.conf would not be readable after this change: line 2: port = \"70000\" is not a number between 1 and "
       "65535"},
      {{{"colour", "blue"}, {"port", ""}},
       "agent.conf would not be readable after this change: line 2: unknown setting \"colour\""},
      {{{"server", "x\r\ndev = true"}},
       "\"server\" = \"x\\r\\ndev = true\": a value may not hold a line break or a zero character"},
      {{{"server\ndev", "true"}}, "\"server\\ndev\" = \"true\": a value may not hold a line break or a zero character"},
      {{{"token", std::string("a\0b", 3)}},
       "\"token\" = \"a\\x00b\": a value may not hold a line break or a zero character"},
      {{{"port", "8443"}}, ""},
  };
  // Refused cases leave the file as it was, so they all start from the same two lines. The
  // accepted case changes the file and has to stay last.
  for (const auto& c : cases) {
    std::string before = readFile(conf());
    auto st = UpdateConfig(dir_, c.up);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(readFile(conf()), "server = a\r\nport = 8443\r\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
      EXPECT_EQ(readFile(conf()), before);
    }
  }
}

TEST_F(UpdateConfigTest, RepairsAFileSetTwice) {
  // An invalid file can be updated by an update that replaces the faulty setting: every line
  // of the key goes, the value lands once where the first one stood.
  writeFile(conf(), "port = 1\r\n# note\r\nPORT = 2\r\nserver = s\r\n");
  ASSERT_TRUE(UpdateConfig(dir_, {{"port", "8443"}}));
  EXPECT_EQ(readFile(conf()), "port = 8443\r\n# note\r\nserver = s\r\n");
  writeFile(conf(), "port = 1\r\n#port = 443\r\nport = 2\r\n");
  // Removal takes both port settings but not the commented example between them, which is a note
  // and not a setting.
  ASSERT_TRUE(UpdateConfig(dir_, {{"port", ""}}));
  EXPECT_EQ(readFile(conf()), "#port = 443\r\n");
}

TEST_F(UpdateConfigTest, EnsureConfigFileOnce) {
  auto first = EnsureConfigFile(dir_);
  EXPECT_TRUE(first.created);
  // The status is true on success, so this expects that no error occurred, in spite of the field's
  // name.
  EXPECT_TRUE(first.err);
  EXPECT_EQ(first.path, conf());
  std::string text = readFile(conf());
  // 39 characters and CR LF make the 41; the 27 below are the 25 characters of the source_ip
  // example and CR LF.
  EXPECT_EQ(text.substr(0, 41), "# KYV Halvarine Server Agent - settings\r\n");
  EXPECT_EQ(text.substr(text.size() - 27), "#source_ip = 192.168.1.10\r\n");
  // A fresh template changes nothing in effect: it parses to the same settings as a missing file.
  EXPECT_EQ(ParseConfig(text).value(), Config{});
  auto second = EnsureConfigFile(dir_);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(readFile(conf()), text);
}

using LoadTest = tempDir;

// Only a missing file counts as "nothing set". A directory in its place exists but cannot be read,
// and that is an error, not empty settings.
TEST_F(LoadTest, MissingEmptyAndFaulty) {
  EXPECT_EQ(Load(dir_).value(), Config{});
  writeFile(conf(), "");
  EXPECT_EQ(Load(dir_).value(), Config{});
  writeFile(conf(), "server = a\nport = x\n");
  // Load puts the path in front of the parser's message, which itself knows only the line.
  EXPECT_EQ(Load(dir_).error().text(), conf() + ": line 2: port = \"x\" is not a number between 1 and 65535");
  fs::remove(conf());
  fs::create_directory(conf());
  EXPECT_FALSE(Load(dir_));
}

TEST_F(LoadTest, ExposedFileIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: the file is given away";
  // gid 0 stands for BUILTIN\\Administrators on this platform; 100 is an ordinary group.
  auto nameOf = [](const platform::securityId& sid) {
    // Held in a local so that the bytes trusteeOf points at live until the call has returned.
    std::string b = sid.bytes();
    return trusteeOf(reinterpret_cast<const uint8_t*>(b.data()));
  };
  // Asked of the platform instead of written out, since such a name can contain the name of the
  // computer.
  std::string users = nameOf(platform::sidOfGid(100)), nobody = nameOf(platform::sidOfUid(65534));
  struct {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string why;  // empty: used
  } cases[] = {
      {0640, 0, 100, ""},
      {0600, 0, 100, ""},
      {0644, 0, 100, ""},
      {0660, 0, 0, ""},
      {0660, 0, 100, users + " may change it"},
      {0620, 0, 100, users + " may change it"},
      {0602, 0, 100, "Everyone may change it"},
      {0600, 65534, 100, nobody + " may change it"},
      // Without write bits the owner can still rewrite the access list.
      {0400, 65534, 0, nobody + " may change it"},
  };
  // Read bits for others do no harm, so 0644 passes. A write bit for the group counts unless the
  // group is gid 0: 0660 passes with 0:0 and is refused with 0:100. An owner other than root is
  // refused whatever the mode.
  for (const auto& c : cases) {
    writeFile(conf(), "server = a\n", c.mode);
    ASSERT_EQ(::chown(conf().c_str(), c.uid, c.gid), 0);
    EXPECT_EQ(configExposed(conf()), c.why) << std::oct << c.mode << " " << std::dec << c.uid << ":" << c.gid;
    auto got = Load(dir_);
    // Load must refuse exactly where configExposed gives a reason, and must carry that reason in
    // its message.
    if (c.why.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                conf() + " is not used: " + c.why + ". Only an administrator may be able to change this file");
    }
  }
  // A file that cannot be checked counts as exposed, so the answer is not empty. Only the fixed 32
  // characters are compared; the cause after them comes from elsewhere.
  EXPECT_EQ(configExposed(dir_ + "/missing").substr(0, 32), "its access list cannot be read: ");
}

TEST_F(LoadTest, StoredDescriptorDecides) {
  // The platform root is shared by the whole process; it is kept here and put back at the end of
  // the test.
  std::string oldRoot = platform::platformRoot();
  platform::setPlatformRoot(root_);
  writeFile(conf(), "server = a\n", 0600);
  // Allow entries that permit a change to the file or its access list are what counts. A deny
  // entry is not set off against them: Users are reported although denied first. Deny and audit
  // entries alone expose nothing, and a descriptor without any access list lets everyone in. In
  // SDDL, WD as a right is writing the access list, and as an account it is Everyone.
  struct {
    const char* sddl;
    std::string why;
  } cases[] = {
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", ""},
      {"O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)", "BUILTIN\\Users may change it"},
      {"O:SYD:(D;;FA;;;BU)(A;;FA;;;SY)(A;;0x4;;;BU)", "BUILTIN\\Users may change it"},
      {"O:SYD:(A;;GW;;;WD)", "Everyone may change it"},
      {"O:SYD:(A;;WD;;;AU)", "NT AUTHORITY\\Authenticated Users may change it"},
      {"O:SYD:(A;;SD;;;BU)", "BUILTIN\\Users may change it"},
      {"O:SYD:(D;;FA;;;WD)(AU;SA;FA;;;WD)", ""},
      {"O:SY", "it has no access list: everyone may change it"},
      {"O:BUD:(A;;FA;;;SY)", "BUILTIN\\Users owns it and may change its access list"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::setFileSDDL(conf(), c.sddl));
    EXPECT_EQ(configExposed(conf()), c.why) << c.sddl;
  }
  // An owner who is a member of Administrators is accepted like the group itself; any other
  // account that owns the file is refused.
  writeFile(root_ + "/members", "S-1-5-32-544 S-1-22-1-4242\nS-1-5-32-545 S-1-22-1-4243\n", 0600);
  // The members file pairs a group with an account: S-1-5-32-544 is Administrators and 545 is
  // Users. So 4242 may own the file, 4243 may not although it is listed, and 65534 is in neither
  // group. The access lists are the same, so the owner alone decides.
  struct {
    const char* sddl;
    std::string why;
  } owners[] = {
      {"O:S-1-22-1-4242D:P(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {"O:S-1-22-1-4243D:P(A;;FA;;;SY)(A;;FA;;;BA)", "S-1-22-1-4243 owns it and may change its access list"},
      {"O:S-1-22-1-65534D:P(A;;FA;;;SY)(A;;FA;;;BA)",
       platform::computerName() + "\\nobody owns it and may change its access list"},
  };
  for (const auto& c : owners) {
    ASSERT_TRUE(platform::setFileSDDL(conf(), c.sddl));
    EXPECT_EQ(configExposed(conf()), c.why) << c.sddl;
    EXPECT_EQ(Load(dir_).has_value(), c.why.empty()) << c.sddl;
  }
  std::filesystem::remove(root_ + "/members");
  // The Users group may write: the accepted copy stays in use.
  ASSERT_TRUE(platform::setFileSDDL(conf(), ""));
  // This good load stores "server = a" as the accepted copy, which the refusal below falls back
  // to.
  ASSERT_EQ(loadConfigOrLast(dir_).problem, "");
  writeFile(conf(), "server = b\n", 0600);
  ASSERT_TRUE(platform::setFileSDDL(conf(), "O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)"));
  auto r = loadConfigOrLast(dir_);
  // The refused file says "b", so "a" can only come from the copy.
  EXPECT_EQ(r.cfg.Server, "a");
  EXPECT_EQ(r.problem, conf() +
                           " is not used: BUILTIN\\Users may change it. Only an administrator may be able to "
                           "change this file; the settings last read correctly stay in use");
  platform::setPlatformRoot(oldRoot);
}

TEST_F(LoadTest, FallsBackToAcceptedCopy) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: the file is given to another group";
  // Nothing accepted yet: the problem alone and empty settings.
  writeFile(conf(), "server = a\n", 0646);
  ASSERT_EQ(::chown(conf().c_str(), 0, 100), 0);
  auto first = loadConfigOrLast(dir_);
  EXPECT_EQ(first.cfg, Config{});
  std::string refused =
      conf() + " is not used: Everyone may change it. Only an administrator may be able to change this file";
  // Without an accepted copy the message must not claim that earlier settings stay in use.
  EXPECT_EQ(first.problem, refused);

  writeFile(conf(), "server = a\n", 0640);
  auto good = loadConfigOrLast(dir_);
  EXPECT_EQ(good.problem, "");
  EXPECT_EQ(good.cfg.Server, "a");
  // The copy holds the file's bytes as they are, not settings written out again, and has its own
  // mode 0600 instead of the file's 0640.
  EXPECT_EQ(readFile(dir_ + "/agent.conf.accepted"), "server = a\n");
  EXPECT_EQ(modeOf(dir_ + "/agent.conf.accepted"), 0600u);

  // A group- or world-writable file: the copy stays in use, and the problem says so.
  for (mode_t m : {0660, 0662}) {
    writeFile(conf(), "server = evil\n", m);
    // Group 100 is what makes 0660 a fault; with gid 0 the same mode is accepted.
    ASSERT_EQ(::chown(conf().c_str(), 0, 100), 0);
    auto fb = loadConfigOrLast(dir_);
    EXPECT_EQ(fb.cfg.Server, "a");
    // Just the common part is searched for, because the account named differs: 0660 exposes the
    // file to the group, 0662 to everyone as well.
    EXPECT_NE(fb.problem.find(" may change it. Only an administrator may be able to change this file"
                              "; the settings last read correctly stay in use"),
              std::string::npos)
        << fb.problem;
    // A refused file must never replace the copy, or the next load would take its settings from
    // there.
    EXPECT_EQ(readFile(dir_ + "/agent.conf.accepted"), "server = a\n");
  }
  // An invalid file: the copy too.
  writeFile(conf(), "server = b\nport = 0\n", 0640);
  auto bad = loadConfigOrLast(dir_);
  EXPECT_EQ(bad.cfg.Server, "a");
  EXPECT_EQ(bad.problem, conf() +
                             ": line 2: port = \"0\" is not a number between 1 and 65535"
                             "; the settings last read correctly stay in use");
  // A damaged copy is not used.
  writeFile(dir_ + "/agent.conf.accepted", "port = x\n", 0600);
  // agent.conf is still invalid here and now the copy is too, so the result is empty settings and
  // not the part that was readable.
  EXPECT_EQ(loadConfigOrLast(dir_).cfg, Config{});
}

TEST_F(LoadTest, KeepAcceptedFollowsTheFile) {
  writeFile(conf(), "server = a\n");
  keepAccepted(dir_);
  EXPECT_EQ(readFile(dir_ + "/agent.conf.accepted"), "server = a\n");
  struct stat before;
  ::stat((dir_ + "/agent.conf.accepted").c_str(), &before);
  ::chmod((dir_ + "/agent.conf.accepted").c_str(), 0400);  // untouched when the bytes are the same
  keepAccepted(dir_);
  // A rewrite would have brought the mode back to 0600; 0400 shows that the equal copy was not
  // written again.
  EXPECT_EQ(modeOf(dir_ + "/agent.conf.accepted"), 0400u);
  fs::remove(conf());
  // The copy goes when agent.conf goes, so deleted settings cannot return through the fallback.
  keepAccepted(dir_);
  EXPECT_FALSE(fs::exists(dir_ + "/agent.conf.accepted"));
  // A missing file loads as empty settings and leaves no stale copy behind.
  writeFile(dir_ + "/agent.conf.accepted", "server = old\n", 0600);
  auto r = loadConfigOrLast(dir_);
  EXPECT_EQ(r.cfg, Config{});
  // A deleted agent.conf is a valid state, not a failure that calls for the copy: the old server
  // must not come back.
  EXPECT_EQ(r.problem, "");
  EXPECT_FALSE(fs::exists(dir_ + "/agent.conf.accepted"));
}

TEST_F(LoadTest, StampChangesWithTheFile) {
  EXPECT_EQ(configStamp(conf()), "");
  writeFile(conf(), "server = a\n", 0640);
  // Access time first, then modification time. They differ in the nanoseconds, so a stamp built
  // from the wrong one would fail.
  struct timespec ts[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, conf().c_str(), ts, 0);
  // Seconds and nine digits of nanoseconds run together, then the 11 bytes of "server = a" with
  // its line end, then the mode.
  EXPECT_EQ(configStamp(conf()), "1700000000123456789/11/-rw-r-----");
  ::chmod(conf().c_str(), 0600);
  // chmod leaves modification time and size alone, so the mode has to be in the stamp for a change
  // of access to show.
  EXPECT_EQ(configStamp(conf()), "1700000000123456789/11/-rw-------");
}

class InstallAnswersTest : public tempDir {
 protected:
  void SetUp() override {
    // Must run first: the registry path below is built from root_.
    tempDir::SetUp();
    reg_ = std::make_unique<platform::registry>(root_ + "/registry");
  }
  // Adds to the values already under the key and does not clear them; FailuresLeaveTheAnswers
  // relies on Server staying between calls.
  void answers(std::initializer_list<std::pair<const char*, const char*>> vals) {
    auto k = reg_->create(platform::rootHive::HKLM, kInstallKey);
    ASSERT_TRUE(k);
    for (auto& [n, v] : vals) ASSERT_TRUE(k->setString(n, v));
  }
  // Tells an emptied value, "", from one that is not there. The key itself must exist, since the
  // opened key is used without a check.
  std::string answer(const char* name) {
    return reg_->open(platform::rootHive::HKLM, kInstallKey)->stringValue(name).value_or("<missing>");
  }
  std::unique_ptr<platform::registry> reg_;
};

TEST_F(InstallAnswersTest, WrittenAndEmptied) {
  answers({{"Server", "  kyv.lan "},
           {"Port", "8443"},
           {"Token", "tok"},
           {"Fingerprint", "fp"},
           {"EnrollLink", "https://kyv.lan/e/1"},
           {"Channel", "poll"},
           {"Tags", "a,b"},
           {"Dev", "1"}});
  EXPECT_EQ(materializeInstallSettings(dir_, *reg_), "the installer's answers were written to " + conf());
  auto c = Load(dir_).value();
  EXPECT_EQ(c.Server, "kyv.lan");
  EXPECT_EQ(c.Port, 8443);
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.Fingerprint, "fp");
  EXPECT_EQ(c.Enroll, "https://kyv.lan/e/1");
  EXPECT_EQ(c.Channel, "poll");
  EXPECT_EQ(c.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.Dev);
  // These five are emptied but not deleted. The other answers stay in the registry although they
  // were written to agent.conf too.
  for (const char* n : {"Server", "Port", "Fingerprint", "EnrollLink", "Token"}) EXPECT_EQ(answer(n), "") << n;
  EXPECT_EQ(answer("Channel"), "poll");
  EXPECT_EQ(answer("Tags"), "a,b");
  EXPECT_EQ(answer("Dev"), "1");
  // Once moved, a second run does nothing.
  EXPECT_EQ(materializeInstallSettings(dir_, *reg_), "");
}

// An answer that does not fit is left out without stopping the rest: port 70000, "WebSocket" in
// mixed case, and "true" for Dev, which needs "1" as in the test above.
TEST_F(InstallAnswersTest, ConditionsOfEachAnswer) {
  struct {
    std::initializer_list<std::pair<const char*, const char*>> vals;
    // A null pointer means there is no agent.conf when the case starts.
    const char* conf;  // agent.conf before
    bool written;
    Config want;
  } cases[] = {
      // An invalid port answer writes no port; answers without a server seed only the link.
      {{{"Server", "s"}, {"Port", "70000"}},
       nullptr,
       true,
       [] {
         Config c;
         c.Server = "s";
         return c;
       }()},
      {{{"Server", "s"}, {"Port", "+443"}},
       nullptr,
       true,
       [] {
         Config c;
         c.Server = "s";
         c.Port = 443;
         return c;
       }()},
      {{{"EnrollLink", "L"}, {"Token", "t"}, {"Port", "1"}, {"Fingerprint", "f"}},
       nullptr,
       true,
       [] {
         Config c;
         // Token, port and fingerprint belong to a server answer; without one they are ignored and
         // only the link is written.
         c.Enroll = "L";
         return c;
       }()},
      {{{"Server", "s"}, {"Channel", "WebSocket"}, {"Dev", "true"}},
       nullptr,
       true,
       [] {
         Config c;
         c.Server = "s";
         return c;
       }()},
      {{{"Server", "s"}, {"Channel", "websocket"}, {"Tags", "x"}},
       "channel = poll\ntags = y\n",
       true,
       [] {
         Config c;
         c.Server = "s";
         // The file names no centre, so the server answer is taken, but keys it already sets win
         // over the answers: poll and "y" stay.
         c.Channel = "poll";
         c.Tags = {"y"};
         return c;
       }()},
      // agent.conf already names a centre: nothing changes.
      {{{"Server", "s"}},
       "server = mine\n",
       false,
       [] {
         Config c;
         c.Server = "mine";
         return c;
       }()},
      {{{"Server", "s"}},
       "enroll = mine\n",
       false,
       [] {
         Config c;
         // An enrolment link in the file names a centre just as a server does.
         c.Enroll = "mine";
         return c;
       }()},
      {{{"Channel", "poll"}}, nullptr, false, Config{}},
  };
  for (const auto& c : cases) {
    // Registry and file are cleared so that no answer or setting of the previous case leaks into
    // this one.
    fs::remove_all(root_ + "/registry");
    fs::remove(conf());
    answers(c.vals);
    if (c.conf) writeFile(conf(), c.conf);
    std::string note = materializeInstallSettings(dir_, *reg_);
    EXPECT_EQ(!note.empty(), c.written) << note;
    EXPECT_EQ(Load(dir_).value(), c.want) << note;
    bool hadServer = false;
    for (auto& [n, v] : c.vals) hadServer |= std::string(n) == "Server";
    // When nothing was moved, the answer must still be there. The case with only a channel has no
    // server answer to look at.
    if (!c.written && hadServer) {
      EXPECT_EQ(answer("Server"), "s");
    }
  }
}

TEST_F(InstallAnswersTest, FailuresLeaveTheAnswers) {
  // No key at all.
  EXPECT_EQ(materializeInstallSettings(dir_, *reg_), "");
  clearInstallEnroll(*reg_);
  EXPECT_FALSE(fs::exists(conf()));
  // An answer that would break the file is refused and stays.
  answers({{"Server", "s"}, {"Token", "a\r\nserver = other"}});
  EXPECT_EQ(materializeInstallSettings(dir_, *reg_),
            "the installer's answers could not be written to agent.conf: \"token\" = \"a\\r\\nserver = other\": "
            "a value may not hold a line break or a zero character");
  // One bad answer holds back all of them: the valid server is not written either, and it keeps
  // its place in the registry.
  EXPECT_EQ(answer("Server"), "s");
  // A broken agent.conf: Load fails, nothing is done.
  answers({{"Token", "t"}});
  writeFile(conf(), "port = x\n");
  // The token is harmless by now, so the unreadable file alone stops the move. No note is returned
  // for it.
  EXPECT_EQ(materializeInstallSettings(dir_, *reg_), "");
  EXPECT_EQ(answer("Server"), "s");
  // clearInstallEnroll empties only the link and the token.
  answers({{"EnrollLink", "L"}});
  clearInstallEnroll(*reg_);
  EXPECT_EQ(answer("EnrollLink"), "");
  EXPECT_EQ(answer("Token"), "");
  // Unlike a completed move, clearing after enrolment leaves the server answer in place.
  EXPECT_EQ(answer("Server"), "s");
}

}  // namespace
}  // namespace halvarine::agent
