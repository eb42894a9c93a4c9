// What the local-probe and status-page tests start on loopback: Debian's nginx (TLS 1.2-only or
// 1.3-only, stub_status), Apache with mod_status, HAProxy with its stats socket and /stats;csv,
// PHP-FPM with its status path, openssl s_server, a silent socat listener, each a child process
// of the test in a folder of its own and ended with it; and a scripted server for the answers no
// real server gives on demand (a HEAD refused with 405, a FastCGI record past 65,536 bytes).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/testutil.h"

namespace halvarine::agent::testutil {

// A port nothing listens on now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child program in its own process group, killed with it when the object goes. ready() waits
// for the event (a listening port or a socket file), with a limit that only ends a hung test.
class childServer {
 public:
  explicit childServer(std::vector<std::string> argv, std::string stdinText = "") {
    int in[2] = {-1, -1};
    if (!stdinText.empty()) (void)::pipe(in);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (in[0] >= 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    if (in[0] >= 0) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~childServer() {
    if (stdin_ >= 0) ::close(stdin_);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  childServer(const childServer&) = delete;
  childServer& operator=(const childServer&) = delete;

  bool waitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 3000; ++i) {
      if (ready()) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool listening(int port) {
    return waitFor([port] { return accepts(port); });
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A self-signed certificate for localhost (RSA 2048) as dir/cert.pem and dir/key.pem.
inline bool makeCert(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                    "/cert.pem -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// nginx over a server block of the test's own (its listen lines included).
inline std::unique_ptr<childServer> startNginx(const halvarine::testutil::tempDir& dir, const std::string& server,
                                               int port) {
  std::string root = dir.str();
  std::filesystem::create_directories(root + "/logs");
  std::filesystem::create_directories(root + "/temp");
  std::string conf = "daemon off;\nmaster_process off;\npid " + root + "/nginx.pid;\nerror_log " + root +
                     "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                     "  client_body_temp_path " +
                     root + "/temp/body;\n  proxy_temp_path " + root +
                     "/temp/proxy;\n"
                     "  fastcgi_temp_path " +
                     root + "/temp/fcgi;\n  uwsgi_temp_path " + root +
                     "/temp/uwsgi;\n"
                     "  scgi_temp_path " +
                     root + "/temp/scgi;\n" + server + "\n}\n";
  (void)dir.write("nginx.conf", conf);
  auto s = std::make_unique<childServer>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", root, "-c", root + "/nginx.conf", "-e", root + "/logs/error.log"});
  if (!s->listening(port)) return nullptr;
  return s;
}

// Apache with mod_status (ExtendedStatus on) at /server-status.
inline std::unique_ptr<childServer> startApache(const halvarine::testutil::tempDir& dir, int port) {
  std::string root = dir.str();
  std::filesystem::create_directories(root + "/logs");
  std::filesystem::create_directories(root + "/run");
  std::string mods = "/usr/lib/apache2/modules";
  std::string user = ::geteuid() == 0 ? "www-data" : "#" + std::to_string(::geteuid());
  std::string conf = "ServerRoot \"" + root + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                     "\nLoadModule mpm_event_module " + mods + "/mod_mpm_event.so\nLoadModule authz_core_module " +
                     mods + "/mod_authz_core.so\nLoadModule status_module " + mods + "/mod_status.so\nUser " + user +
                     "\nGroup " + (::geteuid() == 0 ? "www-data" : "#" + std::to_string(::getegid())) + "\nPidFile \"" +
                     root + "/run/apache2.pid\"\nMutex file:" + root + "/run default\nDefaultRuntimeDir \"" + root +
                     "/run\"\nErrorLog \"" + root +
                     "/logs/error.log\"\nExtendedStatus On\n<Location /server-status>\n  SetHandler server-status\n"
                     "  Require all granted\n</Location>\n";
  (void)dir.write("apache2.conf", conf);
  auto s = std::make_unique<childServer>(
      std::vector<std::string>{"/usr/sbin/apache2", "-f", root + "/apache2.conf", "-DFOREGROUND"});
  if (!s->listening(port)) return nullptr;
  return s;
}

// HAProxy with a frontend on the port that serves /stats (";csv" for CSV), one backend whose
// server is down, and the stats socket at dir/haproxy.sock.
inline std::unique_ptr<childServer> startHAProxy(const halvarine::testutil::tempDir& dir, int port) {
  std::string conf = "global\n  stats socket " + dir.str() +
                     "/haproxy.sock mode 600 level user\ndefaults\n  mode http\n  timeout connect 1s\n"
                     "  timeout client 5s\n  timeout server 5s\nfrontend fe\n  bind 127.0.0.1:" +
                     std::to_string(port) +
                     "\n  stats enable\n  stats uri /stats\n  default_backend be\nbackend be\n  server s1 127.0.0.1:" +
                     std::to_string(freePort()) + " check inter 100ms fall 1 rise 1\n";
  (void)dir.write("haproxy.cfg", conf);
  auto s = std::make_unique<childServer>(
      std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir.str() + "/haproxy.cfg"});
  std::string sock = dir.str() + "/haproxy.sock";
  if (!s->listening(port) || !s->waitFor([sock] { return std::filesystem::exists(sock); })) return nullptr;
  return s;
}

// PHP-FPM 8.2, one static pool on the port with its status at /status.
inline std::unique_ptr<childServer> startPHPFPM(const halvarine::testutil::tempDir& dir, int port) {
  std::string user = ::geteuid() == 0 ? "user = www-data\ngroup = www-data\n" : "";
  std::string conf = "[global]\npid = " + dir.str() + "/fpm.pid\nerror_log = " + dir.str() +
                     "/fpm.log\ndaemonize = no\n[www]\n" + user + "listen = 127.0.0.1:" + std::to_string(port) +
                     "\npm = static\npm.max_children = 2\npm.status_path = /status\n";
  (void)dir.write("fpm.conf", conf);
  auto s = std::make_unique<childServer>(
      std::vector<std::string>{"/usr/sbin/php-fpm8.2", "-F", "-n", "-y", dir.str() + "/fpm.conf"});
  if (!s->listening(port)) return nullptr;
  return s;
}

// A listener that accepts and never answers (the black hole of the fetch tests).
inline std::unique_ptr<childServer> startSilent(int port) {
  auto s = std::make_unique<childServer>(std::vector<std::string>{
      "/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:sleep 3600"});
  if (!s->listening(port)) return nullptr;
  return s;
}

// A loopback server that answers each connection with fn(request bytes read until the header
// end), then closes it. On a thread of the test, joined when it goes.
class scriptedServer {
 public:
  explicit scriptedServer(std::function<std::string(const std::string&)> fn, bool readRequest = true)
      : fn_(std::move(fn)), read_(readRequest) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    th_ = std::thread([this] { loop(); });
  }
  ~scriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  int connections() const { return conns_; }
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return reqs_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++conns_;
      std::string req;
      char buf[4096];
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (read_ && req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      if (!read_) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) req.append(buf, size_t(n));
      }
      {
        std::lock_guard g(mu_);
        reqs_.push_back(req);
      }
      std::string out = fn_(req);
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> fn_;
  bool read_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  std::mutex mu_;
  std::vector<std::string> reqs_;
  std::thread th_;
};

}  // namespace halvarine::agent::testutil
