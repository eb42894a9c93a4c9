/*
 * Reads publishers' signed grant documents and answers whether a publisher may watch an item, run
 * a query or a task, or fetch raw data. keyChain turns key entries into a lookup, buildSet passes
 * each document through Verify with that lookup, and the Set it returns keeps one grant per
 * publisher. The checks on Set go by that map alone and do not verify again, so a grant has to
 * pass Verify before it is put there. A publisher without a grant is refused by each of these
 * checks.
 */
#include "internal/grant/grant.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/sqlcheck/sqlcheck.h"

namespace halvarine::grant {

namespace {

namespace bj = boost::json;
using base::json::binder;
using base::json::parseMode;

// Accepts null as an empty list, the string "*" as everything, or an array of strings. Any other
// string is an error, so a single name has to be written as an array: ["a"], not "a".
base::Result<starList> readStarList(const bj::value& v, std::string_view field) {
  starList out;
  if (v.is_null()) return out;
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    if (s != "*") {
      return base::fail(fmt::format("grant: a string list must be {}, got {}", base::goQuote("*"), base::goQuote(s)));
    }
    out.star = true;
    return out;
  }
  if (!v.is_array()) return base::fail(base::json::typeError(v, field, "grant.starList"));
  for (const auto& e : v.get_array()) {
    // A null element is kept as an empty name instead of failing the document.
    if (e.is_null()) {
      out.members.insert("");
      continue;
    }
    if (!e.is_string()) return base::fail(base::json::typeError(e, field, "string"));
    out.members.emplace(e.get_string().data(), e.get_string().size());
  }
  return out;
}

// A string sets named, and CheckQuery then applies no table or column limits from this grant. An
// object lists tables with their columns: {"t": ["a"], "u": "*"} allows column a of t and all of
// u. Null is an error here, unlike in readStarList.
base::Result<tableGrant> readTableGrant(const bj::value& v) {
  tableGrant out;
  if (v.is_string()) {
    out.named = true;
    return out;
  }
  if (!v.is_object()) return base::fail(base::json::typeError(v, "osquery_tables", "grant.tableGrant"));
  for (const auto& m : v.get_object()) {
    // A null value gives an empty list without the star, so the table is listed but none of its
    // columns are.
    auto cols = readStarList(m.value(), "osquery_tables");
    if (!cols) return std::unexpected(cols.error());
    out.byTable[std::string(m.key().data(), m.key().size())] = std::move(*cols);
  }
  return out;
}

// The DER SubjectPublicKeyInfo of a raw Ed25519 key, whose hash names the key.
std::string ed25519KeyID(std::string_view raw) {
  // This prefix fits a key of exactly 32 bytes, so the length has to be checked before the call,
  // as keyChain does.
  static constexpr unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
  der.append(raw);
  return c05::KeyID(der);
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Both paths are cleaned first and then compared as text. The root itself counts as inside. For
// other paths a separator must follow the root: C:\logs covers C:\logs\a but not C:\logs2.
bool underRoot(std::string_view path, std::string_view root) {
  std::string p = base::cleanWindowsPath(path);
  std::string r = base::cleanWindowsPath(root);
  if (p == r) return true;
  if (!r.empty() && r.back() == '\\') return p.starts_with(r);
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '\\';
}

bool Grant::WithinRoots(std::string_view path) const {
  // A grant that names no roots sets no limit on paths.
  if (roots.empty()) return true;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return underRoot(path, r); });
}

// Only reads the members; the schema, the publisher and the signature are judged in Verify, so a
// Grant from here alone carries no authority. The nested readers write into g through references
// and are used up before it is returned.
base::Result<Grant> Parse(std::string_view doc) {
  Grant g;
  auto quota = [&g](const bj::object& o) {
    return binder()
        .integer("bytes_per_day", g.quota.bytes_per_day)
        .integer("reads_per_min", g.quota.reads_per_min)
        .integer("max_file_bytes", g.quota.max_file_bytes)
        .integer("max_files_per_source", g.quota.max_files_per_source)
        .decode(bj::value(o), parseMode::lenient);
  };
  auto signature = [&g](const bj::object& o) {
    return binder()
        .str("alg", g.signature.alg)
        .str("key_id", g.signature.key_id)
        .str("value", g.signature.value)
        .decode(bj::value(o), parseMode::lenient);
  };
  auto st = binder()
                .str("schema", g.schema)
                .str("publisher", g.publisher)
                .integer("version", g.version)
                .strings("source_kinds", g.source_kinds)
                .strings("watch_kinds", g.watch_kinds)
                .custom("probes",
                        [&g](const bj::value& v) -> base::Status {
                          auto r = readStarList(v, "probes");
                          if (!r) return std::unexpected(r.error());
                          g.probes = std::move(*r);
                          return base::ok();
                        })
                .custom("osquery_tables",
                        [&g](const bj::value& v) -> base::Status {
                          auto r = readTableGrant(v);
                          if (!r) return std::unexpected(r.error());
                          g.osquery_tables = std::move(*r);
                          return base::ok();
                        })
                .strings("roots", g.roots)
                .strings("read_override", g.read_override)
                .strings("tasks", g.tasks)
                .boolean("raw_fetch", g.raw_fetch)
                .object("quota", quota)
                .object("signature", signature)
                .decode(doc, parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  return g;
}

keyLookup keyChain(const std::vector<packKey>& entries) {
  keyLookup out;
  for (const auto& e : entries) {
    auto raw = base::decodeBase64Std(e.public_key);
    // The order matters: a failed decode must not be dereferenced, and the length must be right
    // before the key id is computed. Since the id is recomputed from the key, an entry cannot
    // claim another key's id. Entries that do not fit are passed over without an error.
    if (!raw || raw->size() != 32 || ed25519KeyID(*raw) != e.key_id) continue;
    out.pub[e.key_id] = *raw;
    out.publisher[e.key_id] = e.publisher;
  }
  return out;
}

// Checks the schema and the publisher, then that the key is known and belongs to that same
// publisher, and last the signature. Without the publisher match, one publisher's key could sign a
// grant in another's name.
base::Result<Grant> Verify(std::string_view doc, const keyLookup& keys) {
  auto g = Parse(doc);
  if (!g) return g;
  if (g->schema != kSchema) return base::fail(fmt::format("grant: unexpected schema {}", base::goQuote(g->schema)));
  if (g->publisher.empty()) return base::fail("grant: empty publisher");
  auto pub = keys.pub.find(g->signature.key_id);
  if (pub == keys.pub.end()) {
    return base::fail(fmt::format("grant: key {} not trusted by the profile", g->signature.key_id));
  }
  auto who = keys.publisher.find(g->signature.key_id);
  // A key without a publisher entry yields an empty name, which cannot match because an empty
  // grant publisher was refused above.
  std::string keyPublisher = who == keys.publisher.end() ? "" : who->second;
  if (keyPublisher != g->publisher) {
    return base::fail(fmt::format("grant: key publisher {} does not match grant publisher {}",
                                  base::goQuote(keyPublisher), base::goQuote(g->publisher)));
  }
  // The signed input is built from the document text, not from the parsed fields, together with a
  // tag for this kind of document.
  auto input = c05::DocumentInput(c05::kTagPublisherGrant, doc);
  if (!input) return std::unexpected(input.error());
  if (!c05::VerifyEd25519(pub->second, *input, g->signature.value)) {
    return base::fail("grant: signature does not verify");
  }
  return g;
}

// The pointer leads into the map held by this Set, so it must not outlive the Set.
const Grant* Set::find(std::string_view publisher) const {
  auto it = byPublisher_.find(std::string(publisher));
  return it == byPublisher_.end() ? nullptr : &it->second;
}

// Returns an empty string when the item is allowed and a reason code otherwise. The item kind is
// always checked, while an empty source kind or probe id means the item has none and skips that
// test.
std::string Set::CheckItem(std::string_view publisher, std::string_view itemKind, std::string_view sourceKind,
                           std::string_view probeID) const {
  const Grant* g = find(publisher);
  if (!g) return "grant_invalid";
  if (!listed(g->watch_kinds, itemKind)) return "permission_boundary";
  if (!sourceKind.empty() && !listed(g->source_kinds, sourceKind)) return "permission_boundary";
  if (!probeID.empty() && !g->probes.allows(probeID)) return "permission_boundary";
  return "";
}

// Returns a code and a message, both empty when the query is allowed. The query is parsed first,
// so a malformed one gives invalid_value even for a publisher without a grant. Tables are checked
// before columns.
std::pair<std::string, std::string> Set::CheckQuery(std::string_view publisher, std::string_view query) const {
  auto tables = sqlcheck::Check(query);
  if (!tables) return {"invalid_value", "query: " + tables.error().text()};
  const Grant* g = find(publisher);
  if (!g) return {"grant_invalid", "no verified grant for " + std::string(publisher)};
  const tableGrant& tg = g->osquery_tables;
  if (!tg.named) {
    for (const auto& t : *tables) {
      if (!tg.byTable.contains(t)) {
        return {"permission_boundary", "query reads table " + t + " outside the grant of " + std::string(publisher)};
      }
    }
  }
  // Gives the column check the limit for one table. No limit is set under a named grant or a star;
  // a table missing from the map that Check reported has already been refused by the loop above.
  auto allow = [&tg](std::string_view table) {
    sqlcheck::columnAllowance a;
    if (tg.named) return a;
    auto it = tg.byTable.find(std::string(table));
    if (it == tg.byTable.end() || it->second.star) return a;
    // Set even when the member list is empty, so such a table allows no columns instead of all of
    // them.
    a.limited = true;
    for (const auto& c : it->second.members) a.columns.insert(sqlcheck::bare(c));
    return a;
  };
  auto outside = sqlcheck::CheckColumns(query, allow);
  if (!outside) return {"invalid_value", "query: " + outside.error().text()};
  if (!outside->empty()) {
    return {"permission_boundary",
            fmt::format("query reads {} outside the grant of {}", fmt::join(*outside, ", "), publisher)};
  }
  return {};
}

bool Set::TaskAllowed(std::string_view publisher, std::string_view taskType) const {
  const Grant* g = find(publisher);
  return g && listed(g->tasks, taskType);
}

bool Set::RawFetchAllowed(std::string_view publisher) const {
  const Grant* g = find(publisher);
  return g && g->raw_fetch;
}

// One bad document does not stop the others: its index in docs and its error go to refused, which
// may be null when the caller does not want them.
Set buildSet(const keyLookup& keys, const std::vector<std::string>& docs, std::vector<refusal>* refused) {
  std::map<std::string, Grant> kept;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto g = Verify(docs[i], keys);
    if (!g) {
      if (refused) refused->push_back({i, g.error()});
      continue;
    }
    auto it = kept.find(g->publisher);
    if (it == kept.end()) {
      // The key is copied before the grant is moved, because the pair builds its first member
      // first.
      kept.emplace(g->publisher, std::move(*g));
    } else if (it->second.version < g->version) {
      // Only a higher version replaces the kept grant. With versions 3, 5 and 5 the first 5 stays,
      // so on a tie the order of docs decides.
      it->second = std::move(*g);
    }
  }
  return Set(std::move(kept));
}

// Gives one text for the whole set, such as a@3#digest,b@1#digest, so two sets can be compared as
// strings. An empty set gives an empty text.
std::string grantFingerprint(const Set& s) {
  std::vector<std::string> parts;
  // The signature stands for the whole document: a grant signed again under the same version
  // with other permissions is another grant. Its digest keeps the text short and plain.
  for (const auto& [publisher, g] : s.grants())
    parts.push_back(publisher + "@" + std::to_string(g.version) + "#" + c05::KeyID(g.signature.value));
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace halvarine::grant
