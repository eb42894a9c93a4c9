#include "internal/agent/probes/parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace halvarine::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

std::string captured(const std::string& name) {
  std::ifstream f(std::string(HALVARINE_SOURCE_DIR) + "/internal/agent/probes/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(ProbeParseKeyValueTest, CapturedOutputs) {
  // Format-List of two shares: CR LF lines, leading and trailing blank lines, a wrapped value, an
  // empty value that opens a section closed by the next line, colons inside values.
  auto smb = parseKeyValue(captured("formatlist_smbshare.txt"));
  ASSERT_EQ(smb.size(), 2u);
  EXPECT_EQ(smb[0].at("Description"), "Team shares for the finance group, kept on the second volume since 2021");
  EXPECT_EQ(smb[0].at("Path"), "D:\\Shares");
  EXPECT_EQ(smb[0].at("Remark"), "contact at 10:30: helpdesk");
  EXPECT_FALSE(smb[0].contains("PresetPathAcl"));
  EXPECT_EQ(smb[0].at("EncryptData"), "True");
  EXPECT_EQ(smb[0].size(), 10u);
  EXPECT_EQ(smb[1].at("Name"), "IPC$");
  EXPECT_FALSE(smb[1].contains("Path"));
  EXPECT_EQ(smb[1].at("Description"), "Remote IPC");

  // wevtutil gl: nested sections, a key without value at the top level.
  auto gl = parseKeyValue(captured("wevtutil_gl.txt"));
  ASSERT_EQ(gl.size(), 1u);
  EXPECT_THAT(gl[0],
              ElementsAre(Pair("channelAccess", "O:BAG:SYD:(A;;0xf0005;;;SY)(A;;0x5;;;BA)(A;;0x1;;;S-1-5-32-573)"),
                          Pair("enabled", "true"), Pair("isolation", "Custom"), Pair("logging.autoBackup", "false"),
                          Pair("logging.logFileName", "%SystemRoot%\\System32\\Winevt\\Logs\\Security.evtx"),
                          Pair("logging.maxSize", "20971520"), Pair("logging.retention", "false"),
                          Pair("name", "Security"), Pair("publishing.fileMax", "1"), Pair("type", "Admin")));

  // w32tm: times of day and addresses keep their colons.
  auto tm = parseKeyValue(captured("w32tm_status.txt"));
  ASSERT_EQ(tm.size(), 1u);
  EXPECT_EQ(tm[0].at("Last Successful Sync Time"), "12/27/2026 10:15:03 PM");
  EXPECT_EQ(tm[0].at("ReferenceId"), "0x0A000001 (source IP:  10.0.0.1)");
  EXPECT_EQ(tm[0].at("Stratum"), "4 (secondary reference - syncd by (S)NTP)");
  EXPECT_EQ(tm[0].size(), 9u);
}

TEST(ProbeParseKeyValueTest, LineRules) {
  struct kvCase {
    std::string name;
    std::string text;
    probeRows want;
  };
  const kvCase cases[] = {
      {"nothing", "\n\n  \n", {}},
      {"two records", "A : 1\n\nA : 2\n\n\n", {{{"A", "1"}}, {{"A", "2"}}}},
      {"later replaces", "A : 1\nA : 2\n", {{{"A", "2"}}}},
      {"drive and url", "Path : C:\\x\nUrl : https://h:8443/p\n", {{{"Path", "C:\\x"}, {"Url", "https://h:8443/p"}}}},
      {"indented key with blank joins", "Msg : first\n  then this: more\n", {{{"Msg", "first then this: more"}}}},
      {"indented key without blank is a key", "Msg : first\n  Other: more\n", {{{"Msg", "first"}, {"Other", "more"}}}},
      {"indented dotted key is a key", "Msg : first\n  a.b c: more\n", {{{"Msg", "first"}, {"a.b c", "more"}}}},
      {"no last key drops", "  loose text\nA : 1\n", {{{"A", "1"}}}},
      {"equals is no key", "A : 1\nx=y: z\n", {{{"A", "1 x=y: z"}}}},
      {"quote is no key", "A : 1\n'q': z\n", {{{"A", "1 'q': z"}}}},
      {"section then deeper",
       "s:\n  a: 1\n    b:\n      c: 2\n  d: 3\ne: 4\n",
       {{{"s.a", "1"}, {"s.b.c", "2"}, {"s.d", "3"}, {"e", "4"}}}},
      {"tabs", "\tA:\t1\t\n", {{{"A", "1"}}}},
      {"colon at end", "A:\nB: 2\n", {{{"B", "2"}}}},
      {"continuation after empty value is dropped", "A:\n  more words\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseKeyValue(c.text), c.want);
  }
}

TEST(ProbeParseKeyValueEqTest, SystemctlShow) {
  auto rows = parseKeyValueEq(captured("systemctl_show.txt"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("ExecStart"),
            "{ path=/usr/sbin/nginx ; argv[]=/usr/sbin/nginx -g daemon on; master_process on; ; ignore_errors=no ; "
            "start_time=[Sun 2026-12-27 21:02:11 UTC] ; stop_time=[n/a] ; pid=812 ; code=(null) ; status=0/0 }");
  EXPECT_EQ(rows[0].at("Environment"), "DB_URL=postgres://app:s3cretPass@db1/app");
  EXPECT_EQ(rows[0].at("DropInPaths"), "");
  EXPECT_EQ(rows[0].size(), 12u);
  EXPECT_EQ(parseKeyValueEq("A=1\n\n  B = 2 \n"), (probeRows{{{"A", "1"}}, {{"B", "2"}}}));
  EXPECT_TRUE(parseKeyValueEq("no equals\n = x\n").empty());
}

TEST(ProbeParseMysqldTest, VariableTable) {
  auto rows = parseMysqldVariables(captured("mariadbd_help.txt"));
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.at("allow-suspicious-udfs"), "FALSE");
  EXPECT_EQ(r.at("wsrep-trx-fragment-unit"), "bytes");
  EXPECT_EQ(r.at("wsrep-start-position"), "00000000-0000-0000-0000-000000000000:-1");
  // A name printed without a value.
  EXPECT_EQ(r.at("wsrep-status-file"), "");
  // The table ends at the blank line: the closing advice is not read.
  EXPECT_FALSE(r.contains("To"));
  EXPECT_FALSE(r.contains("and"));
  EXPECT_EQ(r.size(), 64u);

  EXPECT_TRUE(parseMysqldVariables("allow-x FALSE\n").empty());
  EXPECT_TRUE(parseMysqldVariables("Variables (--variable-name=value)\nallow-x FALSE\n").empty());
  EXPECT_EQ(parseMysqldVariables("Variables (--variable-name=value)\n---- ----\nname\ta b \n\nlater 1\n"),
            (probeRows{{{"name", "a b"}}}));
}

TEST(ProbeParsePropertiesTest, JavaProperties) {
  auto rows = parseProperties(captured("serverinfo.properties"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].at("server.info"), ::testing::StartsWith("Apache Tomcat/10.1."));
  EXPECT_EQ(rows[0].size(), 4u);
  struct propCase {
    std::string text;
    probeRows want;
  };
  const propCase cases[] = {
      {"server.info=Apache Tomcat/9.0.85\r\n", {{{"server.info", "Apache Tomcat/9.0.85"}}}},
      {"a\\:b = c\n", {{{"a\\:b", "c"}}}},
      {"a = one \\\n    two\n", {{{"a", "one two"}}}},
      {"a = one \\\n# not a comment\n", {{{"a", "one # not a comment"}}}},
      {"  ! comment\n# c\n\nkey value\n:x\n", {}},
      {"k: v=w\nk=later\n", {{{"k", "later"}}}},
      {"last \\", {}},
      {"\f\tk=v\\", {{{"k", "v\\"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseProperties(c.text), c.want);
  }
}

}  // namespace
}  // namespace halvarine::agent
