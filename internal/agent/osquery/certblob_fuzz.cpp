// libFuzzer target: a certificate store's "Blob" value is read from the registry, so any bytes
// must give the certificate property inside them or one of the walk's two errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/osquery/exttables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto cert = halvarine::agent::blobCertificate(blob);
  if (cert) {
    if (cert->data() < blob.data() || cert->data() + cert->size() > blob.data() + blob.size()) std::abort();
    return 0;
  }
  if (cert.error().text() != "blob: no certificate property" &&
      cert.error().text() != "blob: property runs past the end")
    std::abort();
  return 0;
}
