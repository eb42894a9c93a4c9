/*
 * Checks the parsing functions on literal text, then runs the container and firewall probes end to
 * end on a test's own C: drive. A test first places client programs, sockets and files at Linux
 * paths through the fixture, then runs a probe by its id and reads the observation it emitted.
 * Since readers are made anew at each run, a test can change the drive and run again to see the
 * difference. The fake crictl logs its arguments, so tests can also check which calls were made
 * and in what order.
 */
#include "internal/agent/probes/cri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/runner.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CRIParseTest, InspectStreamsStatesAndTables) {
  // Five kinds of input share one stream: a full record, one with an empty id, a list, a plain
  // record and broken text. The record with the empty id is dropped, and reading stops at "not
  // json", so "d" is lost while the records before it stay. That leaves a, b, the list's second
  // element and c.
  auto recs = parseCRIInspect(R"({"info":{"pid":41,"config":{"linux":{"security_context":{"privileged":true}}}},
    "status":{"id":"a","mounts":[{"containerPath":"/data","hostPath":"/srv","readonly":true}]}}
    {"status":{"id":""}}
    [{"status":{"id":"b"}},{"info":{"pid":"x"}}]
    {"status":{"id":"c"}} not json {"status":{"id":"d"}})");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].id, "a");
  EXPECT_EQ(recs[0].pid, 41);
  EXPECT_TRUE(recs[0].privileged);
  ASSERT_EQ(recs[0].mounts.size(), 1u);
  EXPECT_EQ(recs[0].mounts[0].hostPath, "/srv");
  EXPECT_TRUE(recs[0].mounts[0].readonly);
  EXPECT_EQ(recs[1].id, "b");
  EXPECT_EQ(recs[2].id, "");  // a list's elements are all taken
  EXPECT_EQ(recs[3].id, "c");
  EXPECT_TRUE(parseCRIInspect("").empty());
  // An object cut off in the middle gives no record at all, not a half-filled one.
  EXPECT_TRUE(parseCRIInspect("{\"status\":").empty());

  // The CONTAINER_ prefix is dropped where present and the rest is put in lower case.
  EXPECT_EQ(criState("CONTAINER_RUNNING"), "running");
  EXPECT_EQ(criState("EXITED"), "exited");
  EXPECT_EQ(countNftTables(R"({"nftables":[{"metainfo":{}},{"table":{"name":"a"}},{"chain":{}},{"table":{}}]})"), 2);
  // This text is not JSON, so the tables are counted by searching for the exact characters
  // "table":{ in it. The third mention has a space before the brace and does not match, which
  // leaves 2.
  EXPECT_EQ(countNftTables(R"(x "table":{ y "table":{ "table": {)"), 2);
  EXPECT_EQ(countNftTables(R"({"nftables":7})"), 0);
}

// A test's own C: drive with the Linux paths the readers look at, and the fake crictl and k3s of
// testing/fakes.
class LinuxReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The seam is shared by the whole process, so a reader replaced in one test would stay in
    // place for the next without this reset.
    linuxReaderSeam() = linuxReaders{};
    for (int fd : sockets_) ::close(fd);
  }
  // The leading slash is cut because the mapped folder takes paths relative to the drive:
  // "/usr/bin/nft" becomes "usr/bin/nft". The path must not be empty, as substr(1) would throw.
  std::string host(const std::string& linuxPath) const { return c_.host(linuxPath.substr(1)); }
  // Puts the fake program at a Linux path, with its scripted answers beside it in a file of the
  // same name plus ".json". Installing again at the same path replaces both, which is how a test
  // changes the answers between two runs.
  void installFake(const std::string& name, const std::string& linuxPath, const bj::object& cfg) {
    fs::create_directories(fs::path(host(linuxPath)).parent_path());
    fs::copy_file(fs::path(HALVARINE_SOURCE_DIR) / "testing/fakes/crictl", host(linuxPath),
                  fs::copy_options::overwrite_existing);
    ::chmod(host(linuxPath).c_str(), 0755);
    // The name must be the last part of the path. A failed ASSERT leaves this helper but not the
    // calling test, which would then run on without the answers file.
    ASSERT_EQ(fs::path(linuxPath).filename(), name);
    std::ofstream(host(linuxPath) + ".json") << bj::serialize(cfg);
  }
  void script(const std::string& linuxPath, const std::string& body) {
    fs::create_directories(fs::path(host(linuxPath)).parent_path());
    std::ofstream(host(linuxPath)) << "#!/bin/sh\n" << body << "\n";
    ::chmod(host(linuxPath).c_str(), 0755);
  }
  // Binds a socket so that the path exists as a real socket. Nothing listens on it: the answers
  // come from the fake client. The descriptor stays open until TearDown or until the test closes
  // it.
  void socketAt(const std::string& linuxPath) {
    fs::create_directories(fs::path(host(linuxPath)).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string p = host(linuxPath);
    // The path has to be strictly shorter than the array, because the copy below brings no
    // terminating zero and relies on the one left by the zeroed struct.
    ASSERT_LT(p.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, p.data(), p.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    sockets_.push_back(fd);
  }
  void write(const std::string& linuxPath, const std::string& text) { c_.write(linuxPath.substr(1), text); }
  // The log holds one JSON array of arguments per line, one line per call. It grows over all runs
  // of a test, so back() is the latest call. A log that was never written gives an empty list.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      bj::value v = bj::parse(line);
      for (const auto& a : v.as_array()) args.emplace_back(a.as_string());
      out.push_back(std::move(args));
    }
    return out;
  }
  // Runs one probe as a plan item and returns what it emitted last. The result is a reference into
  // host_.emitted, so a value needed after another run is copied first, as the revision is in the
  // k3s test.
  const observationV2& run(const std::string& probe) {
    planItem it;
    it.id = "item-" + probe;
    it.publisher = "kyv";
    it.kind = "probe";
    // The source has to be filled before its members can be set through the arrow.
    it.source = planSource{};
    it.source->kind = "probe";
    it.source->probe_id = probe;
    runProbe(host_, base::context::background(), it, testutil::grantsOf({}));
    return host_.emitted.back();
  }
  static bj::object answer(std::string out, int exit = 0, std::string err = "") {
    return {{"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit", exit}};
  }
  // A listing of n containers (ids "c0000" up), with the pods they run in.
  static std::string listing(int n, int from = 0) {
    bj::array cs;
    for (int i = from; i < from + n; ++i) {
      char id[16];
      // Four digits keep the ids in the same order as text and as numbers, so the 512th container
      // from 0 is "c0511".
      std::snprintf(id, sizeof id, "c%04d", i);
      // Containers alternate between pod-0 and pod-1, the two ids that pods() knows. The labels
      // carry other names than the pod list, and the two image fields differ, so a test can tell
      // which source a row was filled from.
      cs.push_back(bj::object{
          {"id", id},
          {"podSandboxId", "pod-" + std::to_string(i % 2)},
          {"metadata", {{"name", std::string("app-") + id}}},
          {"image", {{"image", "sha256:abc"}, {"userSpecifiedImage", "nginx:1.25"}}},
          {"state", "CONTAINER_RUNNING"},
          {"labels", {{"io.kubernetes.pod.name", "label-pod"}, {"io.kubernetes.pod.namespace", "label-ns"}}}});
    }
    return bj::serialize(bj::object{{"containers", cs}});
  }
  static std::string pods() {
    return R"({"items":[{"id":"pod-0","metadata":{"name":"web","namespace":"shop"}},)"
           R"({"id":"pod-1","metadata":{"name":"db","namespace":"data"}}]})";
  }

  testutil::fakeFileHost host_;
  platform::testutil::mappedDir c_{'C'};
  // Must stay declared after c_, since members are initialised in order of declaration and this
  // one calls c_.host.
  std::string log_ = c_.host("crictl.log");
  std::vector<int> sockets_;
};

// On an empty drive the run still emits a complete data object with no rows and exit code 1, and
// the runtime falls back to "containerd".
TEST_F(LinuxReaderTest, NoClientProgram) {
  const auto& o = run("linux.cri_containers");
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.reasonCode, "not_found");
  EXPECT_THAT(o.errors, ElementsAre("no crictl and no k3s binary on this host"));
  const auto& d = o.data->as_object();
  EXPECT_EQ(d.at("exit_code").as_int64(), 1);
  EXPECT_TRUE(d.at("rows").as_array().empty());
  EXPECT_EQ(d.at("count").as_int64(), 0);
  EXPECT_EQ(d.at("backend").as_string(), "");
  EXPECT_EQ(d.at("runtime").as_string(), "containerd");
}

TEST_F(LinuxReaderTest, K3sOnlyWithItsSocket) {
  const std::string ep = "unix:///run/k3s/containerd/containerd.sock";
  socketAt("/run/k3s/containerd/containerd.sock");
  // The record covers c0000 alone, so that c0001 shows what a container without inspect data looks
  // like. The second and third mounts leave out "readonly" to test its default.
  bj::object inspect{
      {"records",
       {{"c0000",
         {{"info", {{"pid", 4242}}},
          {"status",
           {{"id", "c0000"},
            {"mounts", bj::array{bj::object{{"containerPath", "/a"}, {"hostPath", "/srv/a"}, {"readonly", true}},
                                 bj::object{{"containerPath", "/b"}, {"hostPath", "/srv/b"}},
                                 bj::object{{"containerPath", "/c"}, {"hostPath", "/srv/c"}}}}}}}}}}};
  installFake("k3s", "/usr/bin/k3s",
              {{"log", log_},
               {"endpoints", {{ep, {{"ps", answer(listing(2))}, {"pods", answer(pods())}, {"inspect", inspect}}}}}});
  const auto& o = run("linux.cri_containers");
  ASSERT_EQ(o.status, "ok") << ::testing::PrintToString(o.errors);
  const auto& d = o.data->as_object();
  EXPECT_EQ(d.at("runtime").as_string(), "k3s");
  EXPECT_EQ(d.at("backend").as_string(), "/usr/bin/k3s " + ep);
  // The count is of containers, not of rows, which are one per mount.
  EXPECT_EQ(d.at("count").as_int64(), 2);
  auto r = runs();
  // One endpoint takes three calls: the listing, the pods, and one inspect that names both
  // containers at once.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_THAT(r[0], ElementsAre("crictl", "--runtime-endpoint", ep, "ps", "-a", "-o", "json"));
  EXPECT_THAT(r[2], ElementsAre("crictl", "--runtime-endpoint", ep, "inspect", "-o", "json", "c0000", "c0001"));
  const auto& rows = d.at("rows").as_array();
  ASSERT_EQ(rows.size(), 4u);  // three mounts of c0000, and c0001 without an inspect record
  for (size_t i = 0; i < 3; ++i) {
    const auto& row = rows[i].as_object();
    EXPECT_EQ(row.at("id").as_string(), "c0000");
    EXPECT_EQ(row.at("pid").as_string(), "4242");
    EXPECT_EQ(row.at("pod").as_string(), "web");
    EXPECT_EQ(row.at("namespace").as_string(), "shop");
    EXPECT_EQ(row.at("state").as_string(), "running");
    EXPECT_EQ(row.at("image").as_string(), "nginx:1.25");
    // "rw" is the reverse of "readonly", and a mount that does not state it counts as writable.
    EXPECT_EQ(row.at("rw").as_string(), i == 0 ? "0" : "1");
  }
  EXPECT_EQ(rows[1].at("mount_source").as_string(), "/srv/b");
  // Boost.JSON keeps keys in insertion order, so this text fixes the order of the columns as well
  // as their values. Unknown pid, mount and "rw" stay empty, while "privileged" reads "0".
  EXPECT_EQ(bj::serialize(rows[3]),
            R"({"id":"c0001","image":"nginx:1.25","mount_dest":"","mount_source":"","name":"app-c0001",)"
            R"("namespace":"data","pid":"","pod":"db","privileged":"0","runtime":"k3s","rw":"","state":"running"})");

  // A change seen only in the inspect output leaves the revision where it was.
  int64_t rev = d.at("revision").as_int64();
  inspect["records"].as_object()["c0000"].as_object()["info"].as_object()["pid"] = 5151;
  installFake("k3s", "/usr/bin/k3s",
              {{"log", log_},
               {"endpoints", {{ep, {{"ps", answer(listing(2))}, {"pods", answer(pods())}, {"inspect", inspect}}}}}});
  const auto& again = run("linux.cri_containers");
  EXPECT_EQ(again.data->as_object().at("rows").as_array()[0].at("pid").as_string(), "5151");
  EXPECT_EQ(again.data->as_object().at("revision").as_int64(), rev);
}

TEST_F(LinuxReaderTest, TwoSocketsNoSocketAndFailures) {
  const std::string containerd = "unix:///run/containerd/containerd.sock", crio = "unix:///var/run/crio/crio.sock";
  socketAt("/run/containerd/containerd.sock");
  socketAt("/var/run/crio/crio.sock");
  installFake(
      "crictl", "/usr/bin/crictl",
      {{"log", log_},
       {"endpoints",
        {{containerd, {{"ps", answer(listing(2))}, {"pods", answer(pods())}, {"inspect", answer("")}}},
         {crio,
          {{"ps", answer(listing(1, 7))}, {"pods", answer("", 1, "pods: rpc error\n")}, {"inspect", answer("")}}}}}});
  // Both sockets are read in turn and their results joined: 2 and 1 containers make 3, runtimes
  // and backends are joined by commas, and errors follow the order of the reads. Failures beside
  // usable rows make the run "partial", though its exit code is still 1.
  const auto& two = run("linux.cri_containers");
  const auto& d = two.data->as_object();
  EXPECT_EQ(d.at("runtime").as_string(), "containerd,cri-o");
  EXPECT_EQ(d.at("backend").as_string(), "/usr/bin/crictl " + containerd + ",/usr/bin/crictl " + crio);
  EXPECT_EQ(d.at("count").as_int64(), 3);
  EXPECT_EQ(two.status, "partial");
  EXPECT_EQ(two.reasonCode, "source_unreadable");
  EXPECT_THAT(two.errors, ElementsAre("crictl inspect: no container in the output", "crictl pods: pods: rpc error",
                                      "crictl inspect: no container in the output"));
  const auto& rows = d.at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at("pod").as_string(), "label-pod");  // no pod list: from the labels
  EXPECT_EQ(rows[2].at("runtime").as_string(), "cri-o");
  EXPECT_EQ(d.at("exit_code").as_int64(), 1);

  // Without a socket, one read lets the client choose the runtime; a failing listing is an error.
  for (int fd : sockets_) ::close(fd);
  // Without this, TearDown would close the same numbers again, and by then they could belong to
  // other files.
  sockets_.clear();
  // Closing a Unix socket leaves its entry in the file system, so the paths must be removed for
  // the reader to find no socket.
  fs::remove(host("/run/containerd/containerd.sock"));
  fs::remove(host("/var/run/crio/crio.sock"));
  installFake("crictl", "/usr/bin/crictl",
              {{"log", log_}, {"endpoints", {{"", {{"ps", answer("", 1, std::string(2000, 'e'))}}}}}});
  const auto& failed = run("linux.cri_containers");
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.reasonCode, "source_unreadable");
  EXPECT_EQ(failed.data->as_object().at("runtime").as_string(), "containerd");
  ASSERT_EQ(failed.errors.size(), 1u);
  // The 2000 characters of standard error are cut to 512, with an ellipsis to mark the cut.
  EXPECT_EQ(failed.errors[0], "crictl ps: " + std::string(512, 'e') + "…");
  // The last call is still the listing: once it fails, neither pods nor inspect is asked for. No
  // endpoint argument is passed either.
  EXPECT_THAT(runs().back(), ElementsAre("ps", "-a", "-o", "json"));
}

TEST_F(LinuxReaderTest, SixHundredContainers) {
  installFake(
      "crictl", "/usr/local/bin/crictl",
      {{"endpoints", {{"", {{"ps", answer(listing(600))}, {"pods", answer(pods())}, {"inspect", answer("[]")}}}}}});
  const auto& o = run("linux.cri_containers");
  const auto& d = o.data->as_object();
  // The count keeps the full 600 although the rows stop at 512.
  EXPECT_EQ(d.at("count").as_int64(), 600);
  const auto& rows = d.at("rows").as_array();
  ASSERT_EQ(rows.size(), 512u);
  EXPECT_EQ(rows.front().at("id").as_string(), "c0000");
  EXPECT_EQ(rows.back().at("id").as_string(), "c0511");
  EXPECT_TRUE(d.at("truncated").as_bool());
  // The empty inspect list is an error of its own: the read stays partial.
  EXPECT_EQ(o.status, "partial");
}

TEST_F(LinuxReaderTest, FirewallWithRealNftInANetworkNamespace) {
  write("/fixture.nft",
        "table inet kyv_filter {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
        "  tcp dport 22 accept\n }\n}\ntable ip kyv_nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
        " }\n}\ntable ip6 kyv_raw {\n}\n");
  // Loads the fixture in a new network namespace, so the machine's own rules are neither read nor
  // changed. The fixture's path becomes $0 of the inner shell, which leaves "$@" as exactly the
  // arguments the probe passed. Creating the namespace needs the matching privilege, and a real
  // nft must be installed.
  script("/usr/sbin/nft",
         "exec unshare --net sh -c 'nft -f \"$0\" && exec nft \"$@\"' '" + host("/fixture.nft") + "' \"$@\"");
  const auto& o = run("linux.firewall_ruleset");
  ASSERT_EQ(o.status, "ok") << ::testing::PrintToString(o.errors);
  const auto& d = o.data->as_object();
  EXPECT_EQ(d.at("backend").as_string(), "nft");
  // One table each of the inet, ip and ip6 families; the last counts although it is empty.
  EXPECT_EQ(d.at("tables").as_int64(), 3);
  EXPECT_EQ(bj::serialize(d.at("tools")), R"(["nft"])");
  EXPECT_EQ(d.at("legacy").as_string(), "");
  EXPECT_THAT(std::string(d.at("stdout").as_string()), HasSubstr("\"kyv_nat\""));
  EXPECT_EQ(d.at("exit_code").as_int64(), 0);
}

TEST_F(LinuxReaderTest, FirewallLegacyTablesBoundsAndFailures) {
  // The blank line is skipped, which leaves the two names shown in the error below.
  write("/proc/net/ip_tables_names", "filter\nnat\n\n");
  // No save tool: an error, nothing kept.
  const auto& none = run("linux.firewall_ruleset");
  EXPECT_EQ(none.status, "error");
  EXPECT_EQ(none.reasonCode, "source_unreadable");
  EXPECT_THAT(none.errors, ElementsAre("legacy tables [filter nat] present but no iptables-legacy-save on this host"));
  EXPECT_EQ(none.data->as_object().at("backend").as_string(), "legacy");

  script("/usr/sbin/iptables-save", "printf '*filter\\n:INPUT ACCEPT [0:0]\\nCOMMIT\\n'");
  const auto& legacy = run("linux.firewall_ruleset");
  ASSERT_EQ(legacy.status, "ok") << ::testing::PrintToString(legacy.errors);
  const auto& d = legacy.data->as_object();
  EXPECT_EQ(d.at("backend").as_string(), "legacy");
  // The count comes from the kernel's list of names, filter and nat, as the save itself holds the
  // filter table alone.
  EXPECT_EQ(d.at("tables").as_int64(), 2);
  EXPECT_EQ(bj::serialize(d.at("tools")), R"(["iptables-save"])");
  EXPECT_EQ(d.at("legacy").as_string(), "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n");

  // 1.5 MiB of nft text that is not JSON: cut to the bound, tables counted in the text.
  fs::remove(host("/proc/net/ip_tables_names"));
  // The text is 2 × (786432 + 9) = 1572882 bytes. Its second table mark lies beyond the bound of
  // 1048576, so a count of 2 shows that tables are counted before the text is cut.
  write("/big.txt", std::string(786432, 'a') + "\"table\":{" + std::string(786432, 'b') + "\"table\":{");
  script("/usr/sbin/nft", "cat '" + host("/big.txt") + "'");
  const auto& big = run("linux.firewall_ruleset");
  EXPECT_EQ(big.status, "partial");
  EXPECT_EQ(big.reasonCode, "quota_exceeded");
  const auto& b = big.data->as_object();
  EXPECT_TRUE(b.at("truncated").as_bool());
  EXPECT_EQ(b.at("tables").as_int64(), 2);
  EXPECT_EQ(b.at("stdout").as_string().size(), 1048576u);
  // iptables-save is still installed, but with the names file gone there are no legacy tables to
  // save.
  EXPECT_EQ(b.at("legacy").as_string(), "");

  // A failing nft with a long complaint, and through the seam one that outlives its limit.
  script("/usr/sbin/nft", "printf '%2000s' x | tr ' ' e >&2; exit 1");
  const auto& failed = run("linux.firewall_ruleset");
  EXPECT_EQ(failed.status, "error");
  // The script prints 1999 times "e" and then "x"; the cut at 512 falls well before the "x".
  EXPECT_THAT(failed.errors, ElementsAre("nft: " + std::string(512, 'e') + "…"));
  EXPECT_EQ(failed.data->as_object().at("exit_code").as_int64(), 1);
  // With exec, sleep takes the place of the shell, so ending the program at its limit leaves no
  // child behind that holds the output open.
  script("/usr/sbin/nft", "exec sleep 30");
  // The replacement ignores the limit it is given and builds the default reader with 300 ms, so
  // the test need not wait for the real one. The error text names the limit actually used.
  linuxReaderSeam().firewall = [](base::duration) {
    auto r = defaultFirewallReader(300ms);
    return r;
  };
  const auto& slow = run("linux.firewall_ruleset");
  EXPECT_THAT(slow.errors, ElementsAre("nft: timeout after 300ms"));
}

}  // namespace
}  // namespace halvarine::agent
