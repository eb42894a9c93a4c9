// Windows key storage (CNG, ncrypt.dll): the calls the device key makes, with their handles and statuses.
// On Linux the software provider keeps P-256 keys as owner-only files under <platform root>/keystore; the
// platform (TPM) provider is absent unless <platform root>/keystore/tpm says "present" or "fail".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace halvarine::platform {

using ncryptHandle = uintptr_t;
using securityStatus = uint32_t;

inline constexpr securityStatus NTE_BAD_KEYSET = 0x80090016;  // no such key
inline constexpr securityStatus NTE_INVALID_HANDLE = 0x80090026;
inline constexpr securityStatus NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr securityStatus NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr securityStatus NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr securityStatus NTE_DEVICE_NOT_READY = 0x80090030;  // no TPM
inline constexpr securityStatus NTE_FAIL = 0x80090020;
inline constexpr securityStatus NTE_EXISTS = 0x8009000F;
inline constexpr uint32_t NCRYPT_MACHINE_KEY_FLAG = 0x20;

inline constexpr std::u16string_view MS_PLATFORM_CRYPTO_PROVIDER = u"Microsoft Platform Crypto Provider";
inline constexpr std::u16string_view MS_KEY_STORAGE_PROVIDER = u"Microsoft Software Key Storage Provider";
inline constexpr std::u16string_view NCRYPT_ECDSA_P256_ALGORITHM = u"ECDSA_P256";
inline constexpr std::u16string_view BCRYPT_ECCPUBLIC_BLOB = u"ECCPUBLICBLOB";

// The ncrypt.dll calls, one method each, arguments as Windows takes them. A buffer of nullptr asks for
// the size, which comes back in *written. Every status other than 0 is a failure.
class keyStorage {
 public:
  virtual ~keyStorage() = default;
  virtual securityStatus OpenStorageProvider(ncryptHandle* prov, std::u16string_view name, uint32_t flags) = 0;
  virtual securityStatus OpenKey(ncryptHandle prov, ncryptHandle* key, std::u16string_view name, uint32_t legacySpec,
                                 uint32_t flags) = 0;
  virtual securityStatus CreatePersistedKey(ncryptHandle prov, ncryptHandle* key, std::u16string_view alg,
                                            std::u16string_view name, uint32_t legacySpec, uint32_t flags) = 0;
  virtual securityStatus FinalizeKey(ncryptHandle key, uint32_t flags) = 0;
  virtual securityStatus ExportKey(ncryptHandle key, ncryptHandle exportKey, std::u16string_view blobType, uint8_t* out,
                                   uint32_t size, uint32_t* written, uint32_t flags) = 0;
  virtual securityStatus SignHash(ncryptHandle key, const void* padding, const uint8_t* hash, uint32_t hashLen,
                                  uint8_t* sig, uint32_t size, uint32_t* written, uint32_t flags) = 0;
  // Removes the key; the handle is consumed whatever the outcome.
  virtual securityStatus DeleteKey(ncryptHandle key, uint32_t flags) = 0;
  virtual securityStatus FreeObject(ncryptHandle h) = 0;
};

// The key storage in use: the file-backed stand-in unless a test installed another.
keyStorage& currentKeyStorage();
// Installs a key storage for the process (nullptr: back to the stand-in). Tests only, before use.
void setKeyStorage(std::shared_ptr<keyStorage> ks);
// The file-backed stand-in over <root>/keystore (a fresh object; handles are its own).
std::shared_ptr<keyStorage> fileKeyStorage();

}  // namespace halvarine::platform
