/*
 * Keeps ECDSA P-256 keys as PEM files behind calls shaped like ncrypt's. A caller opens a
 * provider, opens or creates a key through it, finalizes a new key to put it on disk, and can then
 * export the public half or sign. Providers and keys live in two maps under one mutex and are
 * reached only by handle. A second mutex guards the pointer to the store that the process uses.
 */
#include "internal/platform/keystore.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

namespace fs = std::filesystem;

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

enum class tpmState { absent, present, fail };

// The file is read afresh at each call, so a change shows at the next OpenStorageProvider. A
// missing file, an empty one or an unknown word all count as absent.
tpmState tpmMode() {
  std::ifstream in(platformRoot() + "/keystore/tpm");
  std::string word;
  if (!(in >> word)) return tpmState::absent;
  if (word == "present") return tpmState::present;
  if (word == "fail") return tpmState::fail;
  return tpmState::absent;
}

// A file name for a key name: letters, digits, '-', '_' and '.' as they are, everything else as %XX, so
// that no key name can leave its provider's folder.
std::string fileName(std::u16string_view name) {
  std::string utf8 = base::fromUTF16(name), out;
  // The loop works on UTF-8 bytes, so one character can give several escapes. "a/b" becomes
  // "a%2Fb.pem", and ".." becomes "%2E..pem" because a leading dot is escaped too. '%' itself is
  // escaped, which keeps a literal "%2F" in a name apart from an escaped slash.
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
      out += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out + ".pem";
}

std::string readAll(const std::string& path, bool& found) {
  auto r = base::readBounded(path, base::kStateFileMax);
  // Any failure of the read counts as not found, so OpenKey answers NTE_BAD_KEYSET for it.
  found = bool(r);
  return r ? std::move(*r) : std::string();
}

class fileKeyStore : public keyStorage {
  struct providerState {
    std::string dir;
    // Set when the tpm file says "fail": the provider still opens, but OpenKey and
    // CreatePersistedKey then return NTE_FAIL.
    bool failing = false;
  };
  // Holds the full path instead of the provider's handle, so a key stays usable after its provider
  // has been freed.
  struct Key {
    std::string path;
    pkeyPtr pkey;
    // False from CreatePersistedKey until FinalizeKey has written the file; ExportKey and SignHash
    // refuse the key until then.
    bool finalized = false;
    bool failing = false;
  };

 public:
  securityStatus OpenStorageProvider(ncryptHandle* prov, std::u16string_view name, uint32_t) override {
    providerState p;
    if (name == MS_KEY_STORAGE_PROVIDER) {
      p.dir = platformRoot() + "/keystore/software";
    } else if (name == MS_PLATFORM_CRYPTO_PROVIDER) {
      tpmState m = tpmMode();
      if (m == tpmState::absent) return NTE_DEVICE_NOT_READY;
      p.dir = platformRoot() + "/keystore/platform";
      p.failing = m == tpmState::fail;
    } else {
      return NTE_INVALID_PARAMETER;
    }
    base::mutexLock g(mu_);
    ncryptHandle h = ++next_;
    provs_[h] = std::move(p);
    *prov = h;
    return 0;
  }

  securityStatus OpenKey(ncryptHandle prov, ncryptHandle* key, std::u16string_view name, uint32_t, uint32_t) override {
    base::mutexLock g(mu_);
    auto it = provs_.find(prov);
    if (it == provs_.end()) return NTE_INVALID_HANDLE;
    if (it->second.failing) return NTE_FAIL;
    std::string path = it->second.dir + "/" + fileName(name);
    bool found = false;
    std::string pem = readAll(path, found);
    if (!found) return NTE_BAD_KEYSET;
    // The BIO reads pem in place without copying it, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    pkeyPtr pk(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // A file that is there but does not parse gives NTE_FAIL, which keeps it apart from a missing
    // key.
    if (!pk) return NTE_FAIL;
    ncryptHandle h = ++next_;
    keys_[h] = Key{path, std::move(pk), true, false};
    *key = h;
    return 0;
  }

  // The new key exists only in memory: if its handle is freed before FinalizeKey, the key is lost
  // and no file is left behind.
  securityStatus CreatePersistedKey(ncryptHandle prov, ncryptHandle* key, std::u16string_view alg,
                                    std::u16string_view name, uint32_t, uint32_t) override {
    if (alg != NCRYPT_ECDSA_P256_ALGORITHM) return NTE_NOT_SUPPORTED;
    base::mutexLock g(mu_);
    auto it = provs_.find(prov);
    if (it == provs_.end()) return NTE_INVALID_HANDLE;
    if (it->second.failing) return NTE_FAIL;
    pkeyPtr pk(EVP_EC_gen("P-256"));
    if (!pk) return NTE_FAIL;
    ncryptHandle h = ++next_;
    keys_[h] = Key{it->second.dir + "/" + fileName(name), std::move(pk), false, false};
    *key = h;
    return 0;
  }

  securityStatus FinalizeKey(ncryptHandle key, uint32_t) override {
    base::mutexLock g(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return NTE_INVALID_HANDLE;
    // Keys from OpenKey start out finalized, so finalizing one of those ends here as well.
    if (it->second.finalized) return NTE_EXISTS;
    // The parent is the provider's folder and the grandparent is keystore; both are limited to the
    // owner before the private key is written. An error from create_directories is not checked
    // here, since the write below fails if the folder is missing.
    fs::path p(it->second.path);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    ::chmod(p.parent_path().parent_path().c_str(), 0700);
    ::chmod(p.parent_path().c_str(), 0700);
    BIO* bio = BIO_new(BIO_s_mem());
    if (!PEM_write_bio_PrivateKey(bio, it->second.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
      BIO_free(bio);
      return NTE_FAIL;
    }
    // data points into the BIO's own memory, so the BIO may be freed only after writeDurable has
    // returned.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    auto st = base::writeDurable(it->second.path, std::string_view(data, size_t(n)), base::writeMode::flushedMove);
    BIO_free(bio);
    if (!st) {
      ::unlink((it->second.path + ".tmp").c_str());
      return NTE_FAIL;
    }
    it->second.finalized = true;
    return 0;
  }

  securityStatus ExportKey(ncryptHandle key, ncryptHandle, std::u16string_view blobType, uint8_t* out, uint32_t size,
                           uint32_t* written, uint32_t) override {
    if (blobType != BCRYPT_ECCPUBLIC_BLOB) return NTE_NOT_SUPPORTED;
    base::mutexLock g(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.finalized) return NTE_INVALID_HANDLE;
    // An uncompressed P-256 point: the byte 0x04, then X and Y of 32 bytes each.
    unsigned char point[65];
    size_t plen = 0;
    if (!EVP_PKEY_get_octet_string_param(it->second.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen) ||
        plen != 65 || point[0] != 0x04)
      return NTE_FAIL;
    constexpr uint32_t blobLen = 8 + 64;
    *written = blobLen;
    // *written is set before this test, so the caller learns the size both from a null buffer and
    // from one that is too short.
    if (!out) return 0;
    if (size < blobLen) return NTE_BUFFER_TOO_SMALL;
    const uint32_t magic = 0x31534345, len = 32;
    // Both numbers are stored lowest byte first whatever the host's byte order: len 32 becomes 20
    // 00 00 00.
    for (int i = 0; i < 4; i++) out[i] = uint8_t(magic >> (8 * i)), out[4 + i] = uint8_t(len >> (8 * i));
    std::memcpy(out + 8, point + 1, 64);
    return 0;
  }

  securityStatus SignHash(ncryptHandle key, const void*, const uint8_t* hash, uint32_t hashLen, uint8_t* sig,
                          uint32_t size, uint32_t* written, uint32_t) override {
    base::mutexLock g(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.finalized) return NTE_INVALID_HANDLE;
    *written = 64;
    if (!sig) return 0;
    if (size < 64) return NTE_BUFFER_TOO_SMALL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(it->second.pkey.get(), nullptr);
    // OpenSSL returns the signature in DER, which takes at most 72 bytes for P-256.
    unsigned char der[80];
    size_t derLen = sizeof der;
    bool good = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der, &derLen, hash, hashLen) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!good) return NTE_FAIL;
    const unsigned char* p = der;
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
    if (!es) return NTE_FAIL;
    // The caller gets r and s as two fixed fields of 32 bytes. BN_bn2binpad fills up with leading
    // zeros, so an r of only 31 bytes still leaves s at offset 32.
    good = BN_bn2binpad(ECDSA_SIG_get0_r(es), sig, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(es), sig + 32, 32) == 32;
    ECDSA_SIG_free(es);
    return good ? 0 : NTE_FAIL;
  }

  securityStatus DeleteKey(ncryptHandle key, uint32_t) override {
    base::mutexLock g(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return NTE_INVALID_HANDLE;
    // The path is copied first because erasing the entry destroys it. The erase comes before the
    // unlink, so the handle is gone even when the unlink fails; a key never finalized has no file
    // to remove.
    std::string path = it->second.path;
    bool finalized = it->second.finalized;
    keys_.erase(it);
    if (finalized && ::unlink(path.c_str()) != 0) return NTE_BAD_KEYSET;
    return 0;
  }

  securityStatus FreeObject(ncryptHandle h) override {
    base::mutexLock g(mu_);
    if (keys_.erase(h) || provs_.erase(h)) return 0;
    return NTE_INVALID_HANDLE;
  }

 private:
  base::Mutex mu_;
  // Incremented before use, so handles start at 1. Both maps draw on it, so no number is in both
  // and FreeObject can try one map after the other without knowing the kind.
  ncryptHandle next_ GUARDED_BY(mu_) = 0;
  std::map<ncryptHandle, providerState> provs_ GUARDED_BY(mu_);
  std::map<ncryptHandle, Key> keys_ GUARDED_BY(mu_);
};

base::Mutex installMu;
std::shared_ptr<keyStorage>& installed() REQUIRES(installMu) {
  static std::shared_ptr<keyStorage> ks = std::make_shared<fileKeyStore>();
  return ks;
}

}  // namespace

std::shared_ptr<keyStorage> fileKeyStorage() { return std::make_shared<fileKeyStore>(); }

// The lock covers only the lookup, and the reference does not keep the store alive: a later
// setKeyStorage can destroy it, so stores must be swapped before anyone holds a reference.
keyStorage& currentKeyStorage() {
  base::mutexLock g(installMu);
  return *installed();
}

void setKeyStorage(std::shared_ptr<keyStorage> ks) {
  base::mutexLock g(installMu);
  installed() = ks ? std::move(ks) : std::make_shared<fileKeyStore>();
}

}  // namespace halvarine::platform
