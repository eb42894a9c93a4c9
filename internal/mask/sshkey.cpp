/*
 * Reads private-key containers as a run of length-prefixed strings, with pos as a shared cursor
 * that moves only on a successful read. Input cut short ends the parse early, and opensshInfo
 * returns whatever fields it has set so far.
 */
#include "internal/mask/sshkey.h"

#include <cstdint>

namespace halvarine::mask {

bool readWireString(std::string_view data, size_t& pos, std::string_view& out) {
  if (pos > data.size() || data.size() - pos < 4) return false;
  uint32_t len = 0;
  for (size_t i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(data[pos + i]);
  // Subtracting from what remains, not adding to pos, keeps a huge length from overflowing the
  // check.
  if (len > data.size() - pos - 4) return false;
  out = data.substr(pos + 4, len);
  pos += 4 + len;
  return true;
}

void sshPublic(keyInfo& k, std::string_view wire) {
  if (wire.empty()) return;
  size_t pos = 0;
  std::string_view alg;
  if (readWireString(wire, pos, alg) && !alg.empty()) k.type = std::string(alg);
  k.publicKeySHA256 = sha256Fingerprint(wire);
}

keyInfo opensshInfo(std::string_view bytes) {
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  keyInfo k;
  k.format = "openssh";
  if (bytes.size() <= 14 || !bytes.starts_with(kMagic)) return k;
  size_t pos = kMagic.size();
  std::string_view cipher, kdf, kdfOptions;
  if (!readWireString(bytes, pos, cipher) || !readWireString(bytes, pos, kdf) ||
      !readWireString(bytes, pos, kdfOptions))
    return k;
  k.encrypted = cipher != "none";
  // The skipped four bytes hold the key count.
  if (bytes.size() - pos < 4) return k;
  pos += 4;
  std::string_view pub;
  if (readWireString(bytes, pos, pub)) sshPublic(k, pub);
  return k;
}

}  // namespace halvarine::mask
