/*
 * Maps Windows paths to host paths and back through a table of drives and shares, and locates the
 * platform root's files and the system folder. toHost copies the mapped folder under a shared
 * lock, then looks up the components on disk after releasing it, so slow folder reads hold up no
 * writer. toWindows works on the text alone and reads no disk. Drive letters are folded to upper
 * case and share names to lower case both when stored and when looked up. The table is loaded
 * through the platform root, so a new root takes effect only with a reload.
 */
#include "internal/platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::platform {

namespace {

// Folders are compared by prefix, so they are kept without a trailing slash (except /).
std::string folderForm(std::string f) {
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

std::string backslashed(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upperDrive(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Resolves the path by its text: "data\.\x\..\logs" gives data and logs. Empty components vanish,
// so leading, doubled and trailing separators make no difference.
std::vector<std::string> splitComponents(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view c = s.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // With nothing left to pop, ".." is dropped, so the result never starts above the folder it
      // is joined to.
      if (!out.empty()) out.pop_back();
    } else {
      out.emplace_back(c);
    }
    i = j + 1;
  }
  return out;
}

// An empty base keeps the path relative, and a base of "/" gives "/x" rather than "//x".
std::string joinHost(const std::string& base, std::string_view comp) {
  if (base.empty()) return std::string(comp);
  if (base.back() == '/') return base + std::string(comp);
  return base + "/" + std::string(comp);
}

// The entry of folder dir whose name equals comp without regard to case; the smallest such
// name when several do, so a lookup answers the same on every call.
std::optional<std::string> foldedEntry(const std::string& dir, const std::string& comp) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  // A folder that cannot be opened counts as having no match; toHost then keeps the component as
  // written.
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // readdir has no fixed order, hence the comparison by bytes: of "Same" and "same", "Same"
    // wins.
    if (base::equalFold(name, comp) && (!best || name < *best)) best = std::string(name);
  }
  closedir(d);
  return best;
}

std::string shareKey(std::string_view server, std::string_view share) {
  return base::toLower(server) + "\\" + base::toLower(share);
}

// The character after the prefix must be a slash: "/data" holds "/data/x" but not "/database". The
// root is handled apart because it already ends in that slash.
bool holds(const std::string& folder, std::string_view host) {
  if (folder == "/") return !host.empty() && host[0] == '/';
  if (host.size() < folder.size() || host.compare(0, folder.size(), folder) != 0) return false;
  return host.size() == folder.size() || host[folder.size()] == '/';
}

// Call only after holds has said yes, since substr throws when the folder is longer than the path.
// The folder itself gives an empty rest.
std::string restOf(const std::string& folder, std::string_view host) {
  std::string_view rest = host.substr(folder == "/" ? 0 : folder.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return backslashed(rest);
}

}  // namespace

std::string platformRoot() {
  const char* r = std::getenv("HALVARINE_PLATFORM_ROOT");
  return r && *r ? r : "/var/lib/halvarine-platform";
}

void setPlatformRoot(std::string root) {
  if (root.empty()) {
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
  } else {
    ::setenv("HALVARINE_PLATFORM_ROOT", root.c_str(), 1);
  }
  // Must follow the change of the environment, from which reset finds the volumes file.
  volumes().reset();
}

std::string platformFile(std::string_view name) {
  std::string root = platformRoot();
  if (root.empty()) return "";
  return joinHost(root, name);
}

base::Result<std::string> platformDir(std::string_view name, mode_t mode) {
  std::string root = platformRoot();
  if (root.empty()) return base::fail("no platform root set");
  std::string dir = name.empty() ? root : joinHost(root, name);
  std::string cur;
  // Makes one prefix at a time, parents first: "/a/b" gives "", which is skipped, then "/a" and
  // "/a/b". A folder that already exists keeps its mode, as chmod runs only after a successful
  // mkdir.
  for (size_t i = 0; i <= dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    bool last = j == dir.size();
    if (::mkdir(cur.c_str(), last && !name.empty() ? mode : 0755) == 0) {
      // The mode asked for, whatever the process's umask.
      ::chmod(cur.c_str(), last && !name.empty() ? mode : 0755);
    } else if (errno != EEXIST) {
      return base::fail(base::Error::path("mkdir", cur, errno));
    }
  }
  struct stat st {};
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked here. stat
  // follows links, so a link to a folder is accepted.
  if (::stat(dir.c_str(), &st) != 0) return base::fail(base::Error::path("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error::path("mkdir", dir, ENOTDIR));
  return dir;
}

bool isDevicePath(std::string_view winPath) {
  std::string p = base::asciiLower(backslashed(winPath));
  return p.starts_with("\\\\.\\") || p.starts_with("\\\\?\\globalroot");
}

// Needs no lock, because no other thread can reach the object while it is being constructed.
volumeMap::volumeMap() { loadLocked(); }

// Replaces the whole table, including entries set by setVolume and setShare. The caller holds the
// writer lock, so readers never see it half filled.
void volumeMap::loadLocked() {
  drives_.clear();
  shares_.clear();
  std::string file = platformFile("volumes");
  std::ifstream in;
  if (!file.empty()) in.open(file);
  if (!in.is_open()) {
    // Only when no file could be opened. A file that opens but has no line for C: leaves C:
    // unmapped.
    drives_['C'] = "/";
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::trimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    // The name ends at the first blank, so a share name in the file cannot contain one, while the
    // folder can. A line without a blank is ignored.
    size_t sp = l.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string name = backslashed(l.substr(0, sp));
    std::string folder = folderForm(std::string(base::trimSpace(l.substr(sp))));
    if (name.size() == 2 && isLetter(name[0]) && name[1] == ':') {
      drives_[upperDrive(name[0])] = folder;
    } else if (name.starts_with("\\\\")) {
      std::string_view rest = std::string_view(name).substr(2);
      size_t b = rest.find('\\');
      // Both server and share must be non-empty. "\\Srv\Docs" is stored under the key "srv\docs"
      // and keeps "Srv\Docs" as the name toWindows shows.
      if (b != std::string_view::npos && b > 0 && b + 1 < rest.size()) {
        shares_[shareKey(rest.substr(0, b), rest.substr(b + 1))] = shareEntry{std::string(rest), folder};
      }
    }
  }
}

void volumeMap::setVolume(char drive, std::string hostFolder) {
  hostFolder = folderForm(std::move(hostFolder));
  base::writerMutexLock lock(mu_);
  drives_[upperDrive(drive)] = std::move(hostFolder);
}

void volumeMap::removeVolume(char drive) {
  base::writerMutexLock lock(mu_);
  drives_.erase(upperDrive(drive));
}

void volumeMap::setShare(std::string_view server, std::string_view share, std::string hostFolder) {
  hostFolder = folderForm(std::move(hostFolder));
  base::writerMutexLock lock(mu_);
  shares_[shareKey(server, share)] = shareEntry{std::string(server) + "\\" + std::string(share), std::move(hostFolder)};
}

void volumeMap::clear() {
  base::writerMutexLock lock(mu_);
  drives_.clear();
  shares_.clear();
}

void volumeMap::reset() {
  base::writerMutexLock lock(mu_);
  loadLocked();
}

std::optional<std::string> volumeMap::volume(char drive) const {
  base::readerMutexLock lock(mu_);
  auto it = drives_.find(upperDrive(drive));
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> volumeMap::toHost(std::string_view winPath) const { return toHost(winPath, nullptr); }

base::Result<std::string> volumeMap::toHost(std::string_view winPath, struct stat* entry) const {
  // Cleared before any return, so errors and the slower lookup below both leave 0.
  if (entry) entry->st_mode = 0;
  auto notFound = [&] { return base::fail(base::Error::path("open", winPath, ENOENT)); };
  if (isDevicePath(winPath)) return notFound();
  std::string p = backslashed(winPath);
  std::string_view v = p;
  bool unc = false;
  // After this prefix only "UNC\" or a drive is accepted; anything else is reported as not found.
  if (v.starts_with("\\\\?\\")) {
    v.remove_prefix(4);
    if (base::hasPrefixFold(v, "UNC\\")) {
      v.remove_prefix(4);
      unc = true;
    } else if (!(v.size() >= 2 && isLetter(v[0]) && v[1] == ':')) {
      return notFound();
    }
  } else if (v.starts_with("\\\\")) {
    v.remove_prefix(2);
    unc = true;
  }

  std::string hostBase;
  std::string_view rest;
  {
    base::readerMutexLock lock(mu_);
    if (unc) {
      size_t b1 = v.find('\\');
      if (b1 == std::string_view::npos || b1 == 0) return notFound();
      size_t b2 = v.find('\\', b1 + 1);
      // Without a further backslash the share runs to the end of the path, and the result is the
      // share's own folder.
      std::string_view share = v.substr(b1 + 1, b2 == std::string_view::npos ? std::string_view::npos : b2 - b1 - 1);
      auto it = shares_.find(shareKey(v.substr(0, b1), share));
      if (share.empty() || it == shares_.end()) return notFound();
      hostBase = it->second.folder;
      rest = b2 == std::string_view::npos ? std::string_view() : v.substr(b2 + 1);
    } else if (v.size() >= 2 && isLetter(v[0]) && v[1] == ':') {
      auto it = drives_.find(upperDrive(v[0]));
      if (it == drives_.end()) return notFound();
      hostBase = it->second;
      rest = v.substr(2);
    } else if (!v.empty() && v[0] == '\\') {
      // Rooted without a drive: the system drive.
      auto it = drives_.find('C');
      if (it == drives_.end()) return notFound();
      hostBase = it->second;
      rest = v;
    } else {
      rest = v;  // relative to the working folder
    }
  }

  const std::vector<std::string> comps = splitComponents(rest);
  std::string cur = hostBase;
  for (const std::string& comp : comps) cur = joinHost(cur, comp);
  // A path that names an entry as written needs one lookup, not one per component: where the
  // whole path resolves, each folder on the way holds its next component as written.
  struct stat whole;
  // lstat describes a link itself, not its target, so a dangling link still counts as existing. A
  // path with no components skips this and leaves entry at 0.
  if (!comps.empty() && lstat(cur.c_str(), &whole) == 0) {
    if (entry) *entry = whole;
    return cur;
  }
  // Start again from the mapped folder, now correcting the case of each component in turn.
  cur = hostBase;
  bool missing = false;
  for (const std::string& comp : comps) {
    std::string exact = joinHost(cur, comp);
    struct stat st;
    if (!missing && lstat(exact.c_str(), &st) != 0) {
      if (auto m = foldedEntry(cur, comp)) {
        cur = joinHost(cur, *m);
        continue;
      }
      // Nothing can exist below a missing component, so the rest is appended without further
      // lookups: with a folder Data, "data/missing/New.txt" becomes "Data/missing/New.txt".
      missing = true;
    }
    cur = std::move(exact);
  }
  // A relative path that reduces to nothing, such as "a\..", means the working folder.
  if (cur.empty()) cur = hostBase.empty() ? "." : hostBase;
  return cur;
}

std::optional<std::string> volumeMap::toWindows(std::string_view hostPath) const {
  base::readerMutexLock lock(mu_);
  size_t bestLen = 0;
  std::optional<std::string> best;
  for (const auto& [drive, folder] : drives_) {
    // The comparison is strict, so among folders of equal length the first drive letter wins, and
    // a share wins only when its folder is longer.
    if (holds(folder, hostPath) && (!best || folder.size() > bestLen)) {
      bestLen = folder.size();
      best = std::string(1, drive) + ":\\" + restOf(folder, hostPath);
    }
  }
  for (const auto& [key, share] : shares_) {
    if (holds(share.folder, hostPath) && (!best || share.folder.size() > bestLen)) {
      bestLen = share.folder.size();
      std::string rest = restOf(share.folder, hostPath);
      // A share's own folder gets no trailing backslash, whereas a drive's root is written "T:\".
      best = "\\\\" + share.name + (rest.empty() ? "" : "\\" + rest);
    }
  }
  return best;
}

std::string systemFolder() {
  const char* env = std::getenv("SystemRoot");
  std::string root = env ? backslashed(env) : "";
  // A bare name, a path starting with ".." and a "\\server\share" form all fail this test and fall
  // back to the default.
  bool absolute = root.size() >= 3 && isLetter(root[0]) && root[1] == ':' && root[2] == '\\';
  if (!absolute) root = "C:\\Windows";
  while (root.size() > 3 && root.back() == '\\') root.pop_back();
  // The trimming above stops at three characters to keep the backslash of "D:\", so a separator is
  // added only where one is lacking: "D:\" gives "D:\System32".
  if (root.back() != '\\') root += '\\';
  return root + "System32";
}

base::Result<std::string> systemFile(std::string_view relative) {
  return volumes().toHost(systemFolder() + "\\" + backslashed(relative));
}

volumeMap& volumes() {
  // Built on the first call, which reads the platform root as it is then; C++ makes this
  // initialization happen once even when threads race.
  static volumeMap map;
  return map;
}

}  // namespace halvarine::platform
