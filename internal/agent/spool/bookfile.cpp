#include "internal/agent/spool/bookfile.h"

#include "internal/agent/core/fileutil.h"
#include "internal/base/json.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

void setBookAside(base::logger& log, const std::string& path, const std::string& why) {
  std::string aside = path + ".broken";
  auto r = platform::renamePath(path, aside);
  log.warn("book unreadable; set aside and started empty",
           {{"file", path}, {"aside", r ? aside : std::string()}, {"err", why}});
}

std::optional<boost::json::value> readBook(base::logger& log, const std::string& path) {
  auto text = readRegular(path, kBookMaxBytes + 1);
  if (!text) {
    if (base::isNotExist(text.error())) return std::nullopt;
    setBookAside(log, path, text.error().text());
    return std::nullopt;
  }
  if (static_cast<int64_t>(text->size()) > kBookMaxBytes) {
    setBookAside(log, path, "larger than 64 MiB");
    return std::nullopt;
  }
  auto v = base::json::parse(*text);
  if (!v) {
    setBookAside(log, path, v.error().text());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace halvarine::agent
