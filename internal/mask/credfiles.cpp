#include "internal/mask/credfiles.h"

#include <string>

#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/lines.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

formatRule makeFormat(std::string id, std::vector<std::string> comment) {
  formatRule r;
  r.parser = id;
  r.id = std::move(id);
  r.params.comment = std::move(comment);
  return r;
}

span passwordSpan(size_t s, size_t e, std::string_view key, std::string_view user) {
  span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = layerSecretFile;
  sp.key = std::string(key);
  sp.group = "password";
  sp.conf = "medium";
  sp.user = std::string(user);
  return sp;
}

bool blankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// .netrc: blank-separated tokens (a double-quoted token may hold blanks); "password" is followed
// by the password, "login" by the user of the same machine entry. A macro definition runs to
// the next empty line.
void netrcSpans(std::string_view t, std::vector<span>& out) {
  std::string user;
  bool wantPassword = false, wantLogin = false;
  size_t i = 0;
  while (i < t.size()) {
    if (blankByte(t[i])) {
      ++i;
      continue;
    }
    size_t s = i, e;
    if (t[i] == '"') {
      size_t close = t.find('"', i + 1);
      s = i + 1;
      e = close == std::string_view::npos ? t.size() : close;
      i = close == std::string_view::npos ? t.size() : close + 1;
    } else {
      while (i < t.size() && !blankByte(t[i])) ++i;
      e = i;
    }
    std::string_view tok = t.substr(s, e - s);
    if (wantPassword) {
      out.push_back(passwordSpan(s, e, "password", user));
      wantPassword = false;
    } else if (wantLogin) {
      user = std::string(tok);
      wantLogin = false;
    } else if (tok == "machine" || tok == "default") {
      user.clear();
    } else if (tok == "login") {
      wantLogin = true;
    } else if (tok == "password") {
      wantPassword = true;
    } else if (tok == "macdef") {
      size_t end = t.find("\n\n", i);
      size_t crlf = t.find("\r\n\r\n", i);
      if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end)) end = crlf;
      i = end == std::string_view::npos ? t.size() : end;
    }
  }
}

// .pgpass: host:port:database:user:password per line, "\" escaping ":" and "\" itself; lines
// beginning with "#" are comments.
void pgpassSpans(std::string_view t, std::vector<span>& out) {
  std::vector<physLine> own;
  for (const physLine& l : physicalLines(t, own)) {
    std::string_view line = t.substr(l.s, l.e - l.s);
    if (trimWhite(line).starts_with('#')) continue;
    size_t colons = 0, userStart = 0, userEnd = 0;
    size_t k = 0;
    for (; k < line.size() && colons < 4; ++k) {
      if (line[k] == '\\') {
        ++k;
        continue;
      }
      if (line[k] != ':') continue;
      ++colons;
      if (colons == 3) userStart = k + 1;
      if (colons == 4) userEnd = k;
    }
    if (colons < 4 || k >= line.size()) continue;
    std::string user;
    for (size_t j = userStart; j < userEnd; ++j) {
      if (line[j] == '\\' && j + 1 < userEnd) ++j;
      user.push_back(line[j]);
    }
    out.push_back(passwordSpan(l.s + k, l.e, "password", user));
  }
}

// .git-credentials: one URL a line, scheme://user:password@host; the host begins after the last
// "@" of the authority.
void gitCredentialSpans(std::string_view t, std::vector<span>& out) {
  std::vector<physLine> own;
  for (const physLine& l : physicalLines(t, own)) {
    std::string_view line = t.substr(l.s, l.e - l.s);
    size_t scheme = line.find("://");
    if (scheme == std::string_view::npos) continue;
    size_t as = scheme + 3;
    size_t ae = line.find('/', as);
    if (ae == std::string_view::npos) ae = line.size();
    std::string_view authority = line.substr(as, ae - as);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.push_back(passwordSpan(l.s + as + colon + 1, l.s + as + at, "url password", authority.substr(0, colon)));
  }
}

// .vault-token: the token the Vault client keeps, the whole file.
void vaultTokenSpans(std::string_view t, std::vector<span>& out) {
  size_t s = 0, e = t.size();
  while (s < e && blankByte(t[s])) ++s;
  while (e > s && blankByte(t[e - 1])) --e;
  if (e > s) {
    span sp = passwordSpan(s, e, "vault token", "");
    sp.group = "token";
    out.push_back(std::move(sp));
  }
}

}  // namespace

const formatRule* builtinFormat(std::string_view path) {
  static const formatRule xml = makeFormat("xml", {});
  static const formatRule json = makeFormat("json", {});
  static const formatRule yaml = makeFormat("yaml", {"#"});
  std::string name = base::asciiLower(baseName(path));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "config" || ext == "xml") return &xml;
  if (ext == "json" || ext == "tfstate") return &json;
  if (ext == "yaml" || ext == "yml") return &yaml;
  return nullptr;
}

credFile credFileOf(std::string_view path) {
  std::string name = base::asciiLower(baseName(path));
  if (name == ".netrc" || name == "_netrc") return credFile::netrc;
  if (name == ".pgpass" || name == "pgpass.conf") return credFile::pgpass;
  if (name == ".git-credentials") return credFile::gitCredentials;
  if (name == ".vault-token") return credFile::vaultToken;
  return credFile::none;
}

std::vector<span> credFileSpans(std::string_view text, credFile kind) {
  std::vector<span> out;
  switch (kind) {
    case credFile::netrc:
      netrcSpans(text, out);
      break;
    case credFile::pgpass:
      pgpassSpans(text, out);
      break;
    case credFile::gitCredentials:
      gitCredentialSpans(text, out);
      break;
    case credFile::vaultToken:
      vaultTokenSpans(text, out);
      break;
    case credFile::none:
      break;
  }
  return out;
}

}  // namespace halvarine::mask
