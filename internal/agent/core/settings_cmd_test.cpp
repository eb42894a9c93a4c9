/*
 * Each test runs a command in process with memory streams for its output, then reads agent.conf
 * back from disk, so it checks the exit code, both texts and the stored settings together. The
 * fixture keeps a data folder under a temporary root and passes the commands a restart function
 * that just counts its calls and returns a preset result. The last test goes through mainEntry
 * instead, where the real restart acts on a platform root inside the temporary folder.
 */
#include "internal/agent/core/settings_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agent/core/cmdline.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/core/svchost.h"
#include "internal/platform/paths.h"
#include "internal/platform/service.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;

using testutil::readFile;

// One run of a command with its standard output and error caught.
struct run {
  // -1 is none of the exit codes 0, 1 and 2, so a run that was never filled in cannot pass for a
  // result.
  int code = -1;
  std::string out, err;
};

// Owns two memory streams and the buffers behind them. open_memstream allocates a buffer and keeps
// its pointer and length current in the given variables, but just at a flush or a close.
class captured {
 public:
  captured() : out_(::open_memstream(&outBuf_, &outLen_)), err_(::open_memstream(&errBuf_, &errLen_)) {}
  // Close before free: fclose may still write to the buffer and updates the pointer, which belongs
  // to the caller afterwards.
  ~captured() {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    std::free(outBuf_);
    std::free(errBuf_);
  }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  // The flush comes first because pointer and length are stale until then. The texts are copied,
  // so the result outlives the streams.
  run finish(int code) {
    std::fflush(out_);
    std::fflush(err_);
    return {code, std::string(outBuf_, outLen_), std::string(errBuf_, errLen_)};
  }

 private:
  // Each buffer and length is declared ahead of its stream: members are initialised in this order,
  // and the stream must find them ready when it takes their addresses.
  char* outBuf_ = nullptr;
  size_t outLen_ = 0;
  std::FILE* out_;
  char* errBuf_ = nullptr;
  size_t errLen_ = 0;
  std::FILE* err_;
};

// dir_ names a folder that SetUp does not create, so a command run against it has to make it.
class SettingsCmdTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"setcmd"};
  void SetUp() override {
    root_ = tmp_.str();
    dir_ = root_ + "/data";
  }

  run config(std::vector<std::string> args) {
    captured c;
    return c.finish(runConfig(args, c.out(), c.err()));
  }
  run setServer(std::vector<std::string> args, bool reenroll = false) {
    captured c;
    int code = runSetServer(
        args, reenroll,
        [this] {
          restarts_++;
          return restartResult_;
        },
        c.out(), c.err());
    return c.finish(code);
  }
  // Loads from disk at every call, so an assertion sees what the command wrote and no remembered
  // copy.
  Config settings() { return Load(dir_).value(); }
  std::string conf() { return dir_ + "/agent.conf"; }

  std::string root_, dir_;
  int restarts_ = 0;
  base::Status restartResult_ = base::ok();
};

// Standard output carries the bare path in both runs; the note about the creation goes to standard
// error and appears the first time only.
TEST_F(SettingsCmdTest, ConfigCreatesOnce) {
  auto first = config({"-data", dir_});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, conf() + "\n");
  EXPECT_EQ(first.err, "created with every setting as a commented example\n");
  EXPECT_TRUE(fs::exists(conf()));
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be access for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The double dash and the equals sign are accepted as another spelling of -data.
  auto second = config({"--data=" + dir_});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, conf() + "\n");
  EXPECT_EQ(second.err, "");

  auto bad = config({"-colour"});
  EXPECT_EQ(bad.code, 2);
  // 39 is the length of the message with its line break; the flag help that follows is searched
  // separately.
  EXPECT_EQ(bad.err.substr(0, 39), "flag provided but not defined: -colour\n");
  EXPECT_NE(bad.err.find("  -data string\n    \tdata directory (default "), std::string::npos) << bad.err;
  // A data directory that cannot be made.
  std::ofstream(root_ + "/file") << "x";
  // The parent is a regular file, so making the folder fails even for root, whom permission bits
  // would not stop.
  auto failed = config({"-data", root_ + "/file/sub"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with(root_ + "/file/sub/agent.conf: open ")) << failed.err;
}

// Checks the settings after three runs on the same file: a full set of flags, a run that names
// just another host, and a host given both as word and as flag.
TEST_F(SettingsCmdTest, SetServerWritesWhatItIsGiven) {
  const std::string said =
      "written to " + conf() +
      "\nThe agent reads the file again within a few seconds (identity kept if the same KYV answers at the new "
      "address).\nCheck with: halvarine-agent status\n";
  auto r = setServer({"kyv.lan", "-port", "8443", "-data", dir_, "-fingerprint=fp1", "-token", "t1", "-proxy", "none",
                      "-source-ip", "10.0.0.5", "-dev"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, said);
  Config c = settings();
  EXPECT_EQ(c.Server, "kyv.lan");
  EXPECT_EQ(c.Port, 8443);
  EXPECT_EQ(c.Fingerprint, "fp1");
  EXPECT_EQ(c.Token, "t1");
  // "none" reads back as an optional that holds an empty text, which is not the same as an
  // optional without a value.
  EXPECT_EQ(c.Proxy, std::optional<std::string>(""));
  EXPECT_EQ(c.SourceIP, "10.0.0.5");
  EXPECT_TRUE(c.Dev);
  // The value lands where the template shows its example.
  EXPECT_NE(readFile(conf()).find("(name or IP address).\r\nserver = kyv.lan\r\n"), std::string::npos);

  // Again without port and fingerprint: both go; token, proxy and source address stay.
  ASSERT_TRUE(UpdateConfig(dir_, {{"enroll", "https://kyv.lan/e/1"}}));
  r = setServer({"other.lan", "-data", dir_});
  EXPECT_EQ(r.code, 0) << r.err;
  c = settings();
  EXPECT_EQ(c.Server, "other.lan");
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.Fingerprint, "");
  EXPECT_EQ(c.Token, "t1");
  EXPECT_EQ(c.Proxy, std::optional<std::string>(""));
  EXPECT_EQ(c.SourceIP, "10.0.0.5");
  // The enroll entry was put into the file just before this run; naming another server removes it
  // too.
  EXPECT_EQ(c.Enroll, "");
  EXPECT_EQ(restarts_, 0);

  // The flag beats the word; words after the flags are ignored.
  r = setServer({"word.lan", "-server", "flag.lan", "-data", dir_, "trailing", "-port", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(settings().Server, "flag.lan");
  // Parsing stops at "trailing", so the "-port 1" after it is never read and the port stays unset.
  EXPECT_EQ(settings().Port, 0);
}

// Wrong use gives 2 and a value the settings refuse gives 1; either way agent.conf must stay byte
// for byte as it was. The file is filled first so that there is something to preserve.
TEST_F(SettingsCmdTest, SetServerRefusals) {
  ASSERT_TRUE(UpdateConfig(dir_, {{"server", "keep.lan"}, {"port", "444"}}));
  const std::string before = readFile(conf());
  const std::string usage =
      "usage: halvarine-agent set-server <host[:port]> [-port \u2026] [-token \u2026] [-fingerprint \u2026] [-proxy "
      "\u2026] [-source-ip \u2026]\n";
  // The line numbers in the expected messages follow the layout of agent.conf, so a line added
  // above port or proxy shifts them. The last case holds a line break, which would otherwise add a
  // setting line of its own.
  struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"-data", dir_}, 2, usage},
      {{"-data", dir_, "-port", "8443"}, 2, usage},
      {{"h", "-port", "abc", "-data", dir_}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"h", "-unknown", "-data", dir_}, 2, "flag provided but not defined: -unknown\n"},
      {{"h", "-data"}, 2, "flag needs an argument: -data\n"},
      {{"h", "-dev=maybe", "-data", dir_}, 2, "invalid boolean value \"maybe\" for -dev: parse error\n"},
      {{"h", "-port", "70000", "-data", dir_},
       1,
       "agent.conf would not be readable after this change: line 12: port = \"70000\" is not a number between 1 and "
       "65535\n"},
      {{"h", "-proxy", "https://p:1", "-data", dir_},
       1,
       "agent.conf would not be readable after this change: line 23: proxy = \"https://p:1\": write http://host:port, "
       "or none\n"},
      {{"x\r\ndev = true", "-data", dir_},
       1,
       "\"server\" = \"x\\r\\ndev = true\": a value may not hold a line break or a zero character\n"},
  };
  for (const auto& c : cases) {
    auto r = setServer(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    // Only the first line is compared, since help may follow. Without a line break, npos + 1 wraps
    // to 0 and the empty text fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(conf()), before);
  }
  // The marker belongs to reenroll; a refused set-server must not leave one behind.
  EXPECT_FALSE(fs::exists(dir_ + "/reenrol.pending"));
}

// reenroll works in three steps: settings, marker, restart. The cases stop it after the second
// step, let it finish, then make the third and the second step fail.
TEST_F(SettingsCmdTest, Reenroll) {
  ASSERT_TRUE(UpdateConfig(dir_, {{"server", "old.lan"}, {"token", "old-token"}}));
  const std::string prepared =
      "new enrolment prepared: the old one and the data queued for the old KYV go at the next "
      "start of the service\n";
  // -no-restart: the settings and the marker, the service untouched.
  auto r = setServer({"new.lan", "-data", dir_, "-no-restart"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "written to " + conf() + "\n" + prepared);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(settings().Server, "new.lan");
  EXPECT_EQ(settings().Token, "");  // reenroll without a token removes it
  EXPECT_EQ(readFile(dir_ + "/reenrol.pending"), "agent.conf names another KYV\n");

  // With the restart.
  r = setServer({"new.lan", "-data", dir_, "-token", "t2"}, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "written to " + conf() + "\n" + prepared + "service restarted; check with: halvarine-agent status\n");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(settings().Token, "t2");

  // A service that is not installed.
  restartResult_ = base::fail("the service KYVHalvarineAgent is not installed");
  // The restart is the last step, so its failure gives exit code 1 with the settings and the
  // marker already written.
  r = setServer({"new.lan", "-data", dir_}, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "service restart: the service KYVHalvarineAgent is not installed \u2014 restart the agent service by "
            "hand\n");
  // The count runs through the whole test: one successful restart before, plus this failed
  // attempt.
  EXPECT_EQ(restarts_, 2);

  // The marker cannot be written: the settings are, the service is not restarted.
  fs::remove(dir_ + "/reenrol.pending");
  // A folder with a file in it cannot be overwritten by a marker file, whatever rights the test
  // runs with.
  fs::create_directory(dir_ + "/reenrol.pending");
  std::ofstream(dir_ + "/reenrol.pending/x") << "x";
  r = setServer({"third.lan", "-data", dir_}, true);
  EXPECT_EQ(r.code, 1);
  // The first 41 characters are the command's own words; the system's reason after them can vary.
  EXPECT_EQ(r.err.substr(0, 41), "the new enrolment could not be prepared: ");
  EXPECT_EQ(settings().Server, "third.lan");
  EXPECT_EQ(restarts_, 2);

  // The usage names the command.
  r = setServer({}, true);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.substr(0, 33), "usage: halvarine-agent reenroll <");
}

// The command line with the settings wired in, against the stand-in service host.
TEST_F(SettingsCmdTest, ThroughTheCommandLineAndServiceHost) {
  // The platform root is shared by the whole process, so the old one is kept and put back at the
  // end for the tests that follow.
  std::string oldRoot = platform::platformRoot();
  platform::setPlatformRoot(root_ + "/platform");

  EXPECT_EQ(mainEntry({"set-server", "kyv.lan", "-port", "8443", "-data", dir_}), 0);
  EXPECT_EQ(settings().Server, "kyv.lan");
  EXPECT_EQ(settings().Port, 8443);
  // Succeeds although no service is installed yet, because -no-restart skips that step.
  EXPECT_EQ(mainEntry({"reenroll", "kyv2.lan", "-no-restart", "-data", dir_}), 0);
  EXPECT_EQ(settings().Server, "kyv2.lan");
  EXPECT_TRUE(fs::exists(dir_ + "/reenrol.pending"));
  // Not installed: the restart fails and the administrator is told to restart by hand.
  EXPECT_EQ(mainEntry({"reenroll", "kyv3.lan", "-data", dir_}), 1);
  // Installed and stopped: the restart only starts it.
  ASSERT_TRUE(platform::installService(kServiceName, "", {}));
  EXPECT_EQ(mainEntry({"reenroll", "kyv4.lan", "-data", dir_}), 0);
  // The log has no stop entry, since the freshly installed service was not running.
  EXPECT_EQ(platform::controlLog(kServiceName), std::vector<std::string>{"start"});
  // set-server never restarts.
  EXPECT_EQ(mainEntry({"set-server", "kyv5.lan", "-data", dir_}), 0);
  // Still the single entry from the reenroll above, so set-server added none.
  EXPECT_EQ(platform::controlLog(kServiceName), std::vector<std::string>{"start"});
  EXPECT_EQ(mainEntry({"config", "-data", dir_}), 0);

  platform::setPlatformRoot(oldRoot);
}

}  // namespace
}  // namespace halvarine::agent
