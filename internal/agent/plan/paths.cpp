/*
 * Turns the path text of plan items into host-checked Windows paths and item ids into plain names.
 * The pattern expansion carries a list of folders from one component to the next, so a component
 * reads just the folders that the one before it produced. Folder reads go through the volume map,
 * while results stay in Windows form. Nothing here reports an error: input that cannot be expanded
 * or read comes back unchanged, empty or as no match.
 */
#include "internal/agent/plan/paths.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace {

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Parentheses are taken so that names such as ProgramFiles(x86) can be referenced.
bool namePart(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '(' || c == ')'; }

// A volume root such as "T:\" already ends in the separator, which must not be doubled.
std::string joinWin(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '\\') return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

// The entry names of a Windows folder, sorted; none when it cannot be read.
std::vector<std::string> listFolder(const std::string& winDir) {
  std::vector<std::string> out;
  auto host = platform::volumes().toHost(winDir);
  if (!host) return out;
  DIR* d = ::opendir(host->c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting by bytes keeps results, and what a limit cuts off, the same
  // from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string expandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '%' || i + 1 >= s.size() || !nameStart(s[i + 1])) {
      out += s[i++];
      continue;
    }
    size_t j = i + 2;
    while (j < s.size() && namePart(s[j])) ++j;
    if (j >= s.size() || s[j] != '%') {
      // Just the percent sign is passed on, so a later one can still open a reference: in "%a
      // b%NAME%" the part %NAME% is expanded.
      out += s[i++];
      continue;
    }
    std::string name(s.substr(i + 1, j - i - 1));
    const char* v = std::getenv(name.c_str());
    if (v && *v) {
      out += v;
    } else {
      out.append(s.substr(i, j + 1 - i));
    }
    // The closing percent is used up even when the reference stayed as written, and an inserted
    // value is not scanned again.
    i = j + 1;
  }
  return out;
}

std::string sanitizeName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    auto [r, w] = base::decodeRune(id, i);
    bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' || r == ':';
    out += keep ? static_cast<char>(r) : '_';
    // A width of 0 still moves on one byte, so the loop ends.
    i += w ? w : 1;
  }
  return out;
}

std::string fileSafeName(std::string_view id) {
  std::string out = sanitizeName(id);
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

std::string_view volumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return p.substr(0, 2);
  }
  if (p.size() >= 3 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    size_t server = p.find('\\', 2);
    if (server == std::string_view::npos || server == 2) return "";
    size_t share = p.find('\\', server + 1);
    if (share == server + 1) return "";
    return p.substr(0, share == std::string_view::npos ? p.size() : share);
  }
  return "";
}

std::vector<std::string> globFold(std::string_view pattern, bool literalBracket, size_t most) {
  std::string_view wild = literalBracket ? "*?" : "*?[";
  if (pattern.find_first_of(wild) == std::string_view::npos) return {std::string(pattern)};

  std::string clean = base::cleanWindowsPath(pattern);
  std::string_view vol = volumeName(clean);
  std::string_view rest = std::string_view(clean).substr(vol.size());
  if (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  std::vector<std::string> comps;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) comps.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }

  std::vector<std::string> current = {std::string(vol) + "\\"};
  for (const auto& comp : comps) {
    if (current.empty()) break;
    std::string pat = base::toLower(comp);
    if (literalBracket) {
      // "[[]" is a class holding just the bracket: "br[1*" becomes "br[[]1*" and matches "br[1]".
      std::string esc;
      for (char c : pat) esc += c == '[' ? std::string("[[]") : std::string(1, c);
      pat = std::move(esc);
    }
    // A component that pathMatch refuses as malformed, such as a lone "[", is looked up as a plain
    // name.
    bool literal = comp.find_first_of(wild) == std::string::npos || !base::pathMatch(pat, "");
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (next.size() >= most) break;
      if (literal) {
        // A literal component keeps the pattern's spelling, while a wildcard match takes the
        // folder's.
        std::string joined = joinWin(dir, comp);
        if (platform::statPath(joined, false)) next.push_back(std::move(joined));
        continue;
      }
      for (const auto& name : listFolder(dir)) {
        if (next.size() >= most) break;
        auto m = base::pathMatch(pat, base::toLower(name));
        if (m && *m) next.push_back(joinWin(dir, name));
      }
    }
    // The cut list feeds the next component, so matches under folders beyond the limit are not
    // found.
    current = std::move(next);
  }
  return current;
}

}  // namespace halvarine::agent
