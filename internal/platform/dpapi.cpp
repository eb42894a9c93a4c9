/*
 * Seals strings with AES-256-GCM under a key kept in a file, and opens them again. Both directions
 * fetch the key through machineKey, which reads the file or makes it on first use, and build the
 * same associated data from the effective uid and the entropy. A blob is the magic, a 12-byte
 * nonce, the ciphertext and a 16-byte tag, so 10 bytes of data give 4 + 12 + 10 + 16 = 42. Opening
 * under another key, uid or entropy fails at the tag and gives no plaintext.
 */
#include "internal/platform/dpapi.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

using base::fail;

constexpr std::string_view kMagic = "HDP1";
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<std::string> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(base::Error::path("open", path, errno));
  // One byte more than a key is asked for, so a longer file shows as n = 33 and is refused as a
  // short one is.
  std::string key(kKeyLen + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(base::Error::path("read", path, err));
  if (static_cast<size_t>(n) != kKeyLen) return fail("data protection: machine key " + path + " is damaged");
  key.resize(kKeyLen);
  return key;
}

// The machine key, made once (0600, O_EXCL so two processes agree on one key).
base::Result<std::string> machineKey() {
  // Threads of this process take turns, so the first makes the key and the next finds the file.
  static base::Mutex mu;
  base::mutexLock lk(mu);
  std::string path = platformFile("dpapi.key");
  auto k = readKey(path);
  // Only a missing file leads on to making a key; a damaged or unreadable one is an error, since a
  // new key could not open the blobs sealed before.
  if (k || !base::isNotExist(k.error())) return k;
  if (auto root = platformDir(""); !root) return fail(root.error());
  std::string key(kKeyLen, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1)
    return fail("data protection: random source failed");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return readKey(path);
    return fail(base::Error::path("open", path, errno));
  }
  bool good = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // A partly written key would be refused as damaged on later calls, so the file is removed and
  // the next call starts anew.
  if (!good) {
    ::unlink(path.c_str());
    return fail(base::Error::path("write", path, err));
  }
  return key;
}

// The zero byte ends the uid, so uid 1 with entropy "0x" and uid 10 with entropy "x" give
// different bytes.
std::string associated(std::string_view entropy) {
  std::string ad = std::to_string(::geteuid());
  ad.push_back('\0');
  ad += entropy;
  return ad;
}

}  // namespace

base::Result<std::string> protectData(std::string_view data, std::string_view entropy) {
  auto key = machineKey();
  if (!key) return fail("CryptProtectData", key.error());
  std::string ad = associated(entropy);
  std::string out(kMagic);
  // Drawn anew for each blob, because GCM loses its protection when a nonce repeats under one key.
  // It is stored in the blob, as opening needs it.
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1)
    return fail("CryptProtectData: random source failed");
  out += nonce;
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx(EVP_CIPHER_CTX_new());
  std::string ct(data.size() + kTagLen, '\0');
  int len = 0, fin = 0, adLen = 0;
  // An update with a null output feeds the associated data, which is authenticated but not stored.
  // It must come before the data, and the tag can be read only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &adLen, u8(ad), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len, u8(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct.data() + len + fin) != 1)
    return fail("CryptProtectData: cipher failed");
  ct.resize(static_cast<size_t>(len + fin) + kTagLen);
  out += ct;
  return out;
}

base::Result<std::string> unprotectData(std::string_view blob, std::string_view entropy) {
  // The shortest valid blob, of empty data, has 4 + 12 + 16 = 32 bytes; below that the cuts that
  // follow would run short.
  if (blob.size() < kMagic.size() + kNonceLen + kTagLen || blob.substr(0, kMagic.size()) != kMagic)
    return fail("CryptUnprotectData: the data is invalid");
  auto key = machineKey();
  if (!key) return fail("CryptUnprotectData", key.error());
  std::string ad = associated(entropy);
  std::string_view nonce = blob.substr(kMagic.size(), kNonceLen);
  std::string_view body = blob.substr(kMagic.size() + kNonceLen);
  std::string_view ct = body.substr(0, body.size() - kTagLen), tag = body.substr(body.size() - kTagLen);
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(ct.size() + kTagLen, '\0');
  int len = 0, fin = 0, adLen = 0;
  // The final step compares the tag, so the tag is set before it, and the decrypted bytes are
  // returned only when it passes.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &adLen, u8(ad), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
    return fail("CryptUnprotectData: the data is invalid");
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace halvarine::platform
