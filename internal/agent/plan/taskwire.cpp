#include "internal/agent/plan/taskwire.h"

#include "internal/base/json.h"

namespace halvarine::agent {

namespace {

namespace bj = boost::json;

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// s[i] is '"': the index after the closing quote.
size_t endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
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

base::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return base::fail(std::string("json: cannot unmarshal ") + std::string(base::json::kindName(*v)) +
                      " into an object");
  }
  std::vector<std::pair<std::string, std::string>> out;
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

base::Result<std::vector<std::string>> rawElements(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) {
    return base::fail(std::string("json: cannot unmarshal ") + std::string(base::json::kindName(*v)) +
                      " into an array");
  }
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
  if (w.core == "null") w.core.clear();
  return w;
}

std::string encodeTaskWire(const taskWire& w) {
  bj::object sig;
  sig.emplace("alg", w.signature.alg);
  sig.emplace("key_id", w.signature.key_id);
  sig.emplace("value", w.signature.value);
  return "{\"core\":" + (w.core.empty() ? std::string("null") : w.core) + ",\"signature\":" + bj::serialize(sig) + "}";
}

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
  taskCore c;
  auto st = base::json::binder()
                .str("task_id", c.task_id)
                .str("tenant_id", c.tenant_id)
                .str("node_key", c.node_key)
                .str("type", c.type)
                .str("expires_at", c.expires_at)
                .boolean("raw", c.raw)
                .str("requested_by", c.requested_by)
                .decode(core, base::json::parseMode::lenient);
  if (!st) return std::unexpected(st.error());
  if (c.task_id.empty()) return base::fail("task core without task_id");
  if (auto members = rawMembers(core)) {
    for (const auto& [name, raw] : *members) {
      if (name == "args" && raw != "null") c.args = raw;
    }
  }
  return c;
}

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
