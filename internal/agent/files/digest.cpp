#include "internal/agent/files/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/fileops.h"
#include "internal/base/text.h"
#include "internal/mask/fileas.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace {

// SHA-256 or HMAC-SHA256 fed in pieces.
class contentHash {
 public:
  explicit contentHash(const std::string* key) {
    if (!key) {
      md_ = EVP_MD_CTX_new();
      ok_ = md_ && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1;
      return;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    ok_ = mac_ && EVP_MAC_init(mac_, reinterpret_cast<const unsigned char*>(key->data()), key->size(), params) == 1;
  }
  ~contentHash() {
    EVP_MD_CTX_free(md_);
    EVP_MAC_CTX_free(mac_);
  }
  contentHash(const contentHash&) = delete;
  contentHash& operator=(const contentHash&) = delete;

  void add(const char* p, size_t n) {
    if (!ok_ || n == 0) return;
    auto* b = reinterpret_cast<const unsigned char*>(p);
    ok_ = md_ ? EVP_DigestUpdate(md_, b, n) == 1 : EVP_MAC_update(mac_, b, n) == 1;
  }
  // The hex digits of the result; empty when a step failed.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    size_t len = 0;
    if (!ok_) return "";
    if (md_) {
      if (EVP_DigestFinal_ex(md_, out, &n) != 1) return "";
      len = n;
    } else if (EVP_MAC_final(mac_, out, &len, sizeof out) != 1) {
      return "";
    }
    return base::hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  EVP_MD_CTX* md_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  bool ok_ = false;
};

}  // namespace

fileDigest contentDigests::digestFile(std::string_view path, int64_t bound) {
  auto f = openCanonical(path);
  if (!f) return {};
  std::string head;
  // A head cut short by a failed read still counts with the bytes it got.
  (void)readUpTo(f->file.fd(), head, mask::kHeadBytes);
  auto engine = host_.engine();
  fileDigest out;
  out.fileClass = engine ? mask::Classify(*engine, path, head) : "";
  bool plain = out.fileClass == "normal";
  std::string key = plain ? std::string() : fileWatchKey();
  contentHash h(plain ? nullptr : &key);
  h.add(head.data(), head.size());
  // One byte past the bound is read, so a file over it is seen to be.
  int64_t budget = std::max<int64_t>(bound - int64_t(head.size()) + 1, 0);
  int64_t copied = 0;
  std::string chunk;
  while (copied < budget) {
    if (!readUpTo(f->file.fd(), chunk, size_t(std::min<int64_t>(budget - copied, 65536)))) return out;
    if (chunk.empty()) break;
    h.add(chunk.data(), chunk.size());
    copied += int64_t(chunk.size());
  }
  if (int64_t(head.size()) + copied > bound) return out;
  std::string hex = h.hex();
  if (!hex.empty()) out.digest = (plain ? "sha256:" : "hmac:") + hex;
  return out;
}

std::string contentDigests::fileWatchKey() {
  std::call_once(keyOnce_, [this] { makeKey(); });
  return key_;
}

void contentDigests::makeKey() {
  std::string fresh(kWatchKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), int(fresh.size())) != 1) {
    // Without the random source the key cannot be made secret; the process still needs one.
    host_.log().warn("file-watch key: the random source failed; a key of this process is used");
  }
  key_ = fresh;
  std::string dir = host_.dataPath({"fswatch"});
  std::string file = host_.dataPath({"fswatch", "hmac.key"});
  if (file.empty()) return;
  auto stored = readRegular(file, int64_t(kWatchKeyBytes) + 1);
  if (stored && stored->size() == kWatchKeyBytes) {
    key_ = *stored;
    return;
  }
  // A key that could not be read is kept for the next start: a passing fault must not change the
  // digest of every secret file. Only a missing key or one of another length is replaced.
  if (!stored && !base::isNotExist(stored.error())) {
    host_.log().warn("file-watch key not persisted; digests of secret files change after a restart",
                     {{"err", stored.error()}});
    return;
  }
  auto host = platform::volumes().toHost(dir);
  if (host) ::mkdir(host->c_str(), 0700);
  if (auto st = writeFileAtomic(file, fresh, 0600); !st)
    host_.log().warn("file-watch key not persisted; digests of secret files change after a restart",
                     {{"err", st.error()}});
}

}  // namespace halvarine::agent
