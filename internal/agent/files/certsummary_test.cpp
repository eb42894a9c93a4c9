#include "internal/agent/files/certsummary.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"

#include "internal/base/testing/testutil.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using base::Time;

// ---- fixtures made with OpenSSL at test time ----

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkeyFree>;
struct certFree {
  void operator()(X509* x) const { X509_free(x); }
};
using cert = std::unique_ptr<X509, certFree>;

pkey genKey(std::string_view kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "rsa") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
  if (kind == "p256") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (kind == "p384") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (kind == "ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return pkey(k);
}

constexpr int64_t kStart = 1'750'000'000;  // 2025-06-15T15:06:40Z

struct certSpec {
  std::string cn = "leaf.example";
  std::string org;
  int64_t notBefore = kStart;
  int64_t notAfter = kStart + 86400 * 365;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool ca = false;
  long serial = 0x1a2b;
  const EVP_MD* md = EVP_sha256();
  bool pss = false;
};

X509_NAME* nameOf(const certSpec& s) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  if (!s.org.empty())
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  return n;
}

// A certificate of key, signed by issuerKey under issuer's name (itself when none is given).
cert makeCert(const certSpec& s, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
  cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), time_t(s.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(s.notAfter));
  X509_NAME* name = nameOf(s);
  X509_set_subject_name(x.get(), name);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_set_pubkey(x.get(), key);
  std::string san;
  for (const auto& d : s.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : s.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(e, nullptr) << value;
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  if (!san.empty()) addExt(NID_subject_alt_name, san);
  if (s.ca) addExt(NID_basic_constraints, "critical,CA:TRUE");
  EVP_PKEY* signer = issuerKey ? issuerKey : key;
  const EVP_MD* md = EVP_PKEY_is_a(signer, "ED25519") ? nullptr : s.md;
  if (s.pss) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(mctx, &pctx, md, nullptr, signer);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    EXPECT_GT(X509_sign_ctx(x.get(), mctx), 0);
    EVP_MD_CTX_free(mctx);
  } else {
    EXPECT_GT(X509_sign(x.get(), signer, md), 0);
  }
  return x;
}

template <typename F>
std::string viaBio(F write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, size_t(n));
  BIO_free(b);
  return out;
}

std::string pemOf(X509* x) {
  return viaBio([&](BIO* b) { PEM_write_bio_X509(b, x); });
}
// The DER an i2d writer makes of an object.
template <typename T, typename Write>
std::string derBy(T* object, Write write) {
  unsigned char* p = nullptr;
  int n = write(object, &p);
  std::string out(reinterpret_cast<char*>(p), size_t(std::max(n, 0)));
  OPENSSL_free(p);
  return out;
}
std::string derOf(X509* x) { return derBy(x, i2d_X509); }
// PKCS#8 unencrypted ("PRIVATE KEY").
std::string pkcs8Pem(EVP_PKEY* k) {
  return viaBio([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}
// "RSA PRIVATE KEY" or "EC PRIVATE KEY", encrypted in the old way when a cipher is given.
std::string traditionalPem(EVP_PKEY* k, const EVP_CIPHER* cipher = nullptr) {
  return viaBio([&](BIO* b) {
    PEM_write_bio_PrivateKey_traditional(b, k, cipher,
                                         cipher ? reinterpret_cast<unsigned char*>(const_cast<char*>("pw")) : nullptr,
                                         cipher ? 2 : 0, nullptr, nullptr);
  });
}
std::string encryptedPkcs8Pem(EVP_PKEY* k) {
  return viaBio([&](BIO* b) {
    PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("pw"));
  });
}
std::string publicPem(EVP_PKEY* k) {
  return viaBio([&](BIO* b) { PEM_write_bio_PUBKEY(b, k); });
}
std::string privateDer(EVP_PKEY* k, bool traditional) {
  if (traditional) return derBy(k, i2d_PrivateKey);
  PKCS8_PRIV_KEY_INFO* inf = EVP_PKEY2PKCS8(k);
  std::string out = derBy(inf, i2d_PKCS8_PRIV_KEY_INFO);
  PKCS8_PRIV_KEY_INFO_free(inf);
  return out;
}
std::string csrPem(EVP_PKEY* k) {
  X509_REQ* r = X509_REQ_new();
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("req"), -1, -1, 0);
  X509_REQ_set_subject_name(r, n);
  X509_REQ_set_pubkey(r, k);
  X509_REQ_sign(r, k, EVP_sha256());
  std::string out = viaBio([&](BIO* b) { PEM_write_bio_X509_REQ(b, r); });
  X509_NAME_free(n);
  X509_REQ_free(r);
  return out;
}
std::string pkcs12Der(EVP_PKEY* k, X509* x) {
  PKCS12* p12 = PKCS12_create("pw", "alias", k, x, nullptr, 0, 0, 0, 0, 0);
  std::string out = derBy(p12, i2d_PKCS12);
  PKCS12_free(p12);
  return out;
}

// One shared set of keys: key generation is the slow part.
struct keys {
  pkey rsa = genKey("rsa"), p256 = genKey("p256"), p384 = genKey("p384"), ed = genKey("ed25519");
};
keys& k() {
  static keys* ks = new keys();
  return *ks;
}

Time at(int64_t secs) { return base::fromUnix(secs); }
const Time kNow = at(kStart + 86400);

const bj::object& must(const std::optional<bj::object>& s) {
  static const bj::object none{{"missing", true}};
  EXPECT_TRUE(s.has_value());
  return s ? *s : none;
}

// The members of a summary other than the certificate fields, for the tables below.
bj::object without(bj::object s, std::initializer_list<std::string_view> names) {
  for (auto n : names) s.erase(n);
  return s;
}
const std::initializer_list<std::string_view> kCertFieldNames = {
    "subject",  "issuer",  "not_before", "not_after",   "days_left", "expired", "key_type",
    "key_bits", "sig_alg", "sans",       "self_signed", "is_ca",     "serial"};

// ---- PEM files ----

TEST(CertSummary, PemOrdersChainsKeysAndRequests) {
  auto& ks = k();
  certSpec leafSpec;
  leafSpec.notAfter = kStart + 86400 * 30;
  cert leaf = makeCert(leafSpec, ks.p256.get());
  std::string leafPem = pemOf(leaf.get());
  std::string keyPem = pkcs8Pem(ks.p256.get());
  std::string expiry = base::rfc3339(at(leafSpec.notAfter));

  // A chain of three: the first one's fields, the count, the earliest and latest expiry.
  certSpec rootSpec{"root.example", "Org", kStart, kStart + 86400 * 3650, {}, {}, true, 1};
  cert root = makeCert(rootSpec, ks.rsa.get());
  certSpec midSpec{"mid.example", "Org", kStart, kStart + 86400 * 1000, {}, {}, true, 2};
  cert mid = makeCert(midSpec, ks.p384.get(), root.get(), ks.rsa.get());
  certSpec endSpec{"end.example", "", kStart, kStart + 86400 * 90, {"end.example"}, {}, false, 3};
  cert end = makeCert(endSpec, ks.p256.get(), mid.get(), ks.p384.get());
  std::string chain = pemOf(end.get()) + pemOf(mid.get()) + pemOf(root.get());

  struct {
    const char* name;
    std::string content;
    bj::object want;  // members other than the certificate fields
    bool fields;      // the certificate fields are there
  } cases[] = {
      {"certificate then its key",
       leafPem + keyPem,
       {{"kind", "certificate"},
        {"encoding", "pem"},
        {"certificates", 1},
        {"private_keys", 1},
        {"has_private_key", true},
        {"not_after_min", expiry},
        {"not_after_max", expiry}},
       true},
      {"key then its certificate",
       keyPem + leafPem,
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"key_type", "ec"},
        {"key_bits", 256},
        {"certificates", 1},
        {"private_keys", 1},
        {"not_after_min", expiry},
        {"not_after_max", expiry}},
       false},
      {"chain of three",
       chain,
       {{"kind", "certificate"},
        {"encoding", "pem"},
        {"certificates", 3},
        {"not_after_min", base::rfc3339(at(endSpec.notAfter))},
        {"not_after_max", base::rfc3339(at(rootSpec.notAfter))}},
       true},
      {"encrypted PKCS#8 key alone",
       encryptedPkcs8Pem(ks.rsa.get()),
       {{"kind", "private_key"}, {"encoding", "pem"}, {"encrypted", true}, {"private_keys", 1}},
       false},
      {"legacy encrypted RSA key",
       traditionalPem(ks.rsa.get(), EVP_aes_128_cbc()),
       {{"kind", "private_key"}, {"encoding", "pem"}, {"encrypted", true}, {"key_type", "rsa"}, {"private_keys", 1}},
       false},
      {"legacy encrypted EC key",
       traditionalPem(ks.p384.get(), EVP_aes_128_cbc()),
       {{"kind", "private_key"}, {"encoding", "pem"}, {"encrypted", true}, {"key_type", "ec"}, {"private_keys", 1}},
       false},
      {"PKCS#1 RSA key",
       traditionalPem(ks.rsa.get()),
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"key_type", "rsa"},
        {"key_bits", 1024},
        {"private_keys", 1}},
       false},
      {"SEC1 EC key",
       traditionalPem(ks.p384.get()),
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"key_type", "ec"},
        {"key_bits", 384},
        {"private_keys", 1}},
       false},
      {"Ed25519 key",
       pkcs8Pem(ks.ed.get()),
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"key_type", "ed25519"},
        {"key_bits", 256},
        {"private_keys", 1}},
       false},
      {"a key block that does not parse",
       "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n",
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"error", "unparsable"},
        {"private_keys", 1}},
       false},
      {"public key",
       publicPem(ks.p384.get()),
       {{"kind", "public_key"}, {"encoding", "pem"}, {"key_type", "ec"}, {"key_bits", 384}},
       false},
      {"PKCS#1 public key keeps its kind alone",
       "-----BEGIN RSA PUBLIC KEY-----\nMAYCAQACAQM=\n-----END RSA PUBLIC KEY-----\n",
       {{"kind", "public_key"}, {"encoding", "pem"}},
       false},
      {"certificate request", csrPem(ks.p256.get()), {{"kind", "certificate_request"}, {"encoding", "pem"}}, false},
      {"a certificate that does not parse is counted only",
       "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n" + keyPem,
       {{"kind", "private_key"},
        {"encoding", "pem"},
        {"encrypted", false},
        {"key_type", "ec"},
        {"key_bits", 256},
        {"certificates", 1},
        {"private_keys", 1}},
       false},
      {"other blocks are passed over",
       "-----BEGIN DH PARAMETERS-----\nMAMCAQA=\n-----END DH PARAMETERS-----\n" + leafPem,
       {{"kind", "certificate"},
        {"encoding", "pem"},
        {"certificates", 1},
        {"not_after_min", expiry},
        {"not_after_max", expiry}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = certSummary(c.content, kNow);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.fields ? without(*s, kCertFieldNames) : *s, c.want);
    EXPECT_EQ(s->contains("subject"), c.fields);
  }
  // The chain's summary speaks of its first certificate.
  auto s = must(certSummary(chain, kNow));
  EXPECT_EQ(s.at("subject"), "CN=end.example,C=DE");
  EXPECT_EQ(s.at("issuer"), "CN=mid.example,O=Org,C=DE");
}

TEST(CertSummary, NothingToSummarise) {
  auto& ks = k();
  std::string der = derOf(makeCert({}, ks.p256.get()).get());
  struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, world\n"},
      {"a PEM boundary without a block that decodes", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"},
      {"DER that also holds a PEM boundary", der + "\n-----BEGIN \n"},
      {"a DER sequence of nothing known", std::string("\x30\x03\x02\x01\x05", 5)},
      {"two bytes", std::string("\x30\x00", 2)},
      {"a DER certificate with a byte after it", der + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(certSummary(c.content, kNow)) << c.name;
}

// ---- DER files ----

TEST(CertSummary, DerForms) {
  auto& ks = k();
  cert x = makeCert({}, ks.rsa.get());
  struct {
    const char* name;
    std::string content;
    bj::object want;
  } cases[] = {
      {"PKCS#8 key",
       privateDer(ks.p384.get(), false),
       {{"kind", "private_key"}, {"encoding", "der"}, {"encrypted", false}, {"key_type", "ec"}, {"key_bits", 384}}},
      {"PKCS#1 key",
       privateDer(ks.rsa.get(), true),
       {{"kind", "private_key"}, {"encoding", "der"}, {"encrypted", false}, {"key_type", "rsa"}, {"key_bits", 1024}}},
      {"SEC1 key",
       privateDer(ks.p256.get(), true),
       {{"kind", "private_key"}, {"encoding", "der"}, {"encrypted", false}, {"key_type", "ec"}, {"key_bits", 256}}},
      {"PKCS#12 bundle",
       pkcs12Der(ks.rsa.get(), x.get()),
       {{"kind", "pkcs12"}, {"encoding", "der"}, {"encrypted", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(certSummary(c.content, kNow)), c.want);
  }
  auto s = must(certSummary(derOf(x.get()), kNow));
  EXPECT_EQ(s.at("kind"), "certificate");
  EXPECT_EQ(s.at("encoding"), "der");
  EXPECT_EQ(s.at("key_type"), "rsa");
  EXPECT_EQ(s.size(), 15u);
}

TEST(CertSummary, IsPkcs12OnlyForVersionThreeAndOneOrTwoMore) {
  struct {
    std::string der;
    bool want;
  } cases[] = {
      {std::string("\x30\x05\x02\x01\x03\x05\x00", 7), true},
      {std::string("\x30\x07\x02\x01\x03\x05\x00\x05\x00", 9), true},
      {std::string("\x30\x09\x02\x01\x03\x05\x00\x05\x00\x05\x00", 11), false},
      {std::string("\x30\x03\x02\x01\x03", 5), false},
      {std::string("\x30\x05\x02\x01\x02\x05\x00", 7), false},
      {std::string("\x30\x05\x02\x01\x03\x05\x00\x00", 8), false},
      {std::string("\x30\x06\x02\x01\x03\x05\x00", 7), false},
      {std::string("\x30\x05\x02\x01\x03\x05\x05", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPKCS12(c.der), c.want) << base::hexLower(c.der);
}

// ---- OpenSSH keys ----

TEST(CertSummary, OpensshKeysMadeBySshKeygen) {
  halvarine::testutil::tempDir dir("sshkeys");
  std::string d = dir.str();
  ASSERT_EQ(std::system(("cd " + d +
                         " && ssh-keygen -q -t ed25519 -N '' -C c -f ed && ssh-keygen -q -t ed25519 -N pw -a 1 -C c -f "
                         "edpw && ssh-keygen -q -t rsa -b 1024 -N '' -C c -f rsa && ssh-keygen -q -t ecdsa -b 384 -N "
                         "'' -C c -f ec")
                            .c_str()),
            0);
  struct {
    const char* file;
    bool encrypted;
    std::string type;
    int64_t bits;
  } cases[] = {{"ed", false, "ed25519", 256},
               {"edpw", true, "ed25519", 256},
               {"rsa", false, "rsa", 1024},
               {"ec", false, "ec", 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    bj::object want{{"kind", "private_key"}, {"encoding", "openssh"}, {"encrypted", c.encrypted},
                    {"key_type", c.type},    {"key_bits", c.bits},    {"private_keys", 1}};
    EXPECT_EQ(must(certSummary(halvarine::testutil::readFile(d + "/" + c.file), kNow)), want);
  }
  // The public half alone is no PEM: nothing to summarise.
  EXPECT_FALSE(certSummary(halvarine::testutil::readFile(d + "/ed.pub"), kNow));
}

std::string wire(std::string_view s) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(char((s.size() >> (8 * i)) & 0xff));
  return out + std::string(s);
}

TEST(CertSummary, OpensshBlobsCutAnywhereAreUnparsableNeverReadPast) {
  std::string pub =
      wire("ssh-rsa") + wire("\x01\x00\x01") + wire(std::string("\x00\xc0", 2) + std::string(127, '\x11'));
  std::string blob = std::string("openssh-key-v1\0", 15) + wire("aes256-ctr") + wire("bcrypt") + wire("opts") +
                     std::string("\x00\x00\x00\x01", 4) + wire(pub) + wire("private part");
  auto full = opensshKeySummary(blob);
  EXPECT_EQ(full, (bj::object{{"kind", "private_key"},
                              {"encoding", "openssh"},
                              {"encrypted", true},
                              {"key_type", "rsa"},
                              {"key_bits", 1024}}));
  size_t afterOptions = 15 + 4 + 10 + 4 + 6 + 4 + 4;
  for (size_t n = 0; n < 15 + 4 + 10 + 4 + 6 + 4 + 4 + 4 + 4 + pub.size(); ++n) {
    // Each cut copy lives on the heap at its own size, so a read past it is caught.
    std::unique_ptr<char[]> cut(new char[n ? n : 1]);
    std::memcpy(cut.get(), blob.data(), n);
    auto s = opensshKeySummary(std::string_view(cut.get(), n));
    EXPECT_EQ(s.at("error"), "unparsable") << n;
    EXPECT_EQ(s.contains("encrypted"), n >= afterOptions + 4) << n;
    EXPECT_FALSE(s.contains("key_type")) << n;
  }
  // The type and size from the public key's wire form.
  struct {
    std::string form;
    std::string type;
    int64_t bits;
  } wires[] = {
      {wire("ssh-ed25519") + wire(std::string(32, 'k')), "ed25519", 256},
      {wire("ecdsa-sha2-nistp256"), "ec", 256},
      {wire("ecdsa-sha2-nistp521"), "ec", 521},
      {wire("ssh-rsa") + wire("\x03"), "rsa", 0},
      {wire("ssh-rsa") + wire("\x03") + wire(std::string("\x00\x00\x01", 3)), "rsa", 1},
      {wire("ssh-dss"), "unknown", 0},
      {std::string("\x00\x00\x00\x09ssh", 7), "unknown", 0},
  };
  for (const auto& c : wires) EXPECT_EQ(sshPublicKeyTypeBits(c.form), std::make_pair(c.type, c.bits)) << c.type;
}

// ---- keystores, built by their layout ----

struct keystore {
  std::string magic = "\xFE\xED\xFE\xED";
  uint32_t version = 2;
  int64_t declared = -1;  // -1: the entries written
  std::string body;
  int written = 0;

  static std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
  }
  void head(uint32_t tag, std::string_view alias) {
    body += be(tag, 4) + be(alias.size(), 2) + std::string(alias) + be(1'700'000'000'000, 8);
    ++written;
  }
  void cert(const std::string& der) {
    if (version == 2) body += be(5, 2) + "X.509";
    body += be(der.size(), 4) + der;
  }
  keystore& keyEntry(std::string_view alias, const std::vector<std::string>& chain) {
    head(1, alias);
    body += be(9, 4) + "protected";
    body += be(chain.size(), 4);
    for (const auto& c : chain) cert(c);
    return *this;
  }
  keystore& trusted(std::string_view alias, const std::string& der) {
    head(2, alias);
    cert(der);
    return *this;
  }
  keystore& secretKey(std::string_view alias) {
    head(3, alias);
    body += be(6, 4) + "secret";
    return *this;
  }
  std::string bytes() const {
    return magic + be(version, 4) + be(declared < 0 ? uint64_t(written) : uint64_t(declared), 4) + body;
  }
};

TEST(CertSummary, KeystoresBuiltByLayout) {
  auto& ks = k();
  certSpec caSpec{"ca.example", "", kStart, kStart + 86400 * 900, {}, {}, true, 7};
  cert ca = makeCert(caSpec, ks.rsa.get());
  certSpec leafSpec{"server.example", "", kStart, kStart + 86400 * 60, {"server.example"}, {}, false, 8};
  cert leaf = makeCert(leafSpec, ks.p256.get(), ca.get(), ks.rsa.get());
  certSpec otherSpec{"other.example", "", kStart, kStart + 86400 * 400, {}, {}, false, 9};
  cert other = makeCert(otherSpec, ks.p384.get());
  std::string leafDer = derOf(leaf.get()), caDer = derOf(ca.get()), otherDer = derOf(other.get());

  keystore jks;
  jks.keyEntry("server", {leafDer, caDer}).trusted("other", otherDer);
  auto s = must(certSummary(jks.bytes(), kNow));
  EXPECT_EQ(without(s, kCertFieldNames), (bj::object{{"kind", "keystore"},
                                                     {"encoding", "jks"},
                                                     {"entries", 2},
                                                     {"certificates", 3},
                                                     {"private_keys", 1},
                                                     {"has_private_key", true},
                                                     {"aliases", bj::array{"server", "other"}},
                                                     {"not_after_min", base::rfc3339(at(leafSpec.notAfter))},
                                                     {"not_after_max", base::rfc3339(at(caSpec.notAfter))}}));
  EXPECT_EQ(s.at("subject"), "CN=server.example,C=DE");

  // A trusted certificate first: the key entry's leaf is still the one shown.
  keystore leafLater;
  leafLater.trusted("other", otherDer).keyEntry("server", {leafDer});
  EXPECT_EQ(must(certSummary(leafLater.bytes(), kNow)).at("subject"), "CN=server.example,C=DE");

  keystore jceks;
  jceks.magic = "\xCE\xCE\xCE\xCE";
  jceks.secretKey("aes").trusted("other", otherDer);
  EXPECT_EQ(must(certSummary(jceks.bytes(), kNow)), (bj::object{{"kind", "keystore"},
                                                                {"encoding", "jceks"},
                                                                {"entries", 2},
                                                                {"certificates", 0},
                                                                {"private_keys", 0},
                                                                {"has_private_key", false},
                                                                {"truncated", true}}));

  // Version 1 writes no certificate types.
  keystore v1;
  v1.version = 1;
  v1.trusted("other", otherDer);
  EXPECT_EQ(must(certSummary(v1.bytes(), kNow)).at("certificates"), 1);

  // More declared than written; a chain over 64; at most 32 aliases of at most 128 bytes.
  keystore shortOne;
  shortOne.declared = 5;
  shortOne.trusted("other", otherDer);
  auto cutS = must(certSummary(shortOne.bytes(), kNow));
  EXPECT_EQ(cutS.at("entries"), 5);
  EXPECT_EQ(cutS.at("certificates"), 1);
  EXPECT_EQ(cutS.at("truncated"), true);
  keystore longChain;
  longChain.keyEntry("k", std::vector<std::string>(65, otherDer));
  auto chainS = must(certSummary(longChain.bytes(), kNow));
  EXPECT_EQ(chainS.at("certificates"), 0);
  EXPECT_EQ(chainS.at("private_keys"), 0);
  EXPECT_EQ(chainS.at("truncated"), true);
  keystore many;
  for (int i = 0; i < 33; ++i) many.trusted(i == 0 ? std::string(200, 'a') : "c" + std::to_string(i), otherDer);
  auto manyS = must(certSummary(many.bytes(), kNow));
  EXPECT_EQ(manyS.at("certificates"), 33);
  ASSERT_EQ(manyS.at("aliases").as_array().size(), 32u);
  EXPECT_EQ(std::string(manyS.at("aliases").as_array()[0].as_string()), std::string(128, 'a'));
  EXPECT_FALSE(manyS.contains("truncated"));

  // Cut anywhere, a keystore gives what it read and says it was cut, reading nothing past its bytes.
  std::string whole = jks.bytes();
  for (size_t n = 12; n < whole.size(); n += 7) {
    std::unique_ptr<char[]> cut(new char[n]);
    std::memcpy(cut.get(), whole.data(), n);
    auto c = must(certSummary(std::string_view(cut.get(), n), kNow));
    EXPECT_EQ(c.at("truncated"), true) << n;
    EXPECT_EQ(c.at("entries"), 2) << n;
  }
  // A header alone declaring a great many entries.
  keystore huge;
  huge.declared = 0xFFFFFFFF;
  EXPECT_EQ(must(certSummary(huge.bytes(), kNow)).at("entries"), int64_t(0xFFFFFFFF));
}

TEST(CertSummary, JksReaderNeverMovesPastItsBytes) {
  jksReader r{
      std::string_view("\x00\x00\x00\x05"
                       "abc",
                       7)};
  EXPECT_FALSE(r.block());
  EXPECT_EQ(r.pos, 0u);
  jksReader ok{
      std::string_view("\x00\x00\x00\x02"
                       "abc",
                       7)};
  EXPECT_EQ(ok.block(), "ab");
  EXPECT_EQ(ok.pos, 6u);
  EXPECT_FALSE(ok.u32());
  EXPECT_FALSE(ok.skip(2));
  EXPECT_TRUE(ok.skip(1));
  jksReader big{std::string_view("\xFF\xFF\xFF\xFF", 4)};
  EXPECT_FALSE(big.block());
}

// ---- size bound, expiry and the certificate fields ----

TEST(CertSummary, ContentPastTwoMebibytesIsMarkedTruncated) {
  std::string pem = pemOf(makeCert({}, k().p256.get()).get());
  for (size_t size : {size_t(2'097'152), size_t(2'097'153)}) {
    std::string content = pem + std::string(size - pem.size(), '\n');
    auto s = must(certSummary(content, kNow));
    EXPECT_EQ(s.contains("truncated"), size > kCertSummaryMax) << size;
    EXPECT_EQ(s.at("kind"), "certificate");
  }
  // A key cut at the bound: its block no longer decodes, so there is nothing to summarise.
  std::string key = pkcs8Pem(k().rsa.get());
  EXPECT_FALSE(certSummary(std::string(kCertSummaryMax - key.size() / 2, '\n') + key, kNow));
}

TEST(CertSummary, DaysLeftAroundTheExpiry) {
  certSpec spec;
  spec.notAfter = kStart + 86400 * 10;
  cert x = makeCert(spec, k().p256.get());
  struct {
    int64_t hoursFromExpiry;  // now = not_after + this
    int64_t days;
    bool expired;
  } cases[] = {{10, -1, true}, {-10, 0, false}, {30, -1, true}, {-49, 2, false}, {0, 0, false}, {24 * 3, -3, true}};
  for (const auto& c : cases) {
    auto f = certFields(x.get(), at(spec.notAfter + c.hoursFromExpiry * 3600));
    EXPECT_EQ(f.at("days_left"), c.days) << c.hoursFromExpiry;
    EXPECT_EQ(f.at("expired"), c.expired) << c.hoursFromExpiry;
  }
}

TEST(CertSummary, CertificateFields) {
  auto& ks = k();
  certSpec caSpec{"ca.example", "Acme Ünïcode", kStart, kStart + 86400 * 100, {}, {}, true, 0x0f00};
  cert ca = makeCert(caSpec, ks.rsa.get());
  certSpec leafSpec{"leaf.example",
                    "",
                    kStart,
                    kStart + 86400 * 10,
                    {"a.example", "b.example"},
                    {"192.0.2.7", "2001:db8::1", "::ffff:198.51.100.1"},
                    false,
                    -5};
  cert leaf = makeCert(leafSpec, ks.p384.get(), ca.get(), ks.rsa.get());

  auto f = certFields(ca.get(), kNow);
  EXPECT_EQ(f, (bj::object{{"subject", "CN=ca.example,O=Acme Ünïcode,C=DE"},
                           {"issuer", "CN=ca.example,O=Acme Ünïcode,C=DE"},
                           {"not_before", "2025-06-15T15:06:40Z"},
                           {"not_after", "2025-09-23T15:06:40Z"},
                           {"days_left", 99},
                           {"expired", false},
                           {"key_type", "rsa"},
                           {"key_bits", 1024},
                           {"sig_alg", "SHA256-RSA"},
                           {"sans", bj::array()},
                           {"self_signed", true},
                           {"is_ca", true},
                           {"serial", "f00"}}));
  auto l = certFields(leaf.get(), kNow);
  EXPECT_EQ(l.at("sans"), (bj::array{"a.example", "b.example", "192.0.2.7", "2001:db8::1", "198.51.100.1"}));
  EXPECT_EQ(l.at("self_signed"), false);
  EXPECT_EQ(l.at("is_ca"), false);
  EXPECT_EQ(l.at("serial"), "-5");
  EXPECT_EQ(l.at("key_type"), "ec");
  EXPECT_EQ(l.at("key_bits"), 384);

  // At most 64 alternative names, DNS names first.
  certSpec many;
  for (int i = 0; i < 70; ++i) many.dns.push_back("n" + std::to_string(i) + ".example");
  many.ips = {"192.0.2.1"};
  auto m = certFields(makeCert(many, ks.p256.get()).get(), kNow);
  ASSERT_EQ(m.at("sans").as_array().size(), 64u);
  EXPECT_EQ(m.at("sans").as_array()[63], "n63.example");

  // Signature algorithms by key and digest; SHA-1 still counts for self-signed, MD5 does not.
  struct {
    const char* name;
    EVP_PKEY* key;
    const EVP_MD* md;
    bool pss;
    std::string alg;
    bool self;
  } algs[] = {
      {"rsa sha1", ks.rsa.get(), EVP_sha1(), false, "SHA1-RSA", true},
      {"rsa sha384", ks.rsa.get(), EVP_sha384(), false, "SHA384-RSA", true},
      {"rsa sha512", ks.rsa.get(), EVP_sha512(), false, "SHA512-RSA", true},
      {"rsa md5", ks.rsa.get(), EVP_md5(), false, "MD5-RSA", false},
      {"rsa-pss sha256", ks.rsa.get(), EVP_sha256(), true, "SHA256-RSAPSS", true},
      {"ecdsa sha256", ks.p256.get(), EVP_sha256(), false, "ECDSA-SHA256", true},
      {"ecdsa sha384", ks.p384.get(), EVP_sha384(), false, "ECDSA-SHA384", true},
      {"ed25519", ks.ed.get(), nullptr, false, "Ed25519", true},
  };
  for (const auto& a : algs) {
    certSpec s;
    s.md = a.md;
    s.pss = a.pss;
    auto fields = certFields(makeCert(s, a.key).get(), kNow);
    EXPECT_EQ(fields.at("sig_alg"), bj::value(a.alg)) << a.name;
    EXPECT_EQ(fields.at("self_signed"), a.self) << a.name;
  }
}

// DER by hand: ML-DSA is newer than OpenSSL 3.0, which reads such a certificate but names neither
// its key nor its signature.
std::string tlv(unsigned char tag, const std::string& body) {
  std::string out(1, char(tag));
  if (body.size() < 128) {
    out.push_back(char(body.size()));
  } else {
    out.push_back('\x82');
    out.push_back(char(body.size() >> 8));
    out.push_back(char(body.size() & 0xff));
  }
  return out + body;
}

TEST(CertSummary, MlDsaIsNamedByItsIdentifier) {
  for (auto [last, name] : {std::pair{'\x11', "ML-DSA-44"}, {'\x12', "ML-DSA-65"}, {'\x13', "ML-DSA-87"}}) {
    std::string oid = tlv(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x03", 8) + last);
    std::string alg = tlv(0x30, oid);
    std::string cn = tlv(0x31, tlv(0x30, tlv(0x06, "\x55\x04\x03") + tlv(0x0c, "mldsa")));
    std::string nameDer = tlv(0x30, cn);
    std::string validity = tlv(0x30, tlv(0x17, "250101000000Z") + tlv(0x17, "491231235959Z"));
    std::string spki = tlv(0x30, alg + tlv(0x03, std::string(1, '\0') + std::string(64, 'p')));
    std::string tbs =
        tlv(0x30, tlv(0xa0, tlv(0x02, "\x02")) + tlv(0x02, "\x01") + alg + nameDer + validity + nameDer + spki);
    std::string der = tlv(0x30, tbs + alg + tlv(0x03, std::string(1, '\0') + std::string(100, 's')));
    auto s = must(certSummary(der, kNow));
    EXPECT_EQ(s.at("sig_alg"), name);
    EXPECT_EQ(s.at("key_type"), "unknown");
    EXPECT_EQ(s.at("key_bits"), 0);
    EXPECT_EQ(s.at("self_signed"), false);
    EXPECT_EQ(s.at("subject"), "CN=mldsa");
    EXPECT_EQ(s.at("not_after"), "2049-12-31T23:59:59Z");
  }
}

TEST(CertSummary, CutDerCertificatesNeverReadPastTheirBytes) {
  certSpec spec;
  spec.cn = "cut.example";
  std::string der = derOf(makeCert(spec, k().p256.get()).get());
  for (size_t n = 1; n < der.size(); ++n) {
    std::unique_ptr<char[]> cut(new char[n]);
    std::memcpy(cut.get(), der.data(), n);
    EXPECT_FALSE(certSummary(std::string_view(cut.get(), n), kNow)) << n;
  }
}

TEST(CertSummary, LooksLikeCertFile) {
  struct {
    std::string path;
    std::string head;
    bool want;
  } cases[] = {
      {"C:\\certs\\server.PEM", "", true},
      {"C:\\certs\\a.crt", "", true},
      {"C:\\certs\\a.keystore", "", true},
      {"C:\\certs\\a.truststore", "", true},
      {"C:\\certs\\a.jceks", "", true},
      {"C:\\notes.txt", "see -----BEGIN CERTIFICATE----- below", true},
      {"C:\\notes.txt", "-----BEGIN\tX", false},
      {"C:\\notes.txt", std::string("\x30\x82\x01\x02\x03", 5), true},
      {"C:\\notes.txt", std::string("\x30\x83\x01\x02\x03", 5), true},
      {"C:\\notes.txt", std::string("\x30\x82\x01\x02", 4), false},
      {"C:\\notes.txt", std::string("\x30\x81\x01\x02\x03", 5), false},
      {"C:\\store.bin", std::string("\xFE\xED\xFE\xED\0\0\0\x02\0\0\0\0", 12), true},
      {"C:\\store.bin", std::string("\xCE\xCE\xCE\xCE\0\0\0\x02\0\0\0", 11), false},
      {"C:\\pem.txt", "plain text", false},
      {"C:\\a.pem.bak", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeCertFile(c.path, c.head), c.want) << c.path << " " << c.head;
}

}  // namespace
}  // namespace halvarine::agent
