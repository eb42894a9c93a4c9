/*
 * Opens the device key, creates it when the key storage holds none, and signs with it. Storage
 * keys pass through cachedOpen, which keeps one open key per provider for the whole process and
 * retries openOrCreate on failure; a reference that names no provider goes to LoadFile. The
 * storage speaks raw blobs, so spkiFromECCBlob and derFromP1363 turn its public keys and
 * signatures into the DER that file keys get from OpenSSL directly. The key name, the clock and
 * the cache are process-wide: a name set after a key was cached has no effect on that provider
 * until DeleteCNG empties the cache.
 */
#include "internal/devkey/devkey.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/ctx.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/keystore.h"

namespace halvarine::devkey {

namespace {

using platform::ncryptHandle;
using platform::securityStatus;

base::Mutex nameMu;
// Hands out a reference to the shared string, so the caller must hold nameMu for as long as it
// uses the reference, not just for the call.
std::string& keyNameSlot() REQUIRES(nameMu) {
  static std::string n = "kyvorb-device";
  return n;
}
// Only the address is kept, so a clock given to setClock must outlive every open that may still
// wait on it.
std::atomic<base::clockSource*> waitClock{&base::clockSource::real()};

std::u16string utf16(std::string_view s) { return base::toUTF16(s); }

base::Error status(securityStatus st) { return base::Error(hr(st)); }

// Reports the oldest queued error and drops the rest, so that a later failure on this thread is
// not blamed on this one. With an empty queue the answer is the bare text.
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

base::Result<std::string> spkiOf(EVP_PKEY* pk) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself; it is copied and then has to go back
  // through OPENSSL_free.
  int n = i2d_PUBKEY(pk, &der);
  if (n <= 0) return base::fail(opensslError("public key"));
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

// A key held by the key storage, reached through a provider handle and a key handle. openOrCreate
// calls exportSPKI before it shares the object, so spkiDER no longer changes once others can read
// it, and SPKI() can return a reference without locking.
class cngKey : public Key {
 public:
  cngKey(ncryptHandle prov, ncryptHandle key, std::string provider)
      : hProv(prov), hKey(key), provider(std::move(provider)) {}
  bool HW() const override { return provider == kPlatformProvider; }
  const std::string& SPKI() const override { return spkiDER; }
  std::string Type() const override { return HW() ? "tpm" : "file"; }

  base::Result<std::string> SignES256(std::string_view message) override {
    unsigned char digest[32];
    unsigned int dlen = 0;
    if (!EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr))
      return base::fail(opensslError("sha256"));
    // Hashing needs no shared state and is done before the lock. From here the size question and
    // the signing run as one step for each key.
    base::mutexLock g(mu);
    auto& ks = platform::currentKeyStorage();
    uint32_t size = 0;
    if (auto st = ks.SignHash(hKey, nullptr, digest, 32, nullptr, 0, &size, 0); st != 0)
      return base::fail("sign size", status(st));
    // The size comes from the provider and decides an allocation, so zero and anything above 4096
    // is refused first.
    if (size == 0 || size > 4096) return base::fail(fmt::format("sign size: the provider answered {} bytes", size));
    std::string sig(size, '\0');
    uint32_t written = 0;
    if (auto st = ks.SignHash(hKey, nullptr, digest, 32, reinterpret_cast<uint8_t*>(sig.data()), size, &written, 0);
        st != 0)
      return base::fail("sign", status(st));
    // The provider may write less than it announced. std::min also keeps a larger count from
    // growing the string with bytes that were never written; derFromP1363 then insists on 64.
    sig.resize(std::min(written, size));
    return derFromP1363(sig);
  }

  // Asks for the size, then for the blob, under the same bounds as signing, and stores the key as
  // DER. On failure the handles stay open, and openOrCreate closes them.
  base::Status exportSPKI() {
    auto& ks = platform::currentKeyStorage();
    uint32_t size = 0;
    std::u16string blobType(platform::BCRYPT_ECCPUBLIC_BLOB);
    if (auto st = ks.ExportKey(hKey, 0, blobType, nullptr, 0, &size, 0); st != 0)
      return base::fail("export size", status(st));
    if (size == 0 || size > 4096) return base::fail(fmt::format("export size: the provider answered {} bytes", size));
    std::string blob(size, '\0');
    uint32_t written = 0;
    if (auto st = ks.ExportKey(hKey, 0, blobType, reinterpret_cast<uint8_t*>(blob.data()), size, &written, 0); st != 0)
      return base::fail("export", status(st));
    blob.resize(std::min(written, size));
    auto der = spkiFromECCBlob(blob);
    if (!der) return std::unexpected(der.error());
    spkiDER = std::move(*der);
    return base::ok();
  }

  // Releases both handles, key first.
  void close() {
    auto& ks = platform::currentKeyStorage();
    ks.FreeObject(hKey);
    ks.FreeObject(hProv);
  }

  base::Mutex mu;
  ncryptHandle hProv;
  ncryptHandle hKey;
  std::string spkiDER;
  std::string provider;
};

class fileKey : public Key {
 public:
  fileKey(pkeyPtr p, std::string s) : priv(std::move(p)), spkiDER(std::move(s)) {}
  bool HW() const override { return false; }
  const std::string& SPKI() const override { return spkiDER; }
  std::string Type() const override { return "file"; }
  base::Result<std::string> SignES256(std::string_view message) override {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    // The first EVP_DigestSign call, with a null buffer, only gives the largest size a signature
    // can have.
    bool good =
        md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, priv.get()) > 0 &&
        EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) > 0;
    if (good) {
      sig.resize(n);
      good = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) > 0;
      // A DER signature varies in length because its integers do, so the string is cut to the
      // length really written.
      sig.resize(n);
    }
    EVP_MD_CTX_free(md);
    if (!good) return base::fail(opensslError("sign"));
    return sig;
  }

  pkeyPtr priv;
  std::string spkiDER;
};

// Until the cngKey exists, each failure after the provider was opened must free the handles by
// hand; after that, close() does it.
base::Result<std::shared_ptr<cngKey>> openOrCreate(std::string_view provider) {
  auto& ks = platform::currentKeyStorage();
  std::string name = KeyName();
  ncryptHandle prov = 0, key = 0;
  if (auto st = ks.OpenStorageProvider(&prov, utf16(provider), 0); st != 0)
    return base::fail(fmt::format("{}: open provider", provider), status(st));
  auto st = ks.OpenKey(prov, &key, utf16(name), 0, platform::NCRYPT_MACHINE_KEY_FLAG);
  // Only "no such key" leads to creation. Any other error is returned, since a new key made during
  // a passing fault would give the device another identity.
  if (st == platform::NTE_BAD_KEYSET) {
    if (auto c = ks.CreatePersistedKey(prov, &key, platform::NCRYPT_ECDSA_P256_ALGORITHM, utf16(name), 0,
                                       platform::NCRYPT_MACHINE_KEY_FLAG);
        c != 0) {
      ks.FreeObject(prov);
      return base::fail(fmt::format("{}: create key", provider), status(c));
    }
    // A created key is not stored or usable until it is finalized.
    if (auto f = ks.FinalizeKey(key, 0); f != 0) {
      ks.FreeObject(key);
      ks.FreeObject(prov);
      return base::fail(fmt::format("{}: finalize key", provider), status(f));
    }
  } else if (st != 0) {
    ks.FreeObject(prov);
    return base::fail(fmt::format("{}: open key", provider), status(st));
  }
  auto k = std::make_shared<cngKey>(prov, key, std::string(provider));
  if (auto e = k->exportSPKI(); !e) {
    k->close();
    return std::unexpected(e.error());
  }
  return k;
}

base::Mutex cacheMu;
std::map<std::string, std::shared_ptr<cngKey>, std::less<>> cache GUARDED_BY(cacheMu);

base::Result<std::shared_ptr<Key>> cachedOpen(std::string_view provider) {
  // Held through all attempts and their waits. Two threads therefore cannot both find the key
  // missing and create it, but an open of the other provider waits as well.
  base::mutexLock g(cacheMu);
  if (auto it = cache.find(provider); it != cache.end()) return it->second;
  std::optional<base::Error> last;
  for (int n = 0; n < 3; n++) {
    // Waits 250 ms before the second attempt and 500 ms before the third, and not at all after the
    // last. Failures are not cached, so the next open starts over.
    if (n > 0) base::sleepCtx(base::context::background(*waitClock.load()), n * std::chrono::milliseconds(250));
    auto k = openOrCreate(provider);
    if (k) {
      cache.emplace(std::string(provider), *k);
      return std::shared_ptr<Key>(*k);
    }
    last = k.error();
  }
  return std::unexpected(*last);
}

}  // namespace

std::string hr(uint32_t st) { return fmt::format("ncrypt error 0x{:08x}", st); }

std::string KeyName() {
  base::mutexLock g(nameMu);
  return keyNameSlot();
}
void setKeyName(std::string name) {
  base::mutexLock g(nameMu);
  keyNameSlot() = std::move(name);
}
void setClock(base::clockSource& clock) { waitClock.store(&clock); }

// The closure shares ownership, so the signer keeps the key alive after the caller has let go of
// it.
signerFn signerOf(std::shared_ptr<Key> key) {
  return [key = std::move(key)](std::string_view m) { return key->SignES256(m); };
}

base::Result<std::string> spkiFromECCBlob(std::string_view blob) {
  // Reads four bytes, lowest first. The cast to uint8_t stops a byte of 0x80 or more from being
  // sign-extended into the result.
  auto le32 = [&](size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(blob[off + size_t(i)]);
    return v;
  };
  // A P-256 blob is an 8-byte header and two 32-byte coordinates, 72 bytes. The magic reads "ECS1"
  // in memory. The size test comes first because le32 does no bounds check; bytes past 72 are
  // ignored.
  if (blob.size() < 72 || le32(0) != 0x31534345) return base::fail("unexpected ECC public blob");
  if (le32(4) != 32) return base::fail("unexpected ECC key size");
  unsigned char point[65];
  // 0x04 marks an uncompressed point, with X and then Y following in full.
  point[0] = 0x04;
  std::copy_n(blob.data() + 8, 64, reinterpret_cast<char*>(point + 1));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  bool made =
      ctx && params && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) > 0;
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  pkeyPtr pk(raw);
  bool onCurve = false;
  if (made && pk) {
    EVP_PKEY_CTX* chk = EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr);
    onCurve = chk && EVP_PKEY_public_check(chk) > 0;
    EVP_PKEY_CTX_free(chk);
  }
  // The answer has a fixed text, so whatever OpenSSL queued is dropped before it can turn up in a
  // later opensslError.
  ERR_clear_error();
  if (!onCurve) return base::fail("ECC public blob: the point is not on P-256");
  return spkiOf(pk.get());
}

// The input is r and s as 32 big-endian bytes each; the output is a DER SEQUENCE of two INTEGERs.
base::Result<std::string> derFromP1363(std::string_view sig) {
  if (sig.size() != 64) return base::fail(fmt::format("unexpected signature length {}", sig.size()));
  auto integer = [](std::string_view b) {
    // DER wants the shortest form, so leading zeros go, but one byte stays for the value zero. DER
    // integers are signed, so a set top bit gets a zero byte in front.
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) i++;
    std::string v(b.substr(i));
    if (uint8_t(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string{'\x02', char(v.size())} + v;
  };
  std::string body = integer(sig.substr(0, 32)) + integer(sig.substr(32));
  // One length byte is enough: each integer takes at most 2 + 33 bytes, so the body is at most 70,
  // below the 128 where the long form starts.
  return std::string{'\x30', char(body.size())} + body;
}

base::Result<std::shared_ptr<Key>> OpenOrCreateCNG(bool preferHardware) {
  std::vector<std::string_view> providers;
  if (preferHardware) providers.push_back(kPlatformProvider);
  providers.push_back(kSoftwareProvider);
  std::optional<base::Error> last;
  for (auto p : providers) {
    auto k = cachedOpen(p);
    if (k) return k;
    // When both providers fail, the software provider's error is the one returned.
    last = k.error();
  }
  return std::unexpected(*last);
}

base::Result<std::pair<std::shared_ptr<Key>, std::string>> New(const std::string&, bool preferHardware) {
  auto k = OpenOrCreateCNG(preferHardware);
  if (!k) return std::unexpected(k.error());
  // Taken from the key that was really opened. After a fallback the reference says software, and a
  // later Open with it goes straight to that provider.
  std::string ref((*k)->HW() ? kRefTPM : kRefSoftware);
  return std::pair{*k, ref};
}

// Never falls back to another provider: that would hold a different key, and so a different
// identity.
base::Result<std::shared_ptr<Key>> Open(const std::string& keyRef) {
  if (keyRef == kRefTPM) return cachedOpen(kPlatformProvider);
  if (keyRef == kRefSoftware) return cachedOpen(kSoftwareProvider);
  return LoadFile(keyRef);
}

void DeleteCNG() {
  {
    base::mutexLock g(cacheMu);
    // Emptied first, so that the next open asks the storage again. Keys already handed out live on
    // through their shared pointers.
    cache.clear();
  }
  auto& ks = platform::currentKeyStorage();
  std::u16string name = utf16(KeyName());
  for (auto p : {kPlatformProvider, kSoftwareProvider}) {
    ncryptHandle prov = 0, key = 0;
    if (ks.OpenStorageProvider(&prov, utf16(p), 0) != 0) continue;
    // In the Windows API a successful delete also frees the key handle, so only the provider
    // handle is freed after it.
    if (ks.OpenKey(prov, &key, name, 0, platform::NCRYPT_MACHINE_KEY_FLAG) == 0) ks.DeleteKey(key, 0);
    ks.FreeObject(prov);
  }
}

base::Result<std::shared_ptr<Key>> LoadFile(const std::string& path) {
  auto read = base::readBounded(path, base::kStateFileMax);
  if (!read) return std::unexpected(read.error());
  std::string data = std::move(*read);
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // Skips any text before the first BEGIN line. The label is not looked at; the content has to
  // parse as PKCS#8 below.
  int got = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  ERR_clear_error();
  if (!got) return base::fail("device.key: not PEM");
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Parsing moves p forward, so der keeps the start of the buffer for freeing.
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  OPENSSL_free(der);
  if (!p8) return base::fail(opensslError("x509: failed to parse private key"));
  pkeyPtr pk(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!pk) return base::fail(opensslError("x509: failed to parse private key"));
  if (EVP_PKEY_get_base_id(pk.get()) != EVP_PKEY_EC) return base::fail("device.key: not an EC key");
  auto spki = spkiOf(pk.get());
  if (!spki) return std::unexpected(spki.error());
  return std::shared_ptr<Key>(std::make_shared<fileKey>(std::move(pk), std::move(*spki)));
}

}  // namespace halvarine::devkey
