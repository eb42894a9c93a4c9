// The digest the sent book compares: taken over a normalised copy of an observation that leaves
// out what changes from reading to reading while the source stays the same, and the kinds of
// record that are always sent in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/agent/spool/observation.h"
#include "internal/base/clock.h"

namespace halvarine::agent {

struct obsDigestResult {
  std::string digest;       // 32 hex digits; empty when always full or not writable
  bool alwaysFull = false;  // sent in full, without a digest
  bool fileRead = false;    // a file's content was read
};

obsDigestResult obsDigest(const observationV2& o, bool fileRevs);
// The record that is hashed, as its text with the closing line feed.
std::optional<std::string> digestText(const observationV2& o, bool fileRevs);

// Data read back from JSON that carries events or non-zero event counters.
bool carriesEvents(const boost::json::value& data);
// The data without its volatile members.
boost::json::object steady(std::string_view kind, std::string_view sourceRef, const boost::json::object& data);
// A firewall rule line without its counters; nullopt drops the line.
std::optional<std::string> steadyRuleLine(std::string_view line);

// The source key: plan item, else kind "/" source_ref, else kind.
std::string sourceKey(const observationV2& o);

// Whether the daily full re-send of a key is due: 24 h plus a spread fixed per key since f
// (Unix seconds; 0 is always due).
bool fullDue(std::string_view key, int64_t f, base::Time now);
uint32_t fnv1a32(std::string_view s);

// SHA-256 of text into out (32 bytes), and as 64 lower-case hex digits.
void sha256Of(std::string_view text, unsigned char* out);
std::string sha256Hex(std::string_view text);

}  // namespace halvarine::agent
