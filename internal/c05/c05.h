// Canonical JSON and the byte strings that signatures between the agent and the centre cover:
// a domain tag, one zero byte and the canonical JSON of a document. Stateless; every function
// may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::c05 {

// Domain tags, fixed by the centre's protocol.
inline constexpr std::string_view kTagEnroll = "kyvorb.enroll.v1";
inline constexpr std::string_view kTagAgent = "kyvorb.agent.v1";
inline constexpr std::string_view kTagReuseBinding = "kyvorb.reuse-binding.v1";
inline constexpr std::string_view kTagProfile = "kyvorb.profile.v1";
inline constexpr std::string_view kTagPack = "kyvorb.pack.v1";
inline constexpr std::string_view kTagPublisherGrant = "kyvorb.publisher-grant.v1";
inline constexpr std::string_view kTagTask = "kyvorb.task.v1";
inline constexpr std::string_view kTagMaskRules = "kyvorb.mask-rules.v1";

// Documents come from outside: arrays and objects nested deeper than this are refused, so
// that neither reading nor writing can exhaust the stack.
inline constexpr int kMaxDepth = 512;

struct memberEntry;

// One decoded JSON value. A number keeps the exact text that stood in the input ("1.50" stays
// "1.50"); an object keeps its members in input order.
class jsonValue {
 public:
  enum class Kind : uint8_t { null, boolean, number, string, array, object };

  jsonValue() = default;  // null
  static jsonValue boolean(bool b);
  static jsonValue number(std::string text);
  static jsonValue string(std::string s);
  static jsonValue array(std::vector<jsonValue> items);
  static jsonValue object(std::vector<memberEntry> members);

  Kind valueKind() const { return kind_; }
  bool asBool() const { return bool_; }
  // The number's literal text or the string's UTF-8 bytes.
  const std::string& text() const { return text_; }
  const std::vector<jsonValue>& items() const { return items_; }
  std::vector<jsonValue>& items() { return items_; }
  const std::vector<memberEntry>& members() const { return members_; }
  std::vector<memberEntry>& members() { return members_; }

  // The first member of that name, or nullptr (also for a value that is not an object).
  const jsonValue* find(std::string_view name) const;
  // Removes every member of that name; answers how many went.
  size_t erase(std::string_view name);

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::string text_;
  std::vector<jsonValue> items_;
  std::vector<memberEntry> members_;
};

struct memberEntry {
  std::string name;
  jsonValue value;
};

// Reads exactly one JSON value; only white space may follow it ("trailing data after JSON
// value"). Syntax errors carry the reader's texts ("EOF" for an empty input, "unexpected EOF",
// "invalid character 'x' looking for beginning of value", ...). A duplicate member name, a
// lone surrogate escape, invalid UTF-8 or nesting beyond kMaxDepth are refused as well: two
// readers that picked different duplicates would verify different documents.
base::Result<jsonValue> Decode(std::string_view document);

// The canonical JSON (RFC 8785 member order and escapes, integers only within
// ±(2^53 − 1)). Refuses the same duplicate names, invalid UTF-8 and depths as Decode, for
// values that were built by hand. No partial output on error.
base::Result<std::string> Canonical(const jsonValue& value);

// Member-name order of the canonical form: by UTF-16 code units, shorter prefix first.
bool lessUTF16(std::string_view a, std::string_view b);

// tag, 0x00, Canonical(value) and, when extra is given, 0x00 and extra.
base::Result<std::string> SigningInput(std::string_view tag, const jsonValue& value,
                                       std::optional<std::string_view> extra = std::nullopt);
// The signing input of a signed document: its top-level "signature" member removed (when the
// top level is an object), no extra bytes.
base::Result<std::string> DocumentInput(std::string_view tag, std::string_view document);
// The enrolment signing input: the core as it stands under kTagEnroll, with the challenge
// (URL-safe base64 without padding, exactly 32 bytes) as extra bytes.
base::Result<std::string> EnrollInput(std::string_view core, std::string_view challenge);

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the DER public key.
std::string KeyID(std::string_view derPublicKey);

// Pure Ed25519 (RFC 8032, no pre-hash, no context). signature is standard base64 with
// padding; false for a malformed signature text, a signature that is not 64 bytes or a public
// key that is not 32 bytes.
bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace halvarine::c05
