// The content digest of the file sensors and the key it uses for secret files. A file of the
// class "normal" gets a plain SHA-256; every other class an HMAC-SHA256 under the file-watch key,
// so a secret file's digest can be compared from one reading to the next but cannot be tested
// against guessed contents without the key. The key is made once per process and kept in
// fswatch/hmac.key of the data folder, so unchanged files keep their digests across restarts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/files/filehost.h"

namespace halvarine::agent {

inline constexpr size_t kWatchKeyBytes = 32;

struct fileDigest {
  std::string digest;     // "sha256:" or "hmac:" and 64 hex digits; empty when none was made
  std::string fileClass;  // the masking engine's class; empty when the file could not be opened
};

class contentDigests {
 public:
  explicit contentDigests(fileHost& host) : host_(host) {}
  contentDigests(const contentDigests&) = delete;
  contentDigests& operator=(const contentDigests&) = delete;

  // The digest of at most `bound` bytes (above zero): none for a file that is larger, has grown
  // larger meanwhile, or cannot be read to its end.
  fileDigest digestFile(std::string_view path, int64_t bound);
  // The 32 key bytes, the same for the life of the process.
  std::string fileWatchKey();

 private:
  void makeKey();

  fileHost& host_;
  std::once_flag keyOnce_;
  std::string key_;
};

}  // namespace halvarine::agent
