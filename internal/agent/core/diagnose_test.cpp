#include "internal/agent/core/diagnose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;

using halvarine::testutil::readFile;

TEST(Scrub, HidesSecrets) {
  std::vector<std::string> hidden = {"  s3cr3tTk  ", "abc"};
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"msg=x token-echo=s3cr3tTk", "msg=x token-echo=(hidden)"},
      {"note abc stays", "note abc stays"},
      {"link kyvorb://enrol?c=1&d=2 end", "link kyvorb://(hidden) end"},
      {"'kyvorb://x'", "'kyvorb://(hidden)'"},
      {"password=hunter2 next", "password=(hidden) next"},
      {"PassWord : \"hunter2\", more", "PassWord : \"(hidden)\", more"},
      {"{\"secret\": \"v\"}", "{\"secret\": \"(hidden)\"}"},
      {"code=1234&x=1", "code=(hidden)&x=1"},
      {"xcode=1234", "xcode=1234"},
      {"access_token=abcd", "access_token=(hidden)"},
      {"db_password: pw1;", "db_password: (hidden);"},
      {"client_secret='zz'", "client_secret='(hidden)'"},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: (hidden) (hidden)"},
      {"header bearer abc.def", "header bearer (hidden)"},
      {"Basic dXNlcjpwdw==", "Basic (hidden)"},
      {"proxy = http://user:pa55@proxy.local:3128", "proxy = http://(hidden)@proxy.local:3128"},
      {"https://kyv.example:8443/agent", "https://kyv.example:8443/agent"},
      {"password=a password=b", "password=(hidden) password=(hidden)"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in, hidden), c.want) << c.in;
}

TEST(ZoneOffset, Forms) {
  EXPECT_EQ(zoneOffsetText(3600), "+1:00");
  EXPECT_EQ(zoneOffsetText(19800), "+5:30");
  EXPECT_EQ(zoneOffsetText(-12600), "-3:30");
  EXPECT_EQ(zoneOffsetText(0), "+0:00");
}

class DiagDir : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"diagtest"};
  void SetUp() override {
    root_ = tmp_.str();
    data_ = root_ + "/data";
    fs::create_directories(data_ + "/logs");
  }
  void TearDown() override { fs::permissions(root_, fs::perms::owner_all); }
  void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }
  std::string root_, data_;
};

TEST_F(DiagDir, TailLines) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "line " + std::to_string(i) + "\n";
  write(root_ + "/a", many);
  auto t = tailLines(root_ + "/a", 4000, 1048576);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 4000u);
  EXPECT_EQ(t->back(), "line 4999");

  std::string big = "first partial line\n" + std::string(1048576, 'x') + "\nlast\r\n";
  write(root_ + "/b", big);
  auto b = tailLines(root_ + "/b", 4000, 1048576);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);  // the partial first line read is dropped
  EXPECT_EQ(b->back(), "last");

  write(root_ + "/c", "");
  auto c = tailLines(root_ + "/c", 10, 100);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::vector<std::string>{""});
  EXPECT_FALSE(tailLines(root_ + "/missing", 10, 100));
}

TEST_F(DiagDir, ReportWithoutSettingsOrService) {
  auto text = diagnosticReport(base::context::background(), data_, "1.2", std::nullopt,
                               base::Error("open pipe: refused"), false);
  EXPECT_EQ(text.substr(0, text.find('\n')), "KYV Halvarine Server Agent - diagnostic report");
  EXPECT_NE(text.find("\n== Settings file ==\nfile:             " + data_ +
                      "/agent.conf\n"
                      "the file does not exist: no KYV server is set, the agent waits and sends nothing\n"
                      "no KYV server is set in the file\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the service does not answer: open pipe: refused\n"), std::string::npos);
  EXPECT_NE(text.find("== Connection test (made now by this command) ==\nskipped: no KYV server is known\n"),
            std::string::npos);
  EXPECT_NE(text.find(data_ + "/logs/agent.log cannot be read: "), std::string::npos);
}

TEST_F(DiagDir, ReportHidesWhatSettingsAndLogHold) {
  write(data_ + "/agent.conf",
        "server = 127.0.0.1\nport = 1\ntoken = T0k3nABC\nenroll = kyvorb://enrol/xyz\n"
        "proxy = http://pxuser:pxpass@127.0.0.1:9\nsource_ip = 203.0.113.9\ntags = a, b\n");
  std::string log;
  for (int i = 0; i < 50; ++i) log += "time=t level=INFO msg=tick n=" + std::to_string(i) + "\n";
  log += "time=t level=WARN msg=\"enrol\" echo=T0k3nABC password=hunter2 access_token=at0k\n";
  log += "time=t level=INFO msg=long v=" + std::string(700, 'v') + "\n";
  write(data_ + "/logs/agent.log", log);
  fs::create_directories(data_ + "/spool");
  write(data_ + "/spool/1.jsonl", std::string(2048, 's'));

  Status rec;
  rec.phase = "enrolled";
  rec.server = "https://127.0.0.1:1";
  rec.proxy = "none";
  rec.uptime_s = 65;
  auto text = diagnosticReport(base::context::background(), data_, "1.2", rec, std::nullopt, false);
  for (const char* secret : {"T0k3nABC", "kyvorb://enrol", "pxuser", "pxpass", "hunter2", "at0k"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("  token            is set (not shown)\n"), std::string::npos);
  EXPECT_NE(text.find("  enroll           is set (not shown)\n"), std::string::npos);
  EXPECT_NE(text.find("  server =         127.0.0.1\n"), std::string::npos);
  EXPECT_NE(text.find("  tags =           a, b\n"), std::string::npos);
  EXPECT_NE(text.find("state:            enrolled\n"), std::string::npos);
  EXPECT_NE(text.find("uptime:           1m5s\n"), std::string::npos);
  EXPECT_NE(text.find("clock difference: not measured"), std::string::npos);
  EXPECT_NE(text.find("PROBLEM:          source_ip 203.0.113.9 is not one of them\n"), std::string::npos);
  EXPECT_NE(text.find("queue on disk:    1 file(s), 2 KB\n"), std::string::npos);
  EXPECT_NE(text.find("-- warnings, errors and connection changes (last 1) --\n"), std::string::npos);
  EXPECT_NE(text.find("-- last 40 lines --\n"), std::string::npos);
  EXPECT_NE(text.find("  time=t level=INFO msg=long v=" + std::string(600 - 29, 'v') + " \u2026\n"), std::string::npos);
  EXPECT_EQ(text.find("n=11\n"), std::string::npos);  // older than the last 40
  EXPECT_NE(text.find("n=12\n"), std::string::npos);
}

TEST_F(DiagDir, EmptyLogAndLoopbackSource) {
  write(data_ + "/agent.conf", "source_ip = 127.0.0.1\n");
  write(data_ + "/logs/agent.log", "");
  auto text = diagnosticReport(base::context::background(), data_, "1", std::nullopt, base::Error("x"), false);
  EXPECT_EQ(text.find("PROBLEM:          source_ip"), std::string::npos);  // on an interface, though not listed
  EXPECT_NE(text.find("-- warnings, errors and connection changes (last 0) --\n-- last 1 lines --\n  \n"),
            std::string::npos)
      << text;
}

TEST_F(DiagDir, WritingTheReport) {
  auto p = writeReport("a\nb\n", root_ + "/r.txt", "unused.txt", root_);
  ASSERT_TRUE(p);
  EXPECT_EQ(readFile(*p), "a\r\nb\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(writeReport("a\n", root_ + "/missing/r.txt", "d.txt", root_));

  // The default name in a folder that cannot be written falls back to the temporary folder,
  // under a fresh name: a planted link of the plain name is never followed.
  fs::create_directories(root_ + "/tmp");
  fs::create_symlink(root_ + "/victim", root_ + "/tmp/report.txt");
  auto t = writeReport("x\n", "", root_ + "/unwritable/report.txt", root_ + "/tmp");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(fs::path(*t).parent_path(), fs::path(root_ + "/tmp"));
  EXPECT_NE(*t, root_ + "/tmp/report.txt");
  EXPECT_FALSE(fs::exists(root_ + "/victim"));
  EXPECT_EQ(readFile(*t), "x\r\n");
  ASSERT_EQ(::stat(t->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagDir, processCommand) {
  char* ob = nullptr;
  char* eb = nullptr;
  size_t on = 0, en = 0;
  FILE* out = open_memstream(&ob, &on);
  FILE* err = open_memstream(&eb, &en);
  int code = runDiagnose({"-data", data_, "-out", root_ + "/nope/r.txt"}, out, err);
  std::fclose(out);
  std::fclose(err);
  std::string o(ob, on), e(eb, en);
  std::free(ob);
  std::free(eb);
  EXPECT_EQ(code, 1);
  EXPECT_NE(o.find("KYV Halvarine Server Agent - diagnostic report"), std::string::npos);
  EXPECT_EQ(e.substr(0, 44), "\nthe report could not be written to a file: ");

  FILE* null = std::fopen("/dev/null", "w");
  EXPECT_EQ(runDiagnose({"-bogus"}, null, null), 2);
  code = runDiagnose({"-data", data_, "-out", root_ + "/r.txt"}, null, null);
  std::fclose(null);
  EXPECT_EQ(code, 0);
  EXPECT_NE(readFile(root_ + "/r.txt").find("\r\n== Settings file ==\r\n"), std::string::npos);
}

}  // namespace
}  // namespace halvarine::agent
