// Publisher grants, "kyv.publisher-grant.v1": what each publisher may make the agent read, signed
// with a pack key that the collection profile names for that publisher. The module is given the
// document bytes and the key lookups; it knows nothing of the agent. A verified Set is immutable
// and may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::grant {

inline constexpr std::string_view kSchema = "kyv.publisher-grant.v1";

// "*" for everything, or a list of names.
struct starList {
  bool star = false;
  std::set<std::string> members;
  bool allows(std::string_view name) const { return star || members.contains(std::string(name)); }
};

// A JSON text allows every table and column; an object maps each allowed table to its columns.
struct tableGrant {
  bool named = false;
  std::map<std::string, starList> byTable;
};

// A bound of 0 or below is no bound.
struct Quota {
  int64_t bytes_per_day = 0;
  int64_t reads_per_min = 0;
  int64_t max_file_bytes = 0;
  int64_t max_files_per_source = 0;
};

struct Signature {
  std::string alg, key_id, value;
};

struct Grant {
  std::string schema;
  std::string publisher;
  int64_t version = 0;
  std::vector<std::string> source_kinds;
  std::vector<std::string> watch_kinds;
  starList probes;
  tableGrant osquery_tables;
  std::vector<std::string> roots;
  std::vector<std::string> read_override;
  std::vector<std::string> tasks;
  bool raw_fetch = false;
  Quota quota;
  Signature signature;

  // Whether the path lies under one of the roots; a grant without roots admits every path.
  bool WithinRoots(std::string_view path) const;
};

// Whether the path is the root or lies under it, both cleaned as Windows paths; letter case
// matters.
bool underRoot(std::string_view path, std::string_view root);

// Decodes a grant leniently (unknown members ignored).
base::Result<Grant> Parse(std::string_view doc);

// One entry of the collection profile's pack_keys.
struct packKey {
  std::string key_id, publisher, public_key;
};

// The usable pack keys: key id to the raw 32-byte public key, and key id to its publisher.
struct keyLookup {
  std::map<std::string, std::string> pub;
  std::map<std::string, std::string> publisher;
};

// Keeps the entries whose key decodes to 32 bytes and whose key id is that key's; a later entry
// with the same key id replaces an earlier one.
keyLookup keyChain(const std::vector<packKey>& entries);

// The grant when its schema, publisher, key and signature hold.
base::Result<Grant> Verify(std::string_view doc, const keyLookup& keys);

// The verified grants by publisher.
class Set {
 public:
  Set() = default;
  explicit Set(std::map<std::string, Grant> byPublisher) : byPublisher_(std::move(byPublisher)) {}

  const Grant* find(std::string_view publisher) const;
  const std::map<std::string, Grant>& grants() const { return byPublisher_; }
  bool empty() const { return byPublisher_.empty(); }

  // "" when allowed, else "grant_invalid" or "permission_boundary". An empty source kind or
  // probe id is not checked.
  std::string CheckItem(std::string_view publisher, std::string_view itemKind, std::string_view sourceKind,
                        std::string_view probeID) const;
  // A reason code and a detail, both empty when the publisher may run the query.
  std::pair<std::string, std::string> CheckQuery(std::string_view publisher, std::string_view query) const;
  bool TaskAllowed(std::string_view publisher, std::string_view taskType) const;
  bool RawFetchAllowed(std::string_view publisher) const;

 private:
  std::map<std::string, Grant> byPublisher_;
};

// One grant that did not verify, in profile order.
struct refusal {
  size_t index = 0;
  base::Error err;
};

// The verified set of a profile's grant documents: of one publisher the highest version is kept,
// of equal versions the first.
Set buildSet(const keyLookup& keys, const std::vector<std::string>& docs, std::vector<refusal>* refused = nullptr);

// "publisher@version#digest" of each grant (digest: 32 hex digits of the SHA-256 of its
// signature), sorted and joined with ","; "" for an empty set.
std::string grantFingerprint(const Set& s);

}  // namespace halvarine::grant
