// ackpeer [-deflate 0|1]
//
// Listens on 127.0.0.1 (a free port) with a fresh self-signed P-256 certificate and prints one
// line: {"base_url": "https://127.0.0.1:PORT", "pin": "<base64 SHA-256 of the key>"}. Each
// WebSocket session (subprotocol kyv.agent.v1) gets a welcome after the agent's hello, and every
// "observation" message an acknowledgement at once; nothing is checked or kept, so the peer costs
// as little as a peer can and the agent's own work is what a benchmark measures.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "internal/agent/core/threads.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

struct keyCert {
  std::string certPEM, keyPEM, pin;
};

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

keyCert makeCert() {
  keyCert kc;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ackpeer"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  kc.certPEM = bioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  kc.keyPEM = bioText(kb);
  BIO_free(kb);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  unsigned char h[32];
  EVP_Digest(der, static_cast<size_t>(len), h, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  kc.pin = base64(h, sizeof h);
  X509_free(x);
  EVP_PKEY_free(key);
  return kc;
}

void session(tcp::socket sock, ssl::context& ctx, bool deflate) {
  try {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
    ws.next_layer().handshake(ssl::stream_base::server);
    websocket::permessage_deflate pmd;
    pmd.server_enable = deflate;
    ws.set_option(pmd);
    ws.read_message_max(16 << 20);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(beast::http::field::sec_websocket_protocol, "kyv.agent.v1"); }));
    ws.accept();
    ws.text(true);
    beast::flat_buffer buf;
    ws.read(buf);  // the hello
    buf.clear();
    ws.write(asio::buffer(std::string(R"({"t":"welcome","profile_version":1})")));
    for (;;) {
      ws.read(buf);
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      boost::system::error_code ec;
      bj::value v = bj::parse(text, ec);
      buf.clear();
      if (ec || !v.is_object()) continue;
      const bj::object& m = v.get_object();
      const bj::value* t = m.if_contains("t");
      const bj::value* id = m.if_contains("id");
      if (!t || !t->is_string() || t->get_string() != "observation" || !id || !id->is_string()) continue;
      bj::object ack{{"t", "ack"}, {"id", id->get_string()}};
      ws.write(asio::buffer(bj::serialize(ack)));
    }
  } catch (const std::exception&) {
    // The session ended (the agent closed it or went away).
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool deflate = true;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "-deflate") deflate = std::string(argv[i + 1]) != "0";
  keyCert kc = makeCert();
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(asio::buffer(kc.certPEM));
  ctx.use_private_key(asio::buffer(kc.keyPEM), ssl::context::pem);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("{\"base_url\":\"https://127.0.0.1:%u\",\"pin\":\"%s\"}\n", unsigned(acc.local_endpoint().port()),
              kc.pin.c_str());
  std::fflush(stdout);
  // Each session is joined, those that ended as a new one starts and the rest when the peer stops
  // accepting, so no session outlives the context and socket it was given.
  halvarine::agent::threadSet sessions;
  while (acc.is_open()) {
    tcp::socket s(io);
    boost::system::error_code ec;
    acc.accept(s, ec);
    if (ec) continue;
    // Without a thread the connection is dropped; the agent dials again.
    (void)sessions.start(
        [s = std::make_shared<tcp::socket>(std::move(s)), &ctx, deflate] { session(std::move(*s), ctx, deflate); });
  }
  return 0;
}
