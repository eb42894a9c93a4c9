/*
 * Serves lookups from a parsed copy of the table file, tagged with the stat data that it was read
 * under. A lookup takes the shared copy and the write counter under the mutex, does its file work
 * unlocked, and publishes a newly read copy only if the counter has not moved. A write rebuilds
 * the whole file under the mutex, drops the copy and raises the counter.
 */
#include "internal/platform/pathtable.h"

#include <sys/stat.h>

#include <fstream>

#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

// Separators are stripped only while more than three characters remain, so "C:/Temp/" becomes
// "c:\temp" but the root "C:/" keeps its backslash as "c:\".
std::string pathTable::key(std::string_view winPath) {
  std::string k = base::toLower(winPath);
  for (char& c : k) {
    if (c == '/') c = '\\';
  }
  while (k.size() > 3 && k.back() == '\\') k.pop_back();
  return k;
}

std::optional<std::string> pathTable::lookup(std::string_view winPath) {
  std::string file = platformFile(name_);
  if (file.empty()) return std::nullopt;
  std::shared_ptr<const loadedTable> table;
  uint64_t writes = 0;
  {
    base::mutexLock g(mu_);
    table = loaded_;
    writes = writes_;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (table) {
      base::mutexLock g(mu_);
      // Another thread may have stored a newer table in the meantime, so only the one seen above
      // is dropped.
      if (loaded_ == table) loaded_.reset();
    }
    return std::nullopt;
  }
  fileStamp now{file, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (!table || !(table->stamp == now)) {
    auto fresh = std::make_shared<loadedTable>();
    fresh->stamp = now;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      fresh->values[key(line.substr(0, tab))] = std::string(base::trimSpace(std::string_view(line).substr(tab + 1)));
    }
    table = fresh;
    base::mutexLock g(mu_);
    // A write since the counter was taken may have made this table stale. It still answers this
    // call but is not kept.
    if (writes_ == writes) loaded_ = std::move(fresh);
  }
  auto it = table->values.find(key(winPath));
  if (it == table->values.end()) return std::nullopt;
  return it->second;
}

base::Status pathTable::set(std::string_view winPath, std::string_view value) {
  std::string file = platformFile(name_);
  if (file.empty()) return base::fail("no platform root set");
  if (auto root = platformDir(""); !root) return base::fail(root.error());
  std::string k = key(winPath), line, kept;
  base::mutexLock g(mu_);
  {
    std::ifstream in(file);
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos && key(line.substr(0, tab)) == k) continue;
      kept += line + "\n";
    }
  }
  if (!value.empty()) kept += std::string(winPath) + "\t" + std::string(value) + "\n";
  std::ofstream out(file, std::ios::trunc);
  out << kept;
  out.close();
  loaded_.reset();
  writes_++;
  if (!out) return base::fail(base::Error::path("write", file, EIO));
  return base::ok();
}

}  // namespace halvarine::platform
