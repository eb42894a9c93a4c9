/*
 * Opens sealed deliveries with the device's X25519 key and puts the reuse key they carry into the
 * masking engine. A delivery runs from onReuseKey through openReuseKey and openEnvelope, then to
 * reuse.key on disk and to setReuseKey. loadEnvelopeKey has to come before makeBinding and before
 * a delivery, since both need the key it sets, while loadReuseKey depends only on its own file.
 * After construction an engine is replaced whole: the new one is built under catMu from one
 * catalog and one reuse key, and readers load it from an atomic slot without the lock.
 */
#include "internal/agent/link/envelope.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::fail;

namespace {

// These deleters tie OpenSSL handles to unique_ptr, so the many early error returns below release
// them without cleanup code of their own.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct kdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct kdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Keeps the low 32 bits, highest byte first: 0x0102030405 gives 02 03 04 05. Versions that differ
// only above bit 31 therefore give the same bytes.
std::string be32(int64_t v) {
  auto x = static_cast<uint32_t>(v);
  return {static_cast<char>(x >> 24), static_cast<char>(x >> 16), static_cast<char>(x >> 8), static_cast<char>(x)};
}

// Runs extract and expand in one derive call and returns 32 bytes, the key length AES-256 needs.
// The parameters point into ikm and info without copying, so both views must stay valid until the
// derive call returns.
base::Result<std::string> hkdfSHA256(std::string_view ikm, std::string_view info) {
  std::unique_ptr<EVP_KDF, kdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail("hkdf: not available");
  std::unique_ptr<EVP_KDF_CTX, kdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail("hkdf: no context");
  // A writable array, because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(""), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
    return fail("hkdf: derive failed");
  return out;
}

// Nullopt when the tag does not verify; an error when the cipher cannot be set up.
base::Result<std::optional<std::string>> gcmOpen(std::string_view key, std::string_view nonce, std::string_view ctTag,
                                                 std::string_view ad) {
  // The last 16 bytes are the tag, so shorter input cannot verify and counts as a failed opening,
  // not as a setup error. It also keeps the subtraction below from wrapping around.
  if (ctTag.size() < 16) return std::optional<std::string>{};
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("aes-gcm: no context");
  // The cipher is chosen first, then the nonce length, and only then are key and nonce given: the
  // length must be known before the nonce is read.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return fail("aes-gcm: setup failed");
  int n = 0;
  // A null output buffer tells OpenSSL that these bytes are additional data: they are
  // authenticated but yield no plaintext. They have to go in before the ciphertext.
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(ad), static_cast<int>(ad.size())) != 1)
    return fail("aes-gcm: setup failed");
  std::string_view ct = ctTag.substr(0, ctTag.size() - 16);
  std::string_view tag = ctTag.substr(ctTag.size() - 16);
  std::string out(ct.size() + 16, '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(ct),
                        static_cast<int>(ct.size())) != 1)
    return std::optional<std::string>{};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) != 1)
    return fail("aes-gcm: setup failed");
  int fin = 0;
  // The tag is checked here. Until this call succeeds the bytes in out are unauthenticated, so a
  // failure returns nullopt and none of them.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    return std::optional<std::string>{};
  out.resize(static_cast<size_t>(len + fin));
  return std::optional<std::string>(std::move(out));
}

// Returns an empty string on failure; envelopeKeyFrom tests for that, as a real public half is 32
// bytes.
std::string rawPublic(EVP_PKEY* k) {
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32) return {};
  return pub;
}

}  // namespace

// The zero byte ends the device id, so the variable-length part cannot run into the four version
// bytes. Both sides must build identical bytes, or the envelope does not open.
std::string reuseAD(std::string_view deviceId, int64_t version) {
  std::string ad(deviceId);
  ad.push_back('\0');
  ad += be32(version);
  return ad;
}

// Differs from reuseAD by the name between two zero bytes, which binds a sealed value to the name
// it was sealed for as well as to device and version.
std::string secretAD(std::string_view deviceId, std::string_view name, int64_t version) {
  std::string ad(deviceId);
  ad.push_back('\0');
  ad += name;
  ad.push_back('\0');
  ad += be32(version);
  return ad;
}

// The public half is computed from the private one, so storing the 32 private bytes is enough to
// get the whole pair back. Other lengths are refused before OpenSSL sees them.
base::Result<envelopeKey> envelopeKeyFrom(std::string_view priv) {
  if (priv.size() != 32) return fail(fmt::format("X25519 private key is {} bytes, want 32", priv.size()));
  pkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv), priv.size()));
  if (!k) return fail("X25519 private key refused");
  std::string pub = rawPublic(k.get());
  if (pub.empty()) return fail("X25519 public key not available");
  return envelopeKey{std::string(priv), std::move(pub)};
}

base::Result<envelopeKey> newEnvelopeKey() {
  std::string priv(32, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(priv.data()), 32) != 1) return fail("random source failed");
  auto k = envelopeKeyFrom(priv);
  // The returned pair holds its own copy of the private key; this wipes the local one, whether or
  // not the pair could be made.
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

base::Result<std::optional<reuseEnvelope>> envelopeOf(const bj::object& message) {
  auto it = message.find("envelope");
  if (it == message.end() || it->value().is_null()) return std::optional<reuseEnvelope>{};
  reuseEnvelope e;
  auto st = base::json::binder()
                .integer("v", e.v)
                .str("epk", e.epk)
                .str("nonce", e.nonce)
                .str("ct", e.ct)
                .decode(it->value(), base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  // Checked apart from the decoding, so that a value the lenient binder lets through still fails
  // unless it is an object.
  if (!it->value().is_object()) return fail("envelope: not an object");
  return std::optional<reuseEnvelope>(std::move(e));
}

// Checks the format and field sizes first, then agrees on a shared secret, derives the AES key and
// decrypts. The additional data enters twice, in the key derivation and in the GCM check, while
// the label enters only the derivation. A 32-byte key arrives as 48 bytes of ct: 32 of ciphertext
// and 16 of tag.
base::Result<std::string> openEnvelope(const reuseEnvelope& env, std::string_view label, std::string_view ad,
                                       const envelopeKey& key) {
  if (env.v != 1) return fail(fmt::format("envelope version {} unknown", env.v));
  auto epk = base::decodeBase64Std(env.epk);
  if (!epk) return fail("epk not base64");
  if (epk->size() != 32) return fail("epk is not an X25519 key");
  auto nonce = base::decodeBase64Std(env.nonce);
  if (!nonce || nonce->size() != 12) return fail("nonce must be 12 base64 bytes");
  auto ct = base::decodeBase64Std(env.ct);
  if (!ct) return fail("ct not base64");

  pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(*epk), epk->size()));
  if (!peer) return fail("epk is not an X25519 key");
  pkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(key.priv), key.priv.size()));
  if (!own) return fail("no envelope key");
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> dctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1) return fail("x25519: setup failed");
  // OpenSSL refuses a peer key whose result is all zeros (a low-order point) here.
  if (EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1) return fail("epk is a low-order point");
  std::string shared(32, '\0');
  size_t n = shared.size();
  if (EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &n) != 1 || n != 32)
    return fail("epk is a low-order point");

  // The zero byte separates label from additional data; sealEnvelope builds the same bytes, and a
  // change in one must be made in the other.
  std::string info(label);
  info.push_back('\0');
  info += ad;
  auto ck = hkdfSHA256(shared, info);
  // Wiped before the result is looked at, so the shared secret is cleared on the error path too;
  // the derived key below is handled the same way.
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!ck) return std::unexpected(ck.error());
  auto pt = gcmOpen(*ck, *nonce, *ct, ad);
  OPENSSL_cleanse(ck->data(), ck->size());
  if (!pt) return std::unexpected(pt.error());
  // A failed tag does not tell which input was wrong, so another device, version, label or key and
  // altered bytes all end in this one message.
  if (!*pt) return fail("envelope does not open (other device, version or tampered)");
  return std::move(**pt);
}

// Makes a new key pair for each call and sends only its public half, as epk. The recipient reaches
// the same shared secret from epk and its own private key, so the key derivation here must mirror
// openEnvelope.
base::Result<reuseEnvelope> sealEnvelope(std::string_view recipientPub, std::string_view label, std::string_view ad,
                                         std::string_view plaintext) {
  auto eph = newEnvelopeKey();
  if (!eph) return std::unexpected(eph.error());
  pkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(eph->priv), eph->priv.size()));
  pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(recipientPub), recipientPub.size()));
  if (!own || !peer) return fail("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> dctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string shared(32, '\0');
  size_t n = shared.size();
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &n) != 1)
    return fail("x25519: derive failed");
  std::string info(label);
  info.push_back('\0');
  info += ad;
  auto ck = hkdfSHA256(shared, info);
  if (!ck) return std::unexpected(ck.error());
  std::string nonce(12, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) != 1) return fail("random source failed");
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Room for the tag behind the ciphertext, the layout gcmOpen splits again: 32 bytes of plaintext
  // make 48.
  std::string ct(plaintext.size() + 16, '\0');
  int len = 0, fin = 0, adLen = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(*ck), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &adLen, u8(ad), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len, u8(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, ct.data() + len + fin) != 1)
    return fail("aes-gcm: seal failed");
  ct.resize(static_cast<size_t>(len + fin) + 16);
  return reuseEnvelope{1, base::base64Std(eph->pub), base::base64Std(nonce), base::base64Std(ct)};
}

// Signs the core under its own tag, so the signature is bound to this kind of document. An error
// from sign is handed on unchanged.
base::Result<std::string> envelopeBinding(std::string_view deviceId, std::string_view envelopePub, const signFn& sign) {
  bj::object core;
  core.emplace("v", 1);
  core.emplace("device_id", deviceId);
  core.emplace("envelope_pub", base::base64Std(envelopePub));
  std::string coreJSON = bj::serialize(core);
  auto input = c05::DocumentInput(kTagReuseBinding, coreJSON);
  if (!input) return std::unexpected(input.error());
  auto sig = sign(*input);
  if (!sig) return std::unexpected(sig.error());
  // The core goes in byte for byte as it was signed.
  return fmt::format("{{\"core\":{},\"signature\":{}}}", coreJSON, bj::serialize(bj::value(base::base64Std(*sig))));
}

envelopeState::envelopeState(base::logger& log, std::string dataDir,
                             std::function<std::optional<std::string>()> deviceId, engineSlot* slot)
    : log_(log), dataDir_(std::move(dataDir)), deviceId_(std::move(deviceId)), engine_(slot ? slot : &ownEngine_) {
  // An engine already in a shared slot is kept; only an empty slot gets the default, so that
  // setReuseKey and readers find one.
  if (!engine_->load()) engine_->store(mask::New(nullptr, nullptr));
}

// A missing file or one with unusable contents leads to a new key, but a file that cannot be read
// is left alone, because it may still hold the key the centre seals to. After a failure envKey_
// stays unset and deliveries are refused.
void envelopeState::loadEnvelopeKey() {
  std::string path = dataFile(dataDir_, "envelope.key");
  auto data = readRegular(path, 4096);
  if (!data && !base::isNotExist(data.error())) {
    log_.warn("envelope key unreadable; no reuse key can be delivered", {{"err", data.error()}});
    return;
  }
  if (data) {
    auto k = envelopeKeyFrom(*data);
    OPENSSL_cleanse(data->data(), data->size());
    if (k) {
      envKey_ = std::move(*k);
      return;
    }
    log_.warn("envelope key unreadable; making a new one", {{"err", k.error()}});
  }
  auto k = newEnvelopeKey();
  if (!k) {
    log_.warn("envelope key generation", {{"err", k.error()}});
    return;
  }
  // Written before it is taken into use: a key held only in memory would be gone after a restart,
  // and whatever was sealed to it could no longer be opened.
  if (auto st = writeFileAtomic(path, k->priv, 0600); !st) {
    log_.warn("envelope key not persisted; no reuse key can be delivered", {{"err", st.error()}});
    return;
  }
  envKey_ = std::move(*k);
  log_.info("envelope key created");
}

void envelopeState::makeBinding(const signFn& sign) {
  auto dev = deviceId_();
  // Before enrolment, or without a key or signer, this does nothing and logs nothing; it can be
  // called again once they exist. A failed signing leaves an earlier binding in place.
  if (!envKey_ || !dev || !sign) return;
  auto b = envelopeBinding(*dev, envKey_->pub, sign);
  if (!b) {
    log_.warn("envelope binding not signed; no reuse key can be delivered", {{"err", b.error()}});
    return;
  }
  binding_ = std::move(*b);
}

namespace {
// Returns the version and the 32 raw key bytes. The version starts at 0, so a document that leaves
// it unset fails the range check.
base::Result<std::pair<int64_t, std::string>> decodeReuseKeyDoc(std::string_view text) {
  int64_t version = 0;
  std::string key;
  auto st =
      base::json::binder().integer("version", version).str("key", key).decode(text, base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  auto raw = base::decodeBase64Std(key);
  if (!raw) return fail("key is not standard base64");
  if (raw->size() != 32 || version < 1) return fail("needs version >= 1 and a 32-byte key");
  return std::pair{version, std::move(*raw)};
}
}  // namespace

void envelopeState::loadReuseKey() {
  auto data = readRegular(dataFile(dataDir_, "reuse.key"), 65536);
  // No file is the normal state before the first delivery, so it is not logged; other read errors
  // are reported like a bad document.
  if (!data && base::isNotExist(data.error())) return;
  base::Result<std::pair<int64_t, std::string>> doc =
      data ? decodeReuseKeyDoc(*data) : base::Result<std::pair<int64_t, std::string>>(std::unexpected(data.error()));
  if (!doc) {
    log_.warn("REUSE_KEY_INVALID", {{"source", "file"}, {"reason", doc.error()}});
    return;
  }
  setReuseKey(std::make_shared<const mask::ReuseKey>(std::move(doc->second), doc->first));
  log_.info("REUSE_KEY_LOADED", {{"version", doc->first}, {"source", "file"}});
}

// Reads the catalog out of the current engine and rebuilds with the new key. Load and store have
// to sit under one lock, or a catalog installed between them would be lost. The key is kept in
// reuse_ for later catalog installations.
void envelopeState::setReuseKey(std::shared_ptr<const mask::ReuseKey> key) {
  base::mutexLock lk(catMu);
  reuse_ = std::move(key);
  auto cur = engine_->load();
  engine_->store(mask::New(cur ? cur->cat : nullptr, reuse_));
}

void envelopeState::installCatalog(std::shared_ptr<const mask::Catalog> cat) {
  base::mutexLock lk(catMu);
  installCatalogLocked(std::move(cat));
}

void envelopeState::installCatalogLocked(std::shared_ptr<const mask::Catalog> cat) {
  engine_->store(mask::New(std::move(cat), reuse_));
}

int64_t envelopeState::reuseKeyVersion() const {
  auto e = engine_->load();
  return e ? e->ReuseKeyVersion() : 0;
}

namespace {
// A missing or non-integer version gives 0, which openReuseKey refuses. Unsigned values too large
// for int64_t are capped at INT64_MAX, so they cannot turn negative.
int64_t versionOf(const bj::object& m) {
  auto it = m.find("version");
  if (it == m.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) {
    uint64_t u = it->value().as_uint64();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return 0;
}
}  // namespace

// Opens and checks without changing any state. The version comes from the message but is also part
// of the additional data, so a message saying 5 around an envelope sealed for 4 does not open.
base::Result<std::string> envelopeState::openReuseKey(const bj::object& message) {
  auto env = envelopeOf(message);
  if (!env) return std::unexpected(env.error());
  if (!*env) return fail("no envelope");
  int64_t version = versionOf(message);
  if (version < 1) return fail("version must be >= 1");
  auto dev = deviceId_();
  if (!envKey_ || !dev) return fail("no envelope key");
  auto pt = openEnvelope(**env, kLabelReuse, reuseAD(*dev, version), *envKey_);
  if (!pt) return pt;
  if (pt->size() != 32) return fail(fmt::format("key is {} bytes, want 32", pt->size()));
  return pt;
}

// A refused delivery leaves both the file and the key in use as they were. Versions are not
// compared, so an older one that opens replaces a newer one.
void envelopeState::onReuseKey(const bj::object& message) {
  int64_t version = versionOf(message);
  auto key = openReuseKey(message);
  if (!key) {
    log_.warn("REUSE_KEY_INVALID", {{"version", version}, {"reason", key.error()}});
    return;
  }
  bj::object doc;
  doc.emplace("version", version);
  doc.emplace("key", base::base64Std(*key));
  // A failed write is only logged and the key still goes into use; reuse.key must be encoded
  // before the move below empties the key.
  if (auto st = writeFileAtomic(dataFile(dataDir_, "reuse.key"), bj::serialize(doc), 0600); !st)
    log_.warn("reuse key not persisted; it is asked again after a restart", {{"err", st.error()}});
  setReuseKey(std::make_shared<const mask::ReuseKey>(std::move(*key), version));
  log_.info("REUSE_KEY_LOADED", {{"version", version}, {"source", "envelope"}});
}

}  // namespace halvarine::agent
