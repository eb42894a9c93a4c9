// The test centre (testing/centre) as a child process for C++ tests: started with its own state
// folder, its addresses and pin read from its first line, its control interface spoken over plain HTTP.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. posix_spawn below gets it, so the child inherits
// the test's whole environment.
extern char** environ;

namespace halvarine::testutil {

// Construction blocks until the child has printed its first line or closed its output. After that,
// ctl, record and state each open a new connection through request, so test ok() before calling
// them.
class testCentre {
 public:
  // extra: further command-line arguments ("--approval", "manual", ...).
  explicit testCentre(std::vector<std::string> extra = {}) {
    // The process id separates test programs running at once, the counter separates instances
    // within one: the first two in process 4711 get centre-4711-0 and centre-4711-1.
    state_ = std::filesystem::temp_directory_path() /
             ("centre-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // Process ids are reused, so a folder left by an earlier run could carry the same name.
    std::filesystem::remove_all(state_);
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "testing.centre", "serve", "--state", state_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn. The null after them ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end of the pipe becomes the child's standard output, from which the first line is
    // read.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Python's -m looks for testing.centre from the current directory, hence the change to the
    // source root.
    posix_spawn_file_actions_addchdir_np(&fa, HALVARINE_SOURCE_DIR);
    // A pid of 0 tells the destructor that there is no child to stop.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent has closed its own write end, so a child that dies early, or never started, ends
    // the loop at end of file instead of blocking it.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return;
    info = v.as_object();
    for (const auto& a : info["addresses"].as_array()) addresses.emplace_back(a.as_string());
    origin = std::string(info["origin"].as_string());
    pin = std::string(info["pin"].as_string());
    fingerprint = std::string(info["fingerprint"].as_string());
    control = std::string(info["control"].as_string());
    profileID = std::string(info["profile_id"].as_string());
  }
  ~testCentre() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has stopped writing before its folder is
      // deleted.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove_all(state_);
  }
  // origin is filled only from a parsed first line, so a failed pipe, spawn or parse leaves it
  // empty.
  bool ok() const { return !origin.empty(); }

  // POST <control>/ctl/<op> with the arguments; answers the "result" (null on failure, true when
  // the operation answers nothing).
  boost::json::value ctl(const std::string& op, const boost::json::object& args = {}) {
    auto body = request("POST", "/ctl/" + op, boost::json::serialize(args));
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("result")) {
      // Holds the raw answer, or the exception text when request could not reach the centre.
      lastError = body;
      return nullptr;
    }
    auto& r = v.as_object()["result"];
    // An operation that answers nothing answers true, so that null always means failure.
    if (r.is_null()) return true;
    return r;
  }
  // The recorded events of a kind from sequence number `since` on (GET <control>/record).
  boost::json::array record(const std::string& kind, int64_t since = 0) {
    boost::system::error_code ec;
    auto v = boost::json::parse(request("GET", "/record?kind=" + kind + "&since=" + std::to_string(since), ""), ec);
    // A failed request gives an empty array too, just like a kind with no events.
    if (ec || !v.is_object() || !v.as_object().contains("events") || !v.as_object()["events"].is_array()) return {};
    return v.as_object()["events"].as_array();
  }
  boost::json::value state() {
    boost::system::error_code ec;
    return boost::json::parse(request("GET", "/state", ""), ec);
  }

  boost::json::object info;
  std::vector<std::string> addresses;
  std::string origin, pin, fingerprint, control, profileID, lastError;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string request(const std::string& method, const std::string& path, const std::string& body) {
    namespace http = boost::beast::http;
    // control: http://127.0.0.1:PORT/TOKEN
    std::string rest = control.substr(control.find("//") + 2);
    std::string hostport = rest.substr(0, rest.find('/'));
    std::string prefix = rest.substr(rest.find('/'));
    std::string host = hostport.substr(0, hostport.rfind(':')), port = hostport.substr(hostport.rfind(':') + 1);
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::resolver res(io);
      boost::beast::tcp_stream s(io);
      s.connect(res.resolve(host, port));
      http::request<http::string_body> req(method == "POST" ? http::verb::post : http::verb::get, prefix + path, 11);
      req.set(http::field::host, hostport);
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
      http::write(s, req);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> resp;
      http::read(s, buf, resp);
      return resp.body();
    } catch (const std::exception& e) {
      // The text comes back in place of a body. As it is not JSON, the callers' parse fails and
      // they report failure in their own way.
      return e.what();
    }
  }
  std::filesystem::path state_;
  pid_t pid_ = 0;
};

}  // namespace halvarine::testutil
