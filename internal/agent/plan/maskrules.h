// The signed mask-rules catalog as the centre serves it and the cache file keeps it: its record,
// and the checks that stand between that record and a masking engine built from it (the digest
// the plan names, a pack key of the publisher "kyv", the signature, the catalog's own version).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/taskwire.h"
#include "internal/base/error.h"
#include "internal/grant/grant.h"
#include "internal/mask/catalog.h"

namespace halvarine::agent {

inline constexpr size_t kCatalogAnswerMax = 8 * 1024 * 1024;
inline constexpr std::string_view kCatalogPublisher = "kyv";

// The signed catalog record. The catalog is kept as the raw JSON text it arrived as: its digest
// and its signature are over those bytes.
struct catalogWire {
  std::string catalog;
  wireSignature signature;
};

// Decodes a record leniently: unknown members are ignored and only the first JSON value is read.
base::Result<catalogWire> decodeCatalogWire(std::string_view text);
// The record as JSON, the catalog member byte for byte as it was decoded.
std::string encodeCatalogWire(const catalogWire& w);

// Lower-case hex SHA-256.
std::string catalogDigest(std::string_view bytes);

// The parsed catalog when the record holds what the plan's reference names, signed by a usable
// pack key of the publisher "kyv"; the first failed check gives the error. A key id listed twice
// in the profile is judged as the grants judge it (the later entry holds).
base::Result<mask::Catalog> verifyCatalog(const catalogWire& w, const maskRulesRef& ref, const grant::keyLookup& keys);

}  // namespace halvarine::agent
