#include "internal/mask/formatspans.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/inline.h"
#include "internal/mask/re.h"
#include "internal/mask/scan_common.h"
#include "internal/mask/scan_json.h"
#include "internal/mask/scan_xml.h"
#include "internal/mask/scan_yaml.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

std::string_view valueOf(std::string_view text, const field& f) { return text.substr(f.s, f.e - f.s); }

bool nameShaped(std::string_view t) {
  auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (t.empty() || !first(t[0])) return false;
  for (char c : t.substr(1))
    if (!first(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  return true;
}

// A list of name=value pairs separated by semicolons: its members are the nested finders'.
const re2::RE2& pairList() {
  static const sharedRe re(R"(^\s*(?:[A-Za-z][A-Za-z0-9 _.-]*\s*=[^;]*;\s*)+(?:[A-Za-z][A-Za-z0-9 _.-]*\s*=[^;]*)?$)");
  return re.get();
}

const std::vector<std::string> kBuiltinSections = {"machineKey", "processModel"};

}  // namespace

parsed parseFile(const Engine& e, std::string_view text, const formatRule* rule,
                 const std::vector<int64_t>& secretColumns) {
  parsed p;
  std::string_view parser = rule ? std::string_view(rule->parser) : std::string_view();
  if (parser == "xml" || parser == "json" || parser == "yaml") {
    p.fields = parser == "xml" ? parseXML(text) : parser == "json" ? parseJSON(text) : parseYAML(text);
    p.structured = true;
  } else {
    p.fields = parseLines(text, secretColumns, rule ? rule->params : defaultLineFormat());
  }
  e.pairUsers(text, p.fields);
  return p;
}

std::string pointerEscape(std::string_view component) {
  std::string out;
  for (char c : component) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pointerOf(std::string_view name, const std::vector<std::string>& path) {
  std::string out;
  for (const auto& c : path) out += "/" + pointerEscape(c);
  return out + "/" + pointerEscape(name);
}

span hexPassword(std::string_view value, span sp) {
  if (!sp.kind.empty() || sp.group != "password" || sp.verifier) return sp;
  if (unsaltedHexHash(trimSet(trimWhite(value), "\"'"))) {
    sp.kind = "plaintext";
    sp.conf = "low";
  }
  return sp;
}

std::vector<std::pair<size_t, size_t>> argTokens(std::string_view text, size_t s, size_t e) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = s;
  while (i < e) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    size_t ts = i;
    char q = text[i];
    if (q == '"' || q == '\'') {
      size_t j = i + 1;
      while (j < e && text[j] != q) j += (q == '"' && text[j] == '\\') ? 2 : 1;
      i = j < e ? j + 1 : e;
    } else {
      while (i < e && text[i] != ' ' && text[i] != '\t') ++i;
    }
    out.emplace_back(ts, i);
  }
  return out;
}

namespace {

// The value after a secret argument name that ends at te: the rest of the range, cleaned.
// An argument followed by "=" or ":" and a blank is an assignment written with blanks (const
// dbPassword = "...", a shell's or a script's declaration): the value is the literal after the
// sign, as an assignment gives it.
std::vector<span> argValueSpan(std::string_view text, std::string_view name, const nameVerdict& v, size_t te,
                               size_t end, std::string_view conf) {
  size_t at = te;
  while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
  const bool sign =
      at + 1 < end && at > te && (text[at] == '=' || text[at] == ':') && (text[at + 1] == ' ' || text[at + 1] == '\t');
  auto [vs, ve] = trimValue(text, sign ? at + 1 : te, end);
  if (ve <= vs || v.keeps(text.substr(vs, ve - vs))) return {};
  // An operator after the name makes it an expression's operand (process.env.DB_PASSWORD ||
  // "..."): what follows is no value of it.
  for (std::string_view op : {"||", "&&", "??"})
    if (text.substr(vs, ve - vs).starts_with(op)) return {};
  if (sign) {
    const std::optional<byteRange> lit = literalOf(text, vs, ve);
    if (!lit) return {};
    std::tie(vs, ve) = *lit;
    if (ve <= vs || v.keeps(text.substr(vs, ve - vs))) return {};
  }
  return {nameSpan(vs, ve, std::string(name), v.group, conf)};
}

// Words that stand before the header a header directive sets (RequestHeader set NAME VALUE,
// Header always set NAME VALUE).
bool headerActionWord(std::string_view w) {
  for (std::string_view a : {"set", "add", "append", "merge", "setifempty", "always", "onsuccess", "early"})
    if (base::asciiEqualFold(w, a)) return true;
  return false;
}

// A name written as an identifier rather than a word of prose: it holds "_", "-" or ".", or an
// upper-case letter after its first character (DB_PASSWORD, X-Api-Key, ApiKey, TOKEN).
bool identifierName(std::string_view t) {
  if (t.find_first_of("_-.") != std::string_view::npos) return true;
  for (char c : t.substr(1))
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

std::vector<span> directiveArgSpans(const Engine& e, std::string_view text, size_t s, size_t end) {
  for (auto [ts, te] : argTokens(text, s, end)) {
    if (te >= end) break;
    std::string_view tok = text.substr(ts, te - ts);
    if (!nameShaped(tok)) continue;
    nameVerdict v = e.judgeName(tok);
    if (!v.secret) continue;
    return argValueSpan(text, tok, v, te, end, "medium");
  }
  return {};
}

std::vector<span> leadingArgSpans(const Engine& e, std::string_view text, size_t s, size_t end, std::string_view conf) {
  const auto toks = argTokens(text, s, end);
  size_t i = 0;
  while (i < 2 && i + 1 < toks.size() && headerActionWord(text.substr(toks[i].first, toks[i].second - toks[i].first)))
    ++i;
  if (i >= toks.size() || toks[i].second >= end) return {};
  std::string_view tok = text.substr(toks[i].first, toks[i].second - toks[i].first);
  if (nameShaped(tok) && identifierName(tok)) {
    if (nameVerdict v = e.judgeName(tok); v.secret) return argValueSpan(text, tok, v, toks[i].second, end, conf);
  }
  // A later argument that names a secret takes the argument after it alone (HAProxy's user
  // admin insecure-password PW groups ops); "auth" takes a user, a colon and a password
  // (stats auth admin:PW).
  for (size_t k = i; k + 1 < toks.size(); ++k) {
    std::string_view a = text.substr(toks[k].first, toks[k].second - toks[k].first);
    auto [vs, ve] = trimValue(text, toks[k + 1].first, toks[k + 1].second);
    std::string_view value = text.substr(vs, ve - vs);
    if (base::asciiEqualFold(a, "auth")) {
      const size_t colon = value.find(':');
      if (colon == std::string_view::npos || colon == 0 || value.find("://") != std::string_view::npos) continue;
      return {nameSpan(vs + colon + 1, ve, "auth", "password", conf, std::string(value.substr(0, colon)))};
    }
    if (k == i || !nameShaped(a) || !identifierName(a)) continue;
    nameVerdict v = e.judgeName(a);
    if (!v.secret) continue;
    if (value == "=" || value == ":") return argValueSpan(text, a, v, toks[k].second, end, conf);
    // An operator after it makes the argument an expression's operand (process.env.DB_PASSWORD
    // || "..."), and an operator is never a value.
    if (value.find_first_not_of("|&?!<>+") == std::string_view::npos) continue;
    if (ve <= vs || v.keeps(value)) return {};
    return {nameSpan(vs, ve, std::string(a), v.group, conf)};
  }
  return {};
}

std::vector<span> fieldSpans(const Engine& e, std::string_view text, const formatRule* rule, bool structured,
                             const field& f) {
  if (!f.kind.empty()) {
    span sp;
    sp.s = f.s;
    sp.e = f.e;
    sp.layer = layerName;
    sp.key = f.name;
    sp.group = "password";
    sp.conf = "high";
    sp.verifier = f.kind == "hash";
    return {sp};
  }
  nameVerdict v = e.judgeNameValue(f.name, valueOf(text, f));
  if (!v.secret) {
    if (rule && rule->params.keyStyle == "directive") return directiveArgSpans(e, text, f.s, f.e);
    return {};
  }
  std::string_view value = valueOf(text, f);
  if (v.keeps(value)) return {};
  // A format that declares reference syntaxes reports references as such (Summary kind
  // "reference"); elsewhere a value that only refers to a secret hides none.
  const std::optional<byteRange> lit =
      rule && !rule->params.references.empty() ? std::optional<byteRange>({f.s, f.e}) : literalOf(text, f.s, f.e);
  if (!lit) return {};
  span sp;
  sp.s = lit->first;
  sp.e = lit->second;
  sp.layer = layerName;
  sp.key = f.name;
  sp.group = v.group;
  sp.conf = "medium";
  sp.user = f.user;
  if (rule) sp.refs = rule->params.references;
  if (structured) sp.pointer = pointerOf(f.name, f.path);
  return {hexPassword(value, std::move(sp))};
}

namespace {

// Whether a name, lower-cased, is the lower-case word: ASCII names (nearly all) are compared
// without building the lower-case text.
bool nameIs(std::string_view name, std::string_view word) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  return ascii ? base::asciiEqualFold(name, word) : base::toLower(name) == word;
}

}  // namespace

std::vector<span> namedValueSpans(const Engine& e, std::string_view text, const std::vector<field>& fields) {
  std::vector<span> out;
  // Keyed by the fields' own paths, compared by value: nothing is copied per field.
  std::unordered_map<const std::vector<std::string>*, const field*, pathHash, pathEq> names;
  for (const field& f : fields) {
    if (nameIs(f.name, "key") || nameIs(f.name, "name")) {
      names[&f.path] = &f;
      continue;
    }
    if (!nameIs(f.name, "value")) continue;
    std::string_view value = valueOf(text, f);
    std::string nameText;
    nameVerdict v;
    if (auto it = names.find(&f.path); it != names.end()) {
      nameText = std::string(valueOf(text, *it->second));
      names.erase(it);
      v = e.judgeNameValue(nameText, value);
      // The section the pair stands in may name the secret (<apikeys><add key="Maps"
      // value="..."/>): the section is part of the field's name, so that a setting in it
      // (<add key="Timeout" value="30"/>) is still judged a setting.
      if (!v.secret && f.path.size() >= 2) {
        std::string inSection = f.path[f.path.size() - 2] + "." + nameText;
        if (nameVerdict sv = e.judgeNameValue(inSection, value); sv.secret) {
          v = sv;
          nameText = std::move(inSection);
        }
      }
    } else if (!f.path.empty()) {
      // A value with no name beside it is named by its parent (<AdministratorPassword>
      // <Value>...</Value>, password: {value: ...}).
      nameText = f.path.back();
      v = e.judgeNameValue(nameText, value);
    }
    if (!v.secret || v.keeps(value)) continue;
    span sp;
    sp.s = f.s;
    sp.e = f.e;
    sp.layer = layerName;
    sp.key = nameText;
    sp.group = v.group;
    sp.conf = "medium";
    sp.pointer = pointerOf(f.name, f.path);
    out.push_back(hexPassword(value, std::move(sp)));
  }
  return out;
}

std::vector<span> narrowToPatterns(std::vector<span> spans, const std::vector<field>& fields) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const field& f : fields)
    if (!f.kind.empty()) ranges.emplace_back(f.s, f.e);
  if (ranges.empty()) return spans;
  std::erase_if(spans, [&](const span& sp) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
      return sp.s <= r.first && sp.e >= r.second && r.second - r.first < sp.e - sp.s;
    });
  });
  return spans;
}

namespace {

void bareRanges(const parsed& p, rangeList* bare) {
  if (!bare) return;
  for (const field& f : p.fields)
    if (f.bare) bare->emplace_back(f.s, f.e);
  std::sort(bare->begin(), bare->end());
}

}  // namespace

std::vector<span> formatSpans(const Engine& e, std::string_view text, const formatRule* rule,
                              const std::vector<int64_t>& secretColumns, rangeList* bare) {
  parsed p = parseFile(e, text, rule, secretColumns);
  bareRanges(p, bare);
  std::vector<span> out;
  if (p.structured) out = namedValueSpans(e, text, p.fields);
  for (const field& f : p.fields) {
    auto more = fieldSpans(e, text, rule, p.structured, f);
    out.insert(out.end(), more.begin(), more.end());
  }
  return narrowToPatterns(std::move(out), p.fields);
}

bool inSections(const std::vector<std::string>& sections, const field& f) {
  if (sections.empty()) return true;
  for (const auto& c : f.path)
    for (const auto& s : sections)
      if (base::equalFold(c, s)) return true;
  return false;
}

bool keyMatches(const std::vector<std::string>& patterns, const field& f) {
  if (patterns.empty()) return false;
  std::vector<std::string> candidates{base::toLower(f.name)};
  std::vector<std::string> full = f.path;
  full.push_back(f.name);
  std::string dotted, coloned;
  for (size_t i = 0; i < full.size(); ++i) {
    std::string part = base::toLower(full[i]);
    dotted += (i ? "." : "") + part;
    coloned += (i ? ":" : "") + part;
    candidates.push_back(dotted);
    candidates.push_back(coloned);
  }
  if (f.name.starts_with("col")) candidates.push_back(f.name.substr(3));
  for (const auto& p : patterns) {
    std::string lp = base::toLower(p);
    for (const auto& c : candidates) {
      auto m = base::pathMatch(lp, c);
      if (m && *m) return true;
    }
  }
  return false;
}

std::vector<span> nestedSpans(const Engine& e, std::string_view text) {
  return nestedSpans(e, text, e.anchorsOf(text));
}

std::vector<span> nestedSpans(const Engine& e, std::string_view text, uint32_t anchors) {
  std::vector<span> out;
  if (anchors & anchorWord) {
    if (e.byLines(text))
      e.inlineMidAtLines(text, e.linesWith(text, anchorWord), "low", 2, out);
    else
      e.inlineMidAt(text, 0, text.size(), "low", 2, out);
  }
  structureSpans(text, false, out, &e, anchors);
  e.valueSpans(text, out, anchors);
  return out;
}

std::vector<span> secretFileSpans(const Engine& e, std::string_view text, const secretFileRule& rule, bool all,
                                  rangeList* bare) {
  const formatRule* fmt = nullptr;
  if (!rule.format.empty() && e.cat)
    for (const auto& f : e.cat->formats)
      if (f.id == rule.format) {
        fmt = &f;
        break;
      }
  parsed p = parseFile(e, text, fmt, rule.secretColumns);
  bareRanges(p, bare);
  const auto& sections = rule.match.sections;
  if (p.fields.empty()) {
    if (!sections.empty() || !nestedSpans(e, text).empty()) return {};
    size_t s = 0, end = text.size();
    while (s < end && isScanBlank(text[s])) ++s;
    while (end > s && isScanBlank(text[end - 1])) --end;
    if (s == end) return {};
    span sp;
    sp.s = s;
    sp.e = end;
    sp.layer = layerSecretFile;
    sp.key = rule.id;
    sp.group = "unknown";
    sp.conf = "medium";
    return {sp};
  }
  std::vector<std::string> columns;
  for (int64_t c : rule.secretColumns) columns.push_back(std::to_string(c));
  std::vector<span> out;
  if (p.structured) out = namedValueSpans(e, text, p.fields);
  auto asFormat = [&](const field& f) {
    auto more = fieldSpans(e, text, fmt, p.structured, f);
    out.insert(out.end(), more.begin(), more.end());
  };
  for (const field& f : p.fields) {
    if (!inSections(sections, f)) {
      asFormat(f);
      continue;
    }
    std::string_view value = valueOf(text, f);
    nameVerdict v = e.judgeNameValue(f.name, value);
    if (value.empty() && !v.secret) continue;
    const bool pattern = !f.kind.empty();
    const bool hash = keyMatches(rule.hashFields, f);
    const bool designated = all || pattern || keyMatches(rule.secretKeys, f) || hash || keyMatches(columns, f) ||
                            (v.secret && !v.keeps(value));
    if (!designated) {
      asFormat(f);
      continue;
    }
    if (!pattern) {
      if (inSections(kBuiltinSections, f) && (v.secret ? v.keeps(value) : isSettingValue(value))) continue;
      if (fullMatch(value, pairList()) || opensStructure(value)) continue;
    }
    span sp;
    sp.s = f.s;
    sp.e = f.e;
    sp.layer = layerSecretFile;
    sp.key = f.name;
    sp.group = v.secret ? v.group : "unknown";
    sp.conf = "medium";
    sp.user = f.user;
    if (fmt) sp.refs = fmt->params.references;
    sp.verifier = hash;
    if (hash && !rule.secretColumns.empty()) sp.ctx = "shadow";
    if (p.structured) sp.pointer = pointerOf(f.name, f.path);
    out.push_back(hexPassword(value, std::move(sp)));
  }
  return narrowToPatterns(std::move(out), p.fields);
}

bool credentialLike(std::string_view v) {
  v = trimWhite(v);
  if (v.size() < 6 || v.find("://") != std::string_view::npos) return false;
  bool digit = false, other = false, innerUpper = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c >= 'A' && c <= 'Z')
      innerUpper = innerUpper || i > 0;
    else if (!(c >= 'a' && c <= 'z') && c != '-')
      other = true;
  }
  return digit || other || innerUpper;
}

std::vector<span> dropCommentProse(std::string_view text, std::vector<span> spans,
                                   const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return spans;
  std::vector<physLine> comments;
  std::vector<physLine> own;
  for (const physLine& l : physicalLines(text, own))
    if (isCommentLine(text.substr(l.s, l.e - l.s), prefixes)) comments.push_back(l);
  std::erase_if(spans, [&](const span& sp) {
    auto it =
        std::lower_bound(comments.begin(), comments.end(), sp.e, [](const physLine& l, size_t e) { return l.e < e; });
    if (it == comments.end() || it->s > sp.s || sp.layer != layerName) return false;
    std::string_view before = text.substr(it->s, sp.s - it->s);
    while (!before.empty() && std::string_view(" \t\"'").find(before.back()) != std::string_view::npos)
      before.remove_suffix(1);
    std::string_view after = trimSet(text.substr(sp.e, it->e > sp.e ? it->e - sp.e : 0), " \t\r\n\"'");
    // A commented-out credential with a remark after it (# password: Winter2024! (rotated))
    // is still a credential; only a word of prose is dropped.
    return before.ends_with(':') && !after.empty() && !credentialLike(text.substr(sp.s, sp.e - sp.s));
  });
  return spans;
}

rangeList commentRanges(std::string_view text, const formatRule* rule) {
  rangeList out;
  std::string_view parser = rule ? std::string_view(rule->parser) : std::string_view();
  if (parser == "json") return out;
  if (parser == "xml") {
    for (size_t pos = 0;;) {
      size_t open = text.find("<!--", pos);
      if (open == std::string_view::npos) break;
      size_t close = text.find("-->", open + 4);
      size_t end = close == std::string_view::npos ? text.size() : close + 3;
      out.emplace_back(open, end);
      pos = end;
    }
    return out;
  }
  static const std::vector<std::string> hash = {"#"};
  const std::vector<std::string>& prefixes = (!rule || parser == "yaml") ? hash : rule->params.comment;
  if (prefixes.empty()) return out;
  std::vector<physLine> own;
  for (const physLine& l : physicalLines(text, own))
    if (isCommentLine(text.substr(l.s, l.e - l.s), prefixes)) out.emplace_back(l.s, l.e);
  return out;
}

bool inRanges(const rangeList& ranges, size_t s, size_t e) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), e, [](const auto& r, size_t end) { return r.second < end; });
  return it != ranges.end() && it->first <= s;
}

std::vector<span> cryptTableSpans(std::string_view text) {
  std::vector<span> out;
  eachSecondField(text, [&](std::string_view user, size_t s, size_t e) {
    hashResult h = recognizeHash(text.substr(s, e - s), "shadow");
    if (!h.ok) {
      // Apache on Windows accepts plain passwords in the second field.
      if (e > s) out.push_back(nameSpan(s, e, "password", "password", "medium", std::string(user)));
      return;
    }
    span sp;
    sp.s = s;
    sp.e = e;
    sp.layer = layerShape;
    sp.recognized = true;
    sp.conf = "medium";
    sp.kind = h.kind;
    sp.algorithm = h.algorithm;
    sp.params = h.params;
    sp.user = std::string(user);
    out.push_back(std::move(sp));
  });
  return out;
}

}  // namespace halvarine::mask
