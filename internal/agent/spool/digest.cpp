/*
 * Reduces an observation to a short digest that stays the same while the observed state does, and
 * decides which records get none because each one tells of something new. obsDigest() first sorts
 * out the event and loss records, then has digestText() build a normalised JSON text and hashes it
 * with sha256Of(). That text takes its data through writeSteady() or steady(), which leave out
 * revisions, times and rule counters. Apart from this, fullDue() spreads the daily full re-send of
 * keys by a hash of the key.
 */
#include "internal/agent/spool/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

bool nonEmptyContainer(const bj::value* v) {
  if (!v) return false;
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return false;
}

bool nonZeroNumber(const bj::value* v) { return v && v->is_number() && numberText(*v) != "0"; }

}  // namespace

bool carriesEvents(const bj::value& data) {
  const bj::object* o = data.if_object();
  if (!o) return false;
  for (auto k : {"records", "events", "changes"})
    if (nonEmptyContainer(o->if_contains(k))) return true;
  for (auto k : {"matched", "shipped", "truncated", "dropped"})
    if (nonZeroNumber(o->if_contains(k))) return true;
  if (auto* v = o->if_contains("overflow"); v && v->is_bool() && v->get_bool()) return true;
  if (auto* v = o->if_contains("summary"); v && v->is_object() && nonZeroNumber(v->get_object().if_contains("total")))
    return true;
  // A gap other than null or an empty text counts, even false or 0.
  if (auto* v = o->if_contains("gap"); v && !v->is_null() && !(v->is_string() && v->get_string().empty())) return true;
  return false;
}

// In a saved rule [12:3400] becomes [], and in a JSON line the packet and byte counts become 0, so
// traffic alone does not change the digest. Lines that start with # are dropped.
std::optional<std::string> steadyRuleLine(std::string_view line) {
  static const RE2 jsonCounters(R"re("packets":\s*[0-9]+,\s*"bytes":\s*[0-9]+)re");
  static const RE2 savedCounters(R"re(\[[0-9]+:[0-9]+\])re");
  if (line.starts_with("#")) return std::nullopt;
  std::string out(line);
  if (line.starts_with("{"))
    RE2::GlobalReplace(&out, jsonCounters, R"("packets":0,"bytes":0)");
  else
    RE2::GlobalReplace(&out, savedCounters, "[]");
  return out;
}

bj::object steady(std::string_view kind, std::string_view sourceRef, const bj::object& data) {
  bj::object out = data;
  out.erase("revision");
  out.erase("changed_at");
  out.erase("took_ms");
  if (kind == "osquery") {
    std::string_view query;
    if (auto* q = data.if_contains("query"); q && q->is_string()) query = q->get_string();
    auto rules = [](std::string_view s) {
      return s.ends_with("kyv_port_redirects") || s.ends_with("kyv_inbound_filter");
    };
    if (rules(query) || rules(sourceRef)) {
      if (auto* rows = out.if_contains("rows"); rows && rows->is_array()) {
        bj::array kept;
        for (const auto& row : rows->get_array()) {
          const bj::object* ro = row.if_object();
          if (!ro) {
            kept.push_back(row);
            continue;
          }
          std::string_view line;
          if (auto* l = ro->if_contains("line"); l && l->is_string()) line = l->get_string();
          auto fixed = steadyRuleLine(line);
          if (!fixed) continue;
          bj::object copy = *ro;
          // A row object without a text in line gets an empty line member here, because the empty
          // view passes through steadyRuleLine() unchanged.
          copy["line"] = *fixed;
          kept.push_back(std::move(copy));
        }
        *rows = std::move(kept);
      }
    }
  }
  if (kind == "log_reader") out.erase("scanned");
  return out;
}

namespace {

// The data as steady() gives them, written without a copy where members are only left out.
void writeSteady(jsonWriter& w, std::string_view kind, std::string_view sourceRef, const bj::object& data) {
  if (kind == "osquery") {
    w.value(steady(kind, sourceRef, data), true);
    return;
  }
  // These names must match the ones steady() erases, or the digest would depend on which of the
  // two paths wrote the data.
  auto left = [&](std::string_view k) {
    return k == "revision" || k == "changed_at" || k == "took_ms" || (kind == "log_reader" && k == "scanned");
  };
  std::vector<const bj::key_value_pair*> kv;
  kv.reserve(data.size());
  for (const auto& m : data)
    if (!left(m.key())) kv.push_back(&m);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  w.open('{');
  for (auto* m : kv) {
    w.key(m->key());
    w.value(m->value(), true);
  }
  w.close('}');
}

}  // namespace

void sha256Of(std::string_view text, unsigned char* out) {
  // Fetched once: a lookup by name for every digest costs as much as hashing a small record.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct ctxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // One context per thread, as a context holds the state of the digest in progress. When a step
  // with it fails, the one-shot SHA256 below fills out instead.
  thread_local std::unique_ptr<EVP_MD_CTX, ctxFree> ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  if (md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1)
    return;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

std::string sha256Hex(std::string_view text) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  sha256Of(text, h);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
}

std::string sourceKey(const observationV2& o) {
  if (!o.planItem.empty()) return o.planItem;
  if (!o.source.sourceRef.empty()) return o.source.kind + "/" + o.source.sourceRef;
  return o.source.kind;
}

std::optional<std::string> digestText(const observationV2& o, bool fileRevs) {
  // Only what is copied into n can reach the digest: ids, collection times, seq and the read block
  // stay out. A field new to the record has no effect until it is copied here. Files and data are
  // not copied either; they follow below in their normalised form.
  observationV2 n;
  n.source = o.source;
  n.subject = o.subject;
  n.status = o.status;
  n.reasonCode = o.reasonCode;
  n.coverage = o.coverage;
  n.maskPolicyVersion = o.maskPolicyVersion;
  n.knownDefaultVersion = o.knownDefaultVersion;
  n.reuseKeyVersion = o.reuseKeyVersion;
  if (!fileRevs) {
    n.masked = o.masked;
    n.maskWarning = o.maskWarning;
  }
  n.errors = o.errors;
  n.raw = o.raw;
  n.requestedBy = o.requestedBy;
  n.maskRulesVersion = o.maskRulesVersion;

  jsonWriter w;
  w.open('{');
  w.key("doc");
  writeObservation(w, n);
  if (!o.files.empty()) {
    w.key("files");
    w.open('[');
    for (const auto& f : o.files) {
      w.comma();
      if (fileRevs) {
        bool read = f.status == "ok" || f.status == "partial" || f.status == "unchanged";
        w.open('{');
        w.key("Path");
        w.text(f.path);
        w.key("RealPath");
        w.text(f.realPath);
        w.key("RequestedAs");
        w.text(f.requestedAs);
        w.key("Class");
        w.text(f.fileClass);
        w.key("Status");
        // ok, partial and unchanged hash alike, so a file read anew and one found unchanged at the
        // same revision do not differ by their status.
        w.text(read ? "" : f.status);
        w.key("Reason");
        w.text(f.reasonCode);
        w.key("Revision");
        w.integer(f.sourceRevision);
        w.key("Bytes");
        w.integer(f.bytes);
        w.key("Metadata");
        if (f.metadata)
          w.value(*f.metadata, false);
        else
          w.out += "null";
        w.close('}');
      } else {
        observedFile c = f;
        // This tells about the reading and not about the file's state, so it is not hashed.
        c.rawChanged = rawChange::absent;
        writeFile(w, c);
      }
    }
    w.close(']');
  }
  if (o.data) {
    w.key("data");
    if (o.data->is_object())
      writeSteady(w, o.source.kind, o.source.sourceRef, o.data->get_object());
    else
      w.value(*o.data, true);
  }
  w.close('}');
  w.out += '\n';
  if (!w.ok) return std::nullopt;
  return std::move(w.out);
}

obsDigestResult obsDigest(const observationV2& o, bool fileRevs) {
  obsDigestResult r;
  const std::string& kind = o.source.kind;
  if ((kind == "file_watch" || kind == "log_reader" || kind == "eventlog" || kind == "journald") &&
      (o.status == "ok" || o.status == "partial") && o.data && carriesEvents(*o.data)) {
    r.alwaysFull = true;
    return r;
  }
  // A loss report tells of lines lost between two reports: the next loss of the same size is
  // another loss, never a confirmation of the first.
  if (kind == "queue" && o.reasonCode == "queue_loss") {
    r.alwaysFull = true;
    return r;
  }
  if (kind == "osquery" && o.data && o.data->is_object()) {
    // An action other than snapshot, such as added, marks a change; with no action or an empty one
    // the data is hashed like a state.
    if (auto* a = o.data->get_object().if_contains("action");
        a && a->is_string() && !a->get_string().empty() && a->get_string() != "snapshot") {
      r.alwaysFull = true;
      return r;
    }
  }
  if (fileRevs)
    for (const auto& f : o.files)
      if (f.status == "ok" || f.status == "partial") r.fileRead = true;
  auto text = digestText(o, fileRevs);
  // On a number that JSON cannot carry, digest stays empty and alwaysFull false, while fileRead is
  // already set.
  if (!text) return r;
  unsigned char h[SHA256_DIGEST_LENGTH];
  sha256Of(*text, h);
  // The first 16 of the 32 bytes, which gives 32 hex digits.
  r.digest = base::hexLower(std::string_view(reinterpret_cast<const char*>(h), 16));
  return r;
}

// FNV-1a: each byte is mixed in before the multiplication, which wraps modulo 2^32. Bytes are
// taken as unsigned, so the result does not depend on the sign of char. Another result would move
// the keys' times in fullDue().
uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool fullDue(std::string_view key, int64_t f, base::Time now) {
  if (f == 0) return true;
  using namespace std::chrono;
  // The remainder, 0 to 999, times 21.6 s spreads the keys over just under six hours: a remainder
  // of 500 adds 3 h, so that key is due 27 h after f. An f in the future gives a negative age and
  // is not due.
  int64_t spreadMs = int64_t(fnv1a32(key) % 1000) * 21'600;
  // In 128 bits: f comes from a file, and a damaged one may hold any 64-bit number.
  __int128 sinceMs = __int128(duration_cast<milliseconds>(now.time_since_epoch()).count()) - __int128(f) * 1000;
  return sinceMs >= 86'400'000 + spreadMs;
}

}  // namespace halvarine::agent
