// Peers for the tests and benchmarks of httpx, all on loopback: certificates made at run time,
// a TLS server speaking just enough HTTP/1.1, and a CONNECT proxy with scripted answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace halvarine::httpx::testing {

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::shared_ptr<EVP_PKEY>;
using certPtr = std::shared_ptr<X509>;

inline keyPtr makeKey() { return keyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), keyFree{}); }

// A certificate for `key`, signed by the issuer (self-signed when none), valid from an hour
// ago for `days`.
inline certPtr makeCert(const std::string& cn, const keyPtr& key, const certPtr& issuer = nullptr,
                        const keyPtr& issuerKey = nullptr, bool ca = false, int days = 30) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * days);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
  auto ext = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (!ca) ext(NID_subject_alt_name, ("DNS:" + cn + ",DNS:localhost,IP:127.0.0.1,IP:::1").c_str());
  X509_sign(x, issuerKey ? issuerKey.get() : key.get(), EVP_sha256());
  return certPtr(x, certFree{});
}

inline std::string pem(const certPtr& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
inline std::string pem(const keyPtr& k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// SHA-256 of the DER SubjectPublicKeyInfo, computed here apart from the code under test.
inline std::string spkiDigest(const certPtr& c) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c.get()), &der);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts on a loopback port and runs `serve` for each connection on a thread of its own;
// stop() shuts every socket down so that blocked reads end, then joins.
class loopbackListener {
 public:
  explicit loopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    // A client that leaves mid-answer must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    lfd_ = listenLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~loopbackListener() { stop(); }
  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    std::vector<std::thread> threads;
    {
      base::mutexLock g(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Shuts down the open connections (a server going away) and keeps listening.
  void dropConnections() {
    base::mutexLock g(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopped_) {
        ::close(fd);
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_++;
      base::mutexLock g(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve_(fd);
        base::mutexLock g2(mu_);
        std::erase(fds_, fd);
        ::close(fd);
      });
    }
  }
  std::function<void(int)> serve_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  base::Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

struct httpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
struct httpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;
};

// Reads one request head and its Content-Length body through `rd`; false at the end.
inline bool readRequest(const std::function<int(char*, int)>& rd, std::string& buf, httpRequest& out) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[4096];
    int n = rd(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  out = httpRequest{};
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t s1 = first.find(' '), s2 = first.rfind(' ');
  out.method = first.substr(0, s1);
  out.target = first.substr(s1 + 1, s2 - s1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers[k] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = e + 2;
  }
  size_t len = out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
  while (buf.size() < len) {
    char tmp[4096];
    int n = rd(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  out.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

inline std::string render(const httpResponse& r) {
  std::string s = "HTTP/1.1 " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason) + "\r\n";
  bool haveLen = false;
  for (const auto& [k, v] : r.headers) {
    s += k + ": " + v + "\r\n";
    haveLen = haveLen || k == "Content-Length";
  }
  if (!haveLen) s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.close) s += "Connection: close\r\n";
  return s + "\r\n" + r.body;
}

struct tlsServerOptions {
  std::vector<certPtr> chain;  // leaf first
  keyPtr key;
  int minVersion = 0;  // e.g. TLS1_VERSION
  int maxVersion = 0;
  bool lowSecurity = false;  // security level 0, so that TLS 1.0/1.1 can be offered at all
  std::function<httpResponse(const httpRequest&)> handler;
  // Instead of HTTP: runs on the connection after the handshake.
  std::function<void(SSL*)> raw;
};

// A peer that takes every connection, reads whatever comes and never answers: a centre that
// hangs in the middle of the TLS handshake.
class muteServer {
 public:
  muteServer() {
    listener_ = std::make_unique<loopbackListener>([this](int fd) { serve(fd); });
  }
  ~muteServer() { listener_.reset(); }
  std::string target() const { return listener_->target(); }
  std::string origin() const { return "https://" + target(); }
  // Connections over which something (a client hello) has arrived.
  int spokenTo() {
    base::mutexLock g(mu_);
    return spoken_;
  }
  // Waits until n connections have sent something; the limit only keeps a broken test from
  // hanging.
  bool waitSpokenTo(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    base::mutexLock lk(mu_);
    return cv_.wait_for(lk.native(), limit, [&]() REQUIRES(mu_) { return spoken_ >= n; });
  }

 private:
  void serve(int fd) {
    char tmp[4096];
    bool counted = false;
    while (::read(fd, tmp, sizeof tmp) > 0) {
      if (counted) continue;
      counted = true;
      {
        base::mutexLock g(mu_);
        spoken_++;
      }
      cv_.notify_all();
    }
  }
  base::Mutex mu_;
  std::condition_variable cv_;
  int spoken_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<loopbackListener> listener_;
};

// A TLS server on loopback; records the server names and application protocols clients sent.
class tlsServer {
 public:
  explicit tlsServer(tlsServerOptions o) : o_(std::move(o)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (o_.lowSecurity) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    }
    if (o_.minVersion) SSL_CTX_set_min_proto_version(ctx_, o_.minVersion);
    if (o_.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o_.maxVersion);
    SSL_CTX_use_certificate(ctx_, o_.chain.at(0).get());
    for (size_t i = 1; i < o_.chain.size(); ++i) {
      X509_up_ref(o_.chain[i].get());
      SSL_CTX_add_extra_chain_cert(ctx_, o_.chain[i].get());
    }
    SSL_CTX_use_PrivateKey(ctx_, o_.key.get());
    SSL_CTX_set_alpn_select_cb(ctx_, &tlsServer::alpn, this);
    listener_ = std::make_unique<loopbackListener>([this](int fd) { serve(fd); });
  }
  ~tlsServer() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string target() const { return listener_->target(); }
  int port() const { return listener_->port(); }
  int handshakes() const { return handshakes_.load(); }
  int accepted() const { return listener_->accepted(); }
  void dropConnections() { listener_->dropConnections(); }
  std::vector<std::string> serverNames() {
    base::mutexLock g(mu_);
    return names_;
  }
  std::vector<std::string> alpnOffers() {
    base::mutexLock g(mu_);
    return alpn_;
  }
  std::vector<httpRequest> requests() {
    base::mutexLock g(mu_);
    return reqs_;
  }

 private:
  static int alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void* arg) {
    auto* self = static_cast<tlsServer*>(arg);
    std::string offer(reinterpret_cast<const char*>(in), inlen);
    {
      base::mutexLock g(self->mu_);
      self->alpn_.push_back(offer);
    }
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += n + 1;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
    handshakes_++;
    {
      const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      base::mutexLock g(mu_);
      names_.push_back(sn ? sn : "");
    }
    if (o_.raw) {
      o_.raw(ssl);
    } else {
      std::string buf;
      httpRequest req;
      auto rd = [ssl](char* p, int n) { return SSL_read(ssl, p, n); };
      while (readRequest(rd, buf, req)) {
        {
          base::mutexLock g(mu_);
          reqs_.push_back(req);
        }
        httpResponse res = o_.handler ? o_.handler(req) : httpResponse{};
        std::string out = render(res);
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
        if (res.close) break;
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }
  tlsServerOptions o_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<int> handshakes_{0};
  base::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_), alpn_ GUARDED_BY(mu_);
  std::vector<httpRequest> reqs_ GUARDED_BY(mu_);
  std::unique_ptr<loopbackListener> listener_;
};

// A CONNECT proxy whose answer the test chooses; "ok" modes relay to the target asked for.
class connectProxy {
 public:
  enum class proxyMode { ok, okWithExtra, auth407, forbidden403, created201, silent };
  explicit connectProxy(proxyMode m, std::string extra = "early bytes") : mode_(m), extra_(std::move(extra)) {
    listener_ = std::make_unique<loopbackListener>([this](int fd) { serve(fd); });
  }
  ~connectProxy() { listener_.reset(); }
  std::string target() const { return listener_->target(); }
  int port() const { return listener_->port(); }
  std::vector<std::string> heads() {
    base::mutexLock g(mu_);
    return heads_;
  }
  // Waits (at most `limit`) until n requests have arrived.
  bool waitHeads(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    base::mutexLock lk(mu_);
    return cv_.wait_for(lk.native(), limit, [&]() REQUIRES(mu_) { return heads_.size() >= n; });
  }

 private:
  void serve(int fd) {
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      char tmp[1024];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, buf.find("\r\n\r\n") + 4);
    {
      base::mutexLock g(mu_);
      heads_.push_back(head);
    }
    cv_.notify_all();
    auto send = [fd](const std::string& s) {
      return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    };
    switch (mode_) {
      case proxyMode::auth407:
        send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n");
        return;
      case proxyMode::forbidden403:
        send("HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nno no");
        return;
      case proxyMode::created201:
        send("HTTP/1.1 201 Created\r\n\r\n");
        return;
      case proxyMode::silent: {
        char tmp[64];
        while (::read(fd, tmp, sizeof tmp) > 0) {
        }
        return;
      }
      case proxyMode::ok:
      case proxyMode::okWithExtra:
        break;
    }
    std::string tgt = head.substr(8, head.find(' ', 8) - 8);
    int port = std::stoi(tgt.substr(tgt.rfind(':') + 1));
    int up = connectLoopback(port);
    if (up < 0) {
      send("HTTP/1.1 502 Bad Gateway\r\n\r\n");
      return;
    }
    send(std::string("HTTP/1.1 200 Connection established\r\n\r\n") + (mode_ == proxyMode::okWithExtra ? extra_ : ""));
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char tmp[16384];
    while (::poll(p, 2, -1) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, tmp, sizeof tmp);
        if (n <= 0 || ::write(p[1 - i].fd, tmp, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::shutdown(up, SHUT_RDWR);
    ::close(up);
  }
  proxyMode mode_;
  std::string extra_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heads_ GUARDED_BY(mu_);
  std::unique_ptr<loopbackListener> listener_;
};

}  // namespace halvarine::httpx::testing
