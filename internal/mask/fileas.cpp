#include "internal/mask/fileas.h"

#include <algorithm>

#include "internal/mask/credfiles.h"
#include "internal/mask/facts.h"
#include "internal/mask/formatspans.h"
#include "internal/mask/inline.h"
#include "internal/mask/keysummary.h"
#include "internal/mask/re.h"
#include "internal/mask/shadow.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

constexpr std::string_view kPuttyHeader = "PuTTY-User-Key-File-";

const re2::RE2& shadowPath() {
  static const sharedRe re(R"((?:^|[/\\])etc[/\\]g?shadow-?$)");
  return re.get();
}

const re2::RE2& scriptPath() {
  static const sharedRe re(
      R"((?i)(?:\.(?:sh|bash|zsh|ksh|ps1|psm1|bat|cmd)|(?:^|[/\\])\.?[a-z]*_?history(?:\.txt)?)$)");
  return re.get();
}

const re2::RE2& htpasswdName() {
  static const sharedRe re(R"((?i)^(?:\.?htpasswd|.+\.htpasswd)$)");
  return re.get();
}

const re2::RE2& keyBegin() {
  static const sharedRe re(R"(-----BEGIN (?:RSA |EC |DSA |ENCRYPTED |OPENSSH )?PRIVATE KEY-----)");
  return re.get();
}

// Every armoured block, whatever its label (private keys, certificates, OpenVPN's static keys),
// up to its end line or the end of the head: what a file says of itself lies outside them.
const re2::RE2& armourBlock() {
  static const sharedRe re(R"((?s)-----BEGIN [A-Za-z0-9 -]+-----.*?(?:-----END [A-Za-z0-9 -]+-----|\z))");
  return re.get();
}

// A line of the file's own: a name, quoted or not (JSON and YAML members, after the braces,
// brackets and commas around them), and "=" or ":"; or a directive, a name, blanks and a value
// (OpenVPN's remote vpn.example.com 1194).
const re2::RE2& ownLine() {
  static const sharedRe re(
      R"((?m)^[ \t{\[,]*["']?[A-Za-z_][\w.-]*["']?[ \t]*[=:]|^[ \t]*[A-Za-z_][\w.-]*[ \t]+[^\s=:])");
  return re.get();
}

bool isShadowPath(std::string_view path) { return partialMatch(path, shadowPath()); }
bool isScriptPath(std::string_view path) { return partialMatch(path, scriptPath()); }

const formatRule* formatById(const Engine& e, std::string_view id) {
  if (!e.cat || id.empty()) return nullptr;
  for (const auto& f : e.cat->formats)
    if (f.id == id) return &f;
  return nullptr;
}

void append(std::vector<span>& to, std::vector<span> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::vector<std::string> markersOf(const formatRule* f) { return f ? f->params.comment : std::vector<std::string>{}; }

// A masked file keeps its syntax: a placeholder that begins a bare JSON or YAML scalar is
// written in quotes, and a value that is empty or a bare null gets no placeholder (it hides
// nothing, and in YAML a key with none may be the parent of what follows).
std::string maskFile(Obs& obs, std::optional<int64_t> file, std::string_view text, std::vector<span> spans,
                     const rangeList& bare, const rangeList& comments) {
  auto bareAt = [&](size_t s) {
    auto it = std::lower_bound(bare.begin(), bare.end(), std::make_pair(s, size_t{0}));
    return it != bare.end() && it->first == s ? &*it : nullptr;
  };
  std::erase_if(spans, [&](const span& sp) {
    if (sp.s == sp.e) return true;
    const auto* b = bareAt(sp.s);
    if (!b || b->second != sp.e) return false;
    std::string_view v = text.substr(sp.s, sp.e - sp.s);
    return v == "null" || v == "Null" || v == "NULL" || v == "~";
  });
  // A placeholder in quotes must stand for the whole scalar: YAML reads no text after them.
  for (span& sp : spans)
    if (const auto* b = bareAt(sp.s)) {
      sp.quote = true;
      sp.e = std::max(sp.e, b->second);
    }
  return obs.apply(text, std::move(spans), file, std::nullopt, {}, {}, true, comments);
}

fileResult maskSecretFile(Obs& obs, std::optional<int64_t> file, std::string_view text, const secretFileRule& rule,
                          bool all) {
  const Engine& e = obs.engine();
  const formatRule* fmt = formatById(e, rule.format);
  rangeList bare;
  std::vector<span> spans = secretFileSpans(e, text, rule, all, &bare);
  append(spans, dropCommentProse(text, nestedSpans(e, text), markersOf(fmt)));
  rangeList comments = commentRanges(text, fmt);
  return {maskFile(obs, file, text, std::move(spans), bare, comments), "format", "secret_file"};
}

}  // namespace

bool holdsArmourBegin(std::string_view text) {
  for (size_t at = text.find("BEGIN "); at != std::string_view::npos; at = text.find("BEGIN ", at + 1))
    if (at >= 5 && text.substr(at - 5, 5) == "-----") return true;
  return false;
}

std::string_view headOf(std::string_view text) { return text.substr(0, std::min(text.size(), kHeadBytes)); }

bool isKeyFile(std::string_view head) {
  if (trimWhite(head).starts_with(kPuttyHeader)) return true;
  const bool putty = head.find(kPuttyHeader) != std::string_view::npos;
  // Nearly every file holds neither header: the literal of keyBegin is looked for first, by its
  // rare "BEGIN " rather than its dashes, which many values hold.
  if (!putty && !holdsArmourBegin(head)) return false;
  if (!putty && !partialMatch(head, keyBegin())) return false;
  std::string rest;
  size_t from = 0;
  findAll(armourBlock(), head, [&](const std::vector<groupSpan>& g) {
    rest.append(head.substr(from, g[0].s - from));
    rest.push_back('\n');
    from = g[0].e;
  });
  rest.append(head.substr(from));
  return !partialMatch(rest, ownLine());
}

std::string Classify(const Engine& e, std::string_view path, std::string_view head) {
  head = headOf(head);
  if (e.cat)
    for (const auto& r : e.cat->summaryFiles)
      if (r.match.matchFile(path, head)) return "summary";
  if (isShadowPath(path)) return "summary";
  if (e.cat)
    for (const auto& r : e.cat->secretFiles)
      if (r.match.matchFile(path, head)) return "secret_file";
  const formatRule* fmt = detectFormat(e.cat.get(), path, head);
  if (fmt == nullptr && credFileOf(path) != credFile::none) return "secret_file";
  // A key in a structured file is one of its values: the file stays a configuration file.
  if (fmt == nullptr && builtinFormat(path) == nullptr && isKeyFile(head)) return "summary";
  return e.cat ? "normal" : "";
}

std::string LogMode(const Obs& obs, std::string_view path, std::string_view formatId, std::string_view text) {
  const Engine& e = obs.engine();
  std::string_view head = headOf(text);
  std::string cls = Classify(e, path, head);
  if (cls == "summary") return "summary";
  if (cls == "secret_file") return "file";
  if (formatById(e, formatId) || detectFormat(e.cat.get(), path, head) || formatId == "cmdline" || isScriptPath(path))
    return "file";
  return "lines";
}

fileResult FileAs(Obs& obs, std::optional<int64_t> file, std::string_view path, std::string_view text,
                  std::string_view formatId, bool secretFile) {
  textScope facts(text);
  const Engine& e = obs.engine();
  std::string_view head = headOf(text);
  if (e.cat)
    for (const auto& r : e.cat->summaryFiles)
      if (r.match.matchFile(path, head)) {
        Summary s = fileSummary(r.id, file);
        s.id = obs.nextId();
        obs.record(std::move(s));
        return {r.summary, "none", "summary"};
      }
  if (isShadowPath(path)) return {shadowFile(obs, file, text), "format", "summary"};
  if (e.cat)
    for (const auto& r : e.cat->secretFiles)
      if (r.match.matchFile(path, head)) return maskSecretFile(obs, file, text, r, false);
  if (secretFile) {
    secretFileRule plan;
    plan.id = "plan";
    plan.format = std::string(formatId);
    return maskSecretFile(obs, file, text, plan, true);
  }
  const formatRule* fmt = formatById(e, formatId);
  if (!fmt) fmt = detectFormat(e.cat.get(), path, head);
  if (!fmt) {
    if (credFile kind = credFileOf(path); kind != credFile::none) {
      std::vector<span> spans = credFileSpans(text, kind);
      append(spans, nestedSpans(e, text));
      rangeList comments = commentRanges(text, nullptr);
      return {maskFile(obs, file, text, std::move(spans), {}, comments), "format", "secret_file"};
    }
  }
  if (!fmt && builtinFormat(path) == nullptr && isKeyFile(head))
    return {keySummary(obs, file, text), "none", "summary"};
  // Without a catalog format, the common structured files are still read as what they are.
  if (!fmt && formatId != "cmdline" && !isScriptPath(path)) fmt = builtinFormat(path);

  std::vector<span> spans;
  rangeList comments, bare;
  std::string coverage = "format";
  const uint32_t a = e.anchorsOf(text);
  const bool commands = a & (anchorWord | anchorProgram);
  // In a file of many lines the command readers read only the lines that name a program or a
  // secret word.
  std::vector<std::pair<size_t, size_t>> commandLines, programLines;
  const bool byLines = commands && e.byLines(text);
  if (byLines) {
    commandLines = e.linesWith(text, anchorWord | anchorProgram);
    programLines = e.linesWith(text, anchorProgram);
  }
  const auto* cmdLines = byLines ? &commandLines : nullptr;
  const auto* progLines = byLines ? &programLines : nullptr;
  if (fmt) {
    spans = formatSpans(e, text, fmt, {}, &bare);
    append(spans, dropCommentProse(text, nestedSpans(e, text, a), fmt->params.comment));
    std::vector<span> cmd;
    if (commands) e.embeddedCmdSpans(text, cmd, cmdLines, progLines);
    append(spans, dropCommentProse(text, std::move(cmd), fmt->params.comment));
    comments = commentRanges(text, fmt);
  } else if (formatId == "cmdline" || isScriptPath(path)) {
    if (commands) e.cmdlineFileSpans(text, spans);
    append(spans, nestedSpans(e, text, a));
    // Calls that name a secret ([Environment]::SetEnvironmentVariable("API_KEY", "...")).
    if ((a & anchorWord) && text.find('(') != std::string_view::npos) e.callSpans(text, "low", spans);
  } else {
    if (a & anchorWord) {
      if (byLines) {
        const auto wordLines = e.linesWith(text, anchorWord);
        // A secret word's line commonly gives two spans (its line-start and its mid-line
        // assignment); the records are large, and moved on every growth of the list.
        spans.reserve(2 * wordLines.size() + 4);
        e.inlineSpans(text, true, "low", spans, &wordLines);
      } else {
        e.inlineSpans(text, true, "low", spans);
      }
    }
    structureSpans(text, false, spans, &e, a);
    if (commands) e.embeddedCmdSpans(text, spans, cmdLines, progLines);
    e.valueSpans(text, spans, a);
    coverage = "generic";
  }
  if (partialMatch(baseName(path), htpasswdName())) append(spans, cryptTableSpans(text));
  return {maskFile(obs, file, text, std::move(spans), bare, comments), coverage, "normal"};
}

}  // namespace halvarine::mask
