#include "internal/mask/cells.h"

#include "internal/mask/facts.h"
#include "internal/mask/inline.h"
#include "internal/mask/names.h"
#include "internal/mask/re.h"
#include "internal/mask/scan.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

const re2::RE2& keyEnd() {
  static const sharedRe re(R"(-----END (?:[^\r\n-]* )?PRIVATE KEY(?: BLOCK)?-----)");
  return re.get();
}
const re2::RE2& keyBeginAny() {
  static const sharedRe re(R"(-----BEGIN (?:[^\r\n-]* )?PRIVATE KEY(?: BLOCK)?-----)");
  return re.get();
}
const re2::RE2& puttyHeader() {
  static const sharedRe re(R"(^PuTTY-User-Key-File-[0-9]+:)");
  return re.get();
}
const re2::RE2& valueLine() {
  static const sharedRe re(R"(^\s*-?\s*value\s*[:=])");
  return re.get();
}
const re2::RE2& nameLine() {
  static const sharedRe re(R"re(^\s*-?\s*(?:name|key)\s*[:=]\s*(?:"([^"\s]+)"|'([^'\s]+)'|([^"'\s]+))\s*$)re");
  return re.get();
}
const re2::RE2& shortNumber() {
  static const sharedRe re(R"(^[+-]?[0-9]+(\.[0-9]+)?$)");
  return re.get();
}

span whole(size_t s, size_t e, std::string_view key, const nameVerdict& v) {
  return nameSpan(s, e, std::string(key), v.group, "medium");
}

}  // namespace

std::string Cell(Obs& obs, std::string_view column, std::string_view value) {
  textScope facts(value);
  const Engine& e = obs.engine();
  std::vector<span> spans;
  nameVerdict v = e.judgeName(column);
  if (v.secret && !v.keeps(value)) {
    spans.push_back(whole(0, value.size(), column, v));
  } else {
    const uint32_t a = e.anchorsOf(value);
    if (a & anchorWord) e.inlineSpans(value, false, "low", spans);
    if (a & (anchorWord | anchorProgram)) e.embeddedCmdSpans(value, spans);
    structureSpans(value, false, spans, &e, a);
    e.valueSpans(value, spans, a);
  }
  return obs.apply(value, std::move(spans), std::nullopt, std::nullopt, column, {}, false, {});
}

std::pair<std::string, bool> NamedCell(Obs& obs, std::string_view column, std::string_view name,
                                       std::string_view value) {
  nameVerdict v = obs.engine().judgeName(name);
  std::string_view t = trimWhite(value);
  if (!v.secret || t.empty() || v.keeps(value) || isBoolWord(t) || (t.size() <= 5 && fullMatch(t, shortNumber())))
    return {std::string(value), false};
  return {obs.apply(value, {whole(0, value.size(), name, v)}, std::nullopt, std::nullopt, column, {}, false, {}), true};
}

std::pair<bool, std::string> InStream(const Obs& obs, Stream& st, std::string_view line) {
  if (st.inKey) {
    if (partialMatch(line, keyEnd()) || line.starts_with("Private-MAC:") || partialMatch(line, puttyHeader())) {
      st.inKey = false;
      return {false, {}};
    }
    return {true, "private key"};
  }
  if ((partialMatch(line, keyBeginAny()) && !partialMatch(line, keyEnd())) || line.starts_with("Private-Lines:")) {
    st.inKey = true;
    return {false, {}};
  }
  if (!st.pending.empty()) {
    std::string name = std::move(st.pending);
    st.pending.clear();
    if (partialMatch(line, valueLine())) return {true, name};
  }
  std::string buf;
  std::string_view m = matchable(line, buf);
  re2::StringPiece a, b, c;
  if (re2::RE2::PartialMatch(re2::StringPiece(m.data(), m.size()), nameLine(), &a, &b, &c)) {
    std::string_view word = !a.empty()   ? std::string_view(a.data(), a.size())
                            : !b.empty() ? std::string_view(b.data(), b.size())
                                         : std::string_view(c.data(), c.size());
    nameVerdict v = obs.engine().judgeName(word);
    if (v.secret && v.group != "internal") st.pending = std::string(word);
  }
  return {false, {}};
}

std::string LogLine(Obs& obs, Stream& st, std::string_view line) {
  if (auto [secret, key] = InStream(obs, st, line); secret) return Secret(obs, line, key);
  return LogLine(obs, line);
}

std::string Secret(Obs& obs, std::string_view value, std::string_view key) {
  size_t s = 0, e = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (s < e && blank(value[s])) ++s;
  while (e > s && blank(value[e - 1])) --e;
  if (s == e) return std::string(value);
  span sp;
  sp.s = s;
  sp.e = e;
  sp.key = std::string(key);
  sp.conf = "medium";
  if (key == "private key") {
    sp.layer = layerShape;
    sp.group = "token";
    sp.kind = "key_material";
  } else {
    sp.layer = layerName;
    sp.group = "password";
  }
  return obs.apply(value, {sp}, std::nullopt, std::nullopt, {}, {}, false, {});
}

}  // namespace halvarine::mask
