/*
 * Cuts signed JSON records into the raw text of their members, so that bytes covered by a
 * signature stay as they came, and writes such records back. rawMembers and rawElements first have
 * the text checked as one JSON value, because the index-walking helpers that then slice it rely on
 * valid syntax. A task is read in two steps: decodeTaskWire lifts out the core as text, and
 * decodeTaskCore decodes that text.
 */
#include "internal/agent/plan/taskwire.h"

#include <boost/json/basic_parser_impl.hpp>

#include "internal/base/json.h"

namespace halvarine::agent {

namespace {

namespace bj = boost::json;

// A parser that builds nothing: it only tells whether a text is one JSON value, however deep it
// nests (its stack grows on the heap, a few bytes a level, so the text's size bounds it).
struct checkOnly {
  // The parser takes these limits from its handler; the largest size_t leaves the lengths
  // unbounded.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, bj::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

// The first non-blank character of one whole JSON value, or an error. A value nested deeper than
// the parser's bound is still one: it is checked without being built.
base::Result<char> oneValue(std::string_view text) {
  // Numbers give '0' and both booleans 't', whatever the text starts with. Any failure here, not
  // just depth, leads to the second check, whose message is the one reported.
  if (auto v = base::json::parse(text)) {
    if (v->is_object()) return '{';
    if (v->is_array()) return '[';
    if (v->is_string()) return '"';
    if (v->is_bool()) return 't';
    if (v->is_null()) return 'n';
    return '0';
  }
  bj::parse_options opt;
  // A text cannot open more levels than it has bytes, so this limit is never met: [[1]] has 5
  // bytes, a limit of 6 and a depth of 2.
  opt.max_depth = text.size() + 1;
  opt.allow_invalid_utf8 = true;  // as Go reads it: such bytes become U+FFFD
  bj::basic_parser<checkOnly> p(opt);
  boost::system::error_code ec;
  // False says that no more input follows, so a cut-off value is an error. Parsing stops after one
  // value, so a short count means leftovers, as in "[] x".
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (ec) return base::fail("json: " + ec.message());
  // Empty or blank text has already failed as incomplete, so there is a character to return.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return text[i];
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// s[i] is '"': the index after the closing quote.
size_t endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The escaped character is passed over unseen, so \" does not close the string: "a\"b" closes
    // at index 5 and gives 6.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the value that starts at s[i] (the text is known to be valid JSON).
size_t endOfValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, since valid text pairs them. Strings are jumped
    // whole, so brackets in them do not count: [{"a":"]"}] reaches depth 2, then 1, then 0 at
    // index 10, giving 11.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = endOfString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
         s[i] != '\n') {
    ++i;
  }
  return i;
}

}  // namespace

namespace {
std::string_view kindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}
}  // namespace

// Names come out with their escapes decoded, values as exact slices of the text. A repeated name
// yields a pair for each occurrence, leaving the choice to the caller.
base::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text) {
  auto first = oneValue(text);
  if (!first) return std::unexpected(first.error());
  if (*first != '{') return base::fail("json: cannot unmarshal " + std::string(kindOf(*first)) + " into an object");
  std::vector<std::pair<std::string, std::string>> out;
  // In {"a": 1 ,"b":2} the key ends before index 4, the colon there is stepped over, the value is
  // the byte at 6, and the comma at 8 starts the next round at 9.
  size_t i = skipSpace(text, 0) + 1;  // past '{'
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    size_t keyEnd = endOfString(text, i);
    auto key = base::json::parse(text.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return base::fail("json: a member name could not be read");
    i = skipSpace(text, keyEnd) + 1;  // past ':'
    i = skipSpace(text, i);
    size_t end = endOfValue(text, i);
    out.emplace_back(std::string(key->get_string()), std::string(text.substr(i, end - i)));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

// Walks like rawMembers, without keys: [1, {"a":2}] gives 1 and {"a":2}, and an empty array gives
// an empty vector, not an error.
base::Result<std::vector<std::string>> rawElements(std::string_view text) {
  auto first = oneValue(text);
  if (!first) return std::unexpected(first.error());
  if (*first != '[') return base::fail("json: cannot unmarshal " + std::string(kindOf(*first)) + " into an array");
  std::vector<std::string> out;
  size_t i = skipSpace(text, 0) + 1;  // past '['
  for (;;) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    size_t end = endOfValue(text, i);
    out.emplace_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

base::Status decodeWireSignature(std::string_view raw, wireSignature& out) {
  return base::json::binder()
      .str("alg", out.alg)
      .str("key_id", out.key_id)
      .str("value", out.value)
      .decode(raw, base::json::parseMode::lenient);
}

// Other names are skipped, and a later core replaces an earlier one. A missing core is no error
// here, but an unreadable signature fails the whole record.
base::Result<taskWire> decodeTaskWire(std::string_view text) {
  auto members = rawMembers(text);
  if (!members) return std::unexpected(members.error());
  taskWire w;
  for (const auto& [name, raw] : *members) {
    if (name == "core") {
      w.core = raw;
    } else if (name == "signature") {
      if (auto st = decodeWireSignature(raw, w.signature); !st) return std::unexpected(st.error());
    }
  }
  // Null and absent become the same empty text, which encodeTaskWire writes as null.
  if (w.core == "null") w.core.clear();
  return w;
}

// The core is spliced in as text because serializing it anew could change spacing or escapes and
// so the signed bytes. It must therefore already be valid JSON or empty.
std::string encodeTaskWire(const taskWire& w) {
  bj::object sig;
  sig.emplace("alg", w.signature.alg);
  sig.emplace("key_id", w.signature.key_id);
  sig.emplace("value", w.signature.value);
  return "{\"core\":" + (w.core.empty() ? std::string("null") : w.core) + ",\"signature\":" + bj::serialize(sig) + "}";
}

// Written by hand because std::atomic cannot be copied. A new field must be added both here and in
// the assignment, or copies silently lose it. The copy starts from the current count and then
// counts on its own.
taskCore::taskCore(const taskCore& o)
    : task_id(o.task_id),
      tenant_id(o.tenant_id),
      node_key(o.node_key),
      type(o.type),
      args(o.args),
      expires_at(o.expires_at),
      raw(o.raw),
      requested_by(o.requested_by),
      sent(o.sent.load()) {}

taskCore& taskCore::operator=(const taskCore& o) {
  if (this == &o) return *this;
  task_id = o.task_id;
  tenant_id = o.tenant_id;
  node_key = o.node_key;
  type = o.type;
  args = o.args;
  expires_at = o.expires_at;
  raw = o.raw;
  requested_by = o.requested_by;
  sent.store(o.sent.load());
  return *this;
}

base::Result<taskCore> decodeTaskCore(std::string_view core) {
  // Member by member: args stays the text it came as, however deep it nests, and the members
  // read are small values.
  auto members = rawMembers(core);
  if (!members) return std::unexpected(members.error());
  taskCore c;
  // Holds just the small members, so the binder never sees args or unknown names. A repeated name
  // overwrites the earlier value.
  bj::object known;
  for (const auto& [name, raw] : *members) {
    if (name == "args") {
      c.args = raw == "null" ? "" : raw;
    } else if (name == "task_id" || name == "tenant_id" || name == "node_key" || name == "type" ||
               name == "expires_at" || name == "raw" || name == "requested_by") {
      auto v = base::json::parse(raw);
      if (!v) return std::unexpected(v.error());
      known[name] = std::move(*v);
    }
  }
  auto st = base::json::binder()
                .str("task_id", c.task_id)
                .str("tenant_id", c.tenant_id)
                .str("node_key", c.node_key)
                .str("type", c.type)
                .str("expires_at", c.expires_at)
                .boolean("raw", c.raw)
                .str("requested_by", c.requested_by)
                .decode(bj::value(std::move(known)), base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  // Catches a missing task_id and an empty one alike.
  if (c.task_id.empty()) return base::fail("task core without task_id");
  return c;
}

// Strings are quoted and escaped, while args goes in as it is and must be valid JSON or empty.
// Unknown members and the original spacing are gone, so the result cannot stand in for
// taskWire::core in a signature check.
std::string encodeTaskCore(const taskCore& c) {
  auto str = [](const std::string& s) { return bj::serialize(bj::value(s)); };
  std::string out = "{\"task_id\":" + str(c.task_id) + ",\"tenant_id\":" + str(c.tenant_id) +
                    ",\"node_key\":" + str(c.node_key) + ",\"type\":" + str(c.type);
  out += ",\"args\":" + (c.args.empty() ? std::string("null") : c.args);
  out += ",\"expires_at\":" + str(c.expires_at);
  if (c.raw) out += ",\"raw\":true";
  if (!c.requested_by.empty()) out += ",\"requested_by\":" + str(c.requested_by);
  return out + "}";
}

}  // namespace halvarine::agent
